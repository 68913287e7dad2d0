// The one way pages talk to the native side. The app injects window.__ZELBRA__
// before any page script runs; everything else goes through invoke() and listen().

export interface BridgeEvent {
  event: string;
  payload: unknown;
}

export interface ZelbraBridge {
  invoke(command: string, args: object): Promise<unknown>;
  listen(event: string, handler: (e: BridgeEvent) => void): () => void;
}

declare global {
  interface Window {
    __ZELBRA__?: ZelbraBridge;
  }
}

export const NO_CONNECTION = 'brak połączenia z aplikacją';
export const UNKNOWN_ERROR = 'nieznany błąd';

// Looked up on every call rather than once at import, so a page never holds a stale bridge.
function currentBridge(): ZelbraBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__ZELBRA__;
}

// Callers show errors to the user as they are, so every failure must arrive as plain text.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error === '' ? UNKNOWN_ERROR : error;
  if (error === null || error === undefined) return UNKNOWN_ERROR;
  if (error instanceof Error) return error.message || error.name || UNKNOWN_ERROR;
  if (typeof error === 'object') {
    try {
      const json = JSON.stringify(error);
      if (json !== undefined && json !== '{}') return json;
    } catch {
      // Cyclic or otherwise unserialisable: fall back to the generic form below.
    }
  }
  const text = String(error);
  return text === '' || text === '[object Object]' ? UNKNOWN_ERROR : text;
}

export async function invoke<T>(command: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = currentBridge();
  if (!bridge) throw NO_CONNECTION;
  try {
    return (await bridge.invoke(command, args)) as T;
  } catch (error) {
    throw errorText(error);
  }
}

export async function listen<T>(event: string, handler: (payload: T) => void): Promise<() => void> {
  const bridge = currentBridge();
  // Opened in an ordinary browser: nothing will ever arrive, and unlistening is harmless.
  if (!bridge) return () => {};
  try {
    return bridge.listen(event, (e) => handler(e.payload as T));
  } catch (error) {
    throw errorText(error);
  }
}
