// How the main window words dates and times. timeZone is for tests; the page
// always uses the computer's own zone.

const MINUTE_MS = 60_000;
export const DAY_MS = 86_400_000;
const ROOM_OPENS_BEFORE_MS = 5 * MINUTE_MS;
const ROOM_CLOSES_AFTER_MS = 15 * MINUTE_MS;

const CLOSED_STATUSES = new Set(['CANCELLED', 'COMPLETED', 'NO_SHOW']);

// "wtorek, 15 grudnia, 15:05"
export function dateLine(instant: Date, timeZone?: string): string {
  const day = instant.toLocaleDateString('pl-PL', { weekday: 'long', day: 'numeric', month: 'long', timeZone });
  const time = instant.toLocaleTimeString('pl-PL', { hour: '2-digit', minute: '2-digit', timeZone });
  return `${day}, ${time}`;
}

// "15 grudnia 2026", or null for a date that does not parse.
export function releaseDate(text: unknown, timeZone?: string): string | null {
  if (typeof text !== 'string' || text.trim() === '') return null;
  const date = new Date(text);
  if (Number.isNaN(date.getTime())) return null;
  return date.toLocaleDateString('pl-PL', { day: 'numeric', month: 'long', year: 'numeric', timeZone });
}

export function relativeStart(startMs: number, nowMs: number): string {
  const minutes = Math.round((startMs - nowMs) / MINUTE_MS);
  if (minutes <= 0) return 'trwa teraz';
  if (minutes < 60) return `za ${minutes} min`;
  if (minutes < 1440) return `za ${Math.round(minutes / 60)} h`;
  return `za ${Math.round(minutes / 1440)} dni`;
}

export interface TimedLesson {
  status: string;
  startMs: number;
  endMs: number;
}

// The lesson's room can be joined from five minutes before the start until a
// quarter of an hour after the end, unless the lesson is over or called off.
export function roomOpen(lesson: TimedLesson, nowMs: number): boolean {
  if (CLOSED_STATUSES.has(lesson.status)) return false;
  return nowMs >= lesson.startMs - ROOM_OPENS_BEFORE_MS && nowMs <= lesson.endMs + ROOM_CLOSES_AFTER_MS;
}
