import { invoke as bridgeInvoke, listen as bridgeListen } from '../bridge';
import { Countdown, type IntervalTimers } from './countdown';
import { shownRequest } from './request';

// The window appears on top and takes the focus while the student may be typing
// elsewhere, so "Pozwól" ignores every activation for this long after a request appears,
// and a key only activates it once the button has held the focus for ALLOW_KEY_FOCUS_MS.
export const ALLOW_GUARD_MS = 1000;
export const ALLOW_KEY_FOCUS_MS = 500;

export interface ConsentPageDeps {
  invoke?: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  listen?: <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;
  closeWindow?: () => void;
  logError?: (...data: unknown[]) => void;
  intervalMs?: number;
  timers?: IntervalTimers;
  now?: () => number;
}

export interface ConsentPage {
  readonly requestId: string;
  show(record: unknown): void;
  allow(): Promise<void>;
  deny(): Promise<void>;
  unload(): void;
  // Detaches the page from the window and the bridge (tests mount several pages).
  dispose(): void;
}

function required<T extends HTMLElement>(doc: Document, id: string, type: { new (): T }): T {
  const element = doc.getElementById(id);
  if (!(element instanceof type)) throw new Error(`consent page: element #${id} is missing`);
  return element;
}

// Answers one control request at a time: the newest one the native side announced.
export async function mountConsentPage(doc: Document, deps: ConsentPageDeps = {}): Promise<ConsentPage> {
  const view = doc.defaultView!;
  const invoke = deps.invoke ?? bridgeInvoke;
  const listen = deps.listen ?? bridgeListen;
  const logError = deps.logError ?? ((...data: unknown[]) => console.error(...data));
  const closeWindow = deps.closeWindow ?? (() => view.close());
  const now = deps.now ?? (() => Date.now());

  const controller = required(doc, 'controller', view.HTMLElement);
  const countdownPill = required(doc, 'countdown', view.HTMLElement);
  const lessonLine = required(doc, 'lesson', view.HTMLElement);
  const lessonName = required(doc, 'lesson-name', view.HTMLElement);
  const desktopNote = required(doc, 'desktop-note', view.HTMLElement);
  const allowButton = required(doc, 'btn-allow', view.HTMLButtonElement);
  const denyButton = required(doc, 'btn-deny', view.HTMLButtonElement);

  let requestId = '';
  let allowing = '';  // the request whose grant the student asked for
  let allowArmedAt = now() + ALLOW_GUARD_MS;
  let allowFocusedAt = Number.POSITIVE_INFINITY;
  let allowKeyDeliberate = false;
  const detach = new AbortController();
  let unlisten: () => void = () => {};

  const close = () => {
    try {
      closeWindow();
    } catch {
      // The window may already be on its way out; nothing is left to do here.
    }
  };
  const setButtonsDisabled = (disabled: boolean) => {
    allowButton.disabled = disabled;
    denyButton.disabled = disabled;
  };
  const countdown = new Countdown(
    (text) => {
      countdownPill.textContent = text;
    },
    close,
    { intervalMs: deps.intervalMs, timers: deps.timers },
  );

  const page: ConsentPage = {
    get requestId() {
      return requestId;
    },
    show(record) {
      const request = shownRequest(record);
      if (!request) return;
      requestId = request.requestId;
      controller.textContent = request.controllerName;
      controller.title = request.controllerName;
      lessonName.textContent = request.lessonName;
      lessonLine.title = request.lessonName;
      lessonLine.hidden = request.lessonName === '';
      desktopNote.textContent = request.desktopNote;
      desktopNote.hidden = request.desktopNote === '';
      // The buttons answer the request on screen, which is a new one now.
      setButtonsDisabled(false);
      allowArmedAt = now() + ALLOW_GUARD_MS;
      countdown.start(request.remaining);
    },
    async allow() {
      setButtonsDisabled(true);
      allowing = requestId;
      try {
        await invoke<null>('grant_control', { requestId });
        // The native side closes the window once the grant is confirmed.
      } catch (error) {
        logError('grant_control failed', error);
        allowing = '';
        setButtonsDisabled(false);
      }
    },
    async deny() {
      setButtonsDisabled(true);
      try {
        await invoke<null>('deny_control', { requestId });
      } catch (error) {
        logError('deny_control failed', error);
      }
      close();
    },
    unload() {
      // The window closes when the grant is confirmed: that is no refusal. A deny of a
      // granted request is the student's last word on the native side, and ends control.
      if (requestId !== '' && allowing !== requestId) invoke<null>('deny_control', { requestId }).catch(() => {});
    },
    dispose() {
      detach.abort();
      unlisten();
      countdown.stop();
    },
  };

  const { signal } = detach;
  // Enter and Space activate a button through a click without a pointer (detail 0): it
  // counts only after a fresh press on "Pozwól" itself, never an auto-repeated key or
  // one that carried on from typing elsewhere.
  allowButton.addEventListener('focus', () => (allowFocusedAt = now()), { signal });
  allowButton.addEventListener(
    'blur',
    () => {
      allowFocusedAt = Number.POSITIVE_INFINITY;
      allowKeyDeliberate = false;
    },
    { signal },
  );
  allowButton.addEventListener(
    'keydown',
    (event) => {
      if (event.key !== 'Enter' && event.key !== ' ') return;
      allowKeyDeliberate = !event.repeat && now() - allowFocusedAt >= ALLOW_KEY_FOCUS_MS;
    },
    { signal },
  );
  allowButton.addEventListener(
    'click',
    (event) => {
      const deliberate = now() >= allowArmedAt && (event.detail > 0 || allowKeyDeliberate);
      allowKeyDeliberate = false;
      if (deliberate) void page.allow();
    },
    { signal },
  );
  denyButton.addEventListener('click', () => void page.deny(), { signal });
  view.addEventListener('pagehide', () => page.unload(), { signal });

  // The safe answer has the focus: a stray Enter refuses rather than grants.
  denyButton.focus();

  // Listen first, then ask: a request announced before the page loaded is still pending.
  try {
    unlisten = await listen<unknown>('consent:request', (payload) =>
      page.show(payload === undefined ? {} : payload),
    );
  } catch (error) {
    logError('consent:request listen failed', error);
  }
  try {
    const pending = await invoke<unknown>('get_pending_consent');
    if (requestId === '') page.show(pending);
  } catch (error) {
    logError('get_pending_consent failed', error);
  }
  return page;
}
