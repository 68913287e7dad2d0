// Ctrl+Esc held down ends remote control, so the student can stop it without
// finding the button. A short press does nothing; auto-repeated key-downs while
// the keys are held do not restart the wait.

export interface TimeoutTimers {
  setTimeout(callback: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

// Looked up at call time so fake clocks installed after import still apply.
export const globalTimeoutTimers: TimeoutTimers = {
  setTimeout: (callback, ms) => globalThis.setTimeout(callback, ms),
  clearTimeout: (handle) => globalThis.clearTimeout(handle as Parameters<typeof clearTimeout>[0]),
};

export interface KeyLike {
  key: string;
  ctrlKey?: boolean;
}

export interface HoldOptions {
  holdMs?: number;
  now?: () => number;
  timers?: TimeoutTimers;
}

export class CtrlEscHold {
  private handle: unknown = undefined;
  private startedAt = 0;
  private readonly holdMs: number;
  private readonly now: () => number;
  private readonly timers: TimeoutTimers;

  constructor(
    private readonly held: () => void,
    options: HoldOptions = {},
  ) {
    this.holdMs = options.holdMs ?? 2000;
    this.now = options.now ?? (() => performance.now());
    this.timers = options.timers ?? globalTimeoutTimers;
  }

  get waiting(): boolean {
    return this.handle !== undefined;
  }

  keyDown(event: KeyLike): void {
    if (event.key !== 'Escape' || !event.ctrlKey || this.handle !== undefined) return;
    this.startedAt = this.now();
    this.handle = this.timers.setTimeout(() => this.fire(), this.holdMs);
  }

  keyUp(event: KeyLike): void {
    if (this.handle === undefined) return;
    if (event.key === 'Control' || event.key === 'Escape') this.cancel();
  }

  cancel(): void {
    if (this.handle === undefined) return;
    this.timers.clearTimeout(this.handle);
    this.handle = undefined;
  }

  private fire(): void {
    this.handle = undefined;
    // The measured time decides, not the timer alone: a timer may run early.
    if (this.now() - this.startedAt >= this.holdMs) this.held();
  }
}
