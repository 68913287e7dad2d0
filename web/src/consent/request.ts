// What the consent page shows for one control request, read from the record the
// native side sends ("consent:request" payload or get_pending_consent result).

export const DEFAULT_TIMEOUT_SEC = 30;
export const FALLBACK_CONTROLLER_NAME = 'Instruktor';
export const TIME_UP_TEXT = 'Czas minął.';

export interface ShownRequest {
  requestId: string;
  controllerName: string;
  // The lesson the request is for; '' when the native side does not know it.
  lessonName: string;
  // What the student must know about this desktop before answering; '' for nothing.
  desktopNote: string;
  remaining: number;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// Any record without a usable name still gets a person to ask about.
export function controllerDisplayName(record: unknown): string {
  const name = isRecord(record) ? record.controllerName : undefined;
  return typeof name === 'string' && name !== '' ? name : FALLBACK_CONTROLLER_NAME;
}

// Seconds to count down from. 0 means "no timeout given" here, although the native
// side treats it as an immediate timeout; the page then closes when it is told to.
export function countdownStart(timeoutSec: unknown): number {
  if (typeof timeoutSec !== 'number' || !Number.isFinite(timeoutSec) || timeoutSec === 0) return DEFAULT_TIMEOUT_SEC;
  return Math.max(1, Math.floor(timeoutSec));
}

// null for anything that is not a request record: nothing to show.
export function shownRequest(record: unknown): ShownRequest | null {
  if (!isRecord(record)) return null;
  return {
    requestId: typeof record.requestId === 'string' ? record.requestId : '',
    controllerName: controllerDisplayName(record),
    lessonName: typeof record.lessonName === 'string' ? record.lessonName : '',
    desktopNote: typeof record.desktopNote === 'string' ? record.desktopNote : '',
    remaining: countdownStart(record.timeoutSec),
  };
}

export function countdownText(remaining: number): string {
  return `Pozostało: ${remaining}s`;
}
