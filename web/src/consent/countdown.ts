import { countdownText, TIME_UP_TEXT } from './request';

export interface IntervalTimers {
  setInterval(callback: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

// Looked up at call time so fake clocks installed after import still apply.
export const globalIntervalTimers: IntervalTimers = {
  setInterval: (callback, ms) => globalThis.setInterval(callback, ms),
  clearInterval: (handle) => globalThis.clearInterval(handle as Parameters<typeof clearInterval>[0]),
};

export interface CountdownOptions {
  intervalMs?: number;
  timers?: IntervalTimers;
}

// Whole seconds down to zero, one step per interval. `show` receives the pill's text;
// `expired` runs once when the time is up.
export class Countdown {
  private remainingSec = 0;
  private handle: unknown = undefined;
  private readonly intervalMs: number;
  private readonly timers: IntervalTimers;

  constructor(
    private readonly show: (text: string) => void,
    private readonly expired: () => void,
    options: CountdownOptions = {},
  ) {
    this.intervalMs = options.intervalMs ?? 1000;
    this.timers = options.timers ?? globalIntervalTimers;
  }

  get remaining(): number {
    return this.remainingSec;
  }

  get running(): boolean {
    return this.handle !== undefined;
  }

  // Restarts from `seconds`, dropping any countdown in progress.
  start(seconds: number): void {
    this.stop();
    this.remainingSec = seconds;
    this.show(countdownText(seconds));
    this.handle = this.timers.setInterval(() => this.tick(), this.intervalMs);
  }

  stop(): void {
    if (this.handle === undefined) return;
    this.timers.clearInterval(this.handle);
    this.handle = undefined;
  }

  private tick(): void {
    this.remainingSec -= 1;
    if (this.remainingSec <= 0) {
      this.stop();
      this.show(TIME_UP_TEXT);
      this.expired();
    } else {
      this.show(countdownText(this.remainingSec));
    }
  }
}
