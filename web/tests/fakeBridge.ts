import { vi } from 'vitest';
import type { BridgeEvent, ZelbraBridge } from '../src/bridge';

// A command handler answers like the native side: return a value to resolve,
// throw (or return a rejected promise) to reject.
export type CommandHandler = (args: Record<string, unknown>) => unknown;

export interface FakeBridge {
  invoke: ReturnType<typeof vi.fn<(command: string, args: object) => Promise<unknown>>>;
  emit(event: string, payload: unknown): void;
  listenerCount(event: string): number;
  uninstall(): void;
}

export function installFakeBridge(commands: Record<string, CommandHandler> = {}): FakeBridge {
  const listeners = new Map<string, Set<(e: BridgeEvent) => void>>();

  const invoke = vi.fn(async (command: string, args: object): Promise<unknown> => {
    const handler = commands[command];
    if (!handler) throw `unknown command: ${command}`;
    return handler(args as Record<string, unknown>);
  });

  const bridge: ZelbraBridge = {
    invoke,
    listen(event, handler) {
      let set = listeners.get(event);
      if (!set) {
        set = new Set();
        listeners.set(event, set);
      }
      set.add(handler);
      return () => {
        set.delete(handler);
      };
    },
  };
  window.__ZELBRA__ = bridge;

  return {
    invoke,
    emit(event, payload) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
    },
    listenerCount(event) {
      return listeners.get(event)?.size ?? 0;
    },
    uninstall() {
      delete window.__ZELBRA__;
    },
  };
}

export function removeBridge(): void {
  delete window.__ZELBRA__;
}

// A promise the test settles by hand, to look at the page while a command is still running.
export function deferred<T>(): { promise: Promise<T>; resolve: (value: T) => void; reject: (reason: unknown) => void } {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}
