import { invoke as bridgeInvoke, listen as bridgeListen } from '../bridge';
import { controllerDisplayName } from '../consent/request';
import { CtrlEscHold, type TimeoutTimers } from './hold';

export interface OverlayPageDeps {
  invoke?: <T>(command: string, args?: Record<string, unknown>) => Promise<T>;
  listen?: <T>(event: string, handler: (payload: T) => void) => Promise<() => void>;
  logError?: (...data: unknown[]) => void;
  holdMs?: number;
  now?: () => number;
  timers?: TimeoutTimers;
}

export interface OverlayPage {
  stop(): Promise<void>;
  readonly hold: CtrlEscHold;
  // Detaches the page from the window and the bridge (tests mount several pages).
  dispose(): void;
}

function required<T extends HTMLElement>(doc: Document, id: string, type: { new (): T }): T {
  const element = doc.getElementById(id);
  if (!(element instanceof type)) throw new Error(`overlay page: element #${id} is missing`);
  return element;
}

// The bar shown while remote control is active: names the controller and ends control.
export async function mountOverlayPage(doc: Document, deps: OverlayPageDeps = {}): Promise<OverlayPage> {
  const view = doc.defaultView!;
  const invoke = deps.invoke ?? bridgeInvoke;
  const listen = deps.listen ?? bridgeListen;
  const logError = deps.logError ?? ((...data: unknown[]) => console.error(...data));

  const controller = required(doc, 'controller', view.HTMLElement);
  const stopButton = required(doc, 'btn-stop', view.HTMLButtonElement);

  const stop = async () => {
    // Like the button itself: no second stop while one is under way or done.
    if (stopButton.disabled) return;
    stopButton.disabled = true;
    try {
      await invoke<null>('overlay_revoke');
    } catch (error) {
      logError('overlay_revoke failed', error);
      stopButton.disabled = false;
    }
  };
  const hold = new CtrlEscHold(() => void stop(), { holdMs: deps.holdMs, now: deps.now, timers: deps.timers });

  const detach = new AbortController();
  const { signal } = detach;
  let unlisten: () => void = () => {};
  stopButton.addEventListener('click', () => void stop(), { signal });
  view.addEventListener('keydown', (event) => hold.keyDown(event), { signal });
  view.addEventListener('keyup', (event) => hold.keyUp(event), { signal });

  try {
    unlisten = await listen<unknown>('overlay:show', (payload) => {
      controller.textContent = controllerDisplayName(payload === undefined ? {} : payload);
    });
  } catch (error) {
    logError('overlay:show listen failed', error);
  }
  return {
    stop,
    hold,
    dispose() {
      detach.abort();
      unlisten();
      hold.cancel();
    },
  };
}
