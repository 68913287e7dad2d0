import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CtrlEscHold, type KeyLike, type TimeoutTimers } from '../src/overlay/hold';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

type Step = { at: number; down?: KeyLike; up?: KeyLike };

const CTRL_DOWN: KeyLike = { key: 'Control', ctrlKey: true };
const ESC_DOWN: KeyLike = { key: 'Escape', ctrlKey: true };

// Plays key events at the given times (ms from the start) and reports when the hold fired.
function play(steps: Step[], until: number, holdMs?: number): number[] {
  const start = Date.now();
  const fired: number[] = [];
  const hold = new CtrlEscHold(() => fired.push(Date.now() - start), { holdMs, now: () => Date.now() });
  for (const step of steps) {
    vi.advanceTimersByTime(step.at - (Date.now() - start));
    if (step.down) hold.keyDown(step.down);
    if (step.up) hold.keyUp(step.up);
  }
  vi.advanceTimersByTime(until - (Date.now() - start));
  return fired;
}

// Escape auto-repeats while held, every 30 ms here.
function repeats(from: number, to: number): Step[] {
  const steps: Step[] = [];
  for (let at = from; at < to; at += 30) steps.push({ at, down: ESC_DOWN });
  return steps;
}

describe('Ctrl+Esc hold', () => {
  it.each([
    { name: 'held for 2 s', steps: [{ at: 0, down: CTRL_DOWN }, { at: 10, down: ESC_DOWN }], fired: [2010] },
    {
      name: 'Escape released after 1.5 s',
      steps: [{ at: 0, down: CTRL_DOWN }, { at: 10, down: ESC_DOWN }, { at: 1510, up: { key: 'Escape' } }],
      fired: [],
    },
    {
      name: 'Control released just before the end',
      steps: [{ at: 0, down: CTRL_DOWN }, { at: 10, down: ESC_DOWN }, { at: 2009, up: { key: 'Control' } }],
      fired: [],
    },
    {
      name: 'another key released meanwhile',
      steps: [{ at: 0, down: CTRL_DOWN }, { at: 10, down: ESC_DOWN }, { at: 500, up: { key: 'Shift' } }],
      fired: [2010],
    },
    {
      name: 'auto-repeated Escape while held',
      steps: [{ at: 0, down: CTRL_DOWN }, ...repeats(10, 2000)],
      fired: [2010],
    },
    { name: 'Escape without Control', steps: [{ at: 0, down: { key: 'Escape', ctrlKey: false } }], fired: [] },
    { name: 'Control alone', steps: [{ at: 0, down: CTRL_DOWN }], fired: [] },
    {
      name: 'a second full hold after a short one',
      steps: [
        { at: 0, down: ESC_DOWN },
        { at: 800, up: { key: 'Escape' } },
        { at: 1000, down: ESC_DOWN },
      ],
      fired: [3000],
    },
  ])('$name', ({ steps, fired }) => {
    expect(play(steps, 5000)).toEqual(fired);
  });

  it('starts again after firing while the keys stay down', () => {
    // Firing clears the timer; later repeats of the held keys begin a new wait.
    expect(play([{ at: 0, down: ESC_DOWN }, ...repeats(2000, 4100)], 4100)).toEqual([2000, 4000]);
  });

  it('takes the hold time as a parameter', () => {
    expect(play([{ at: 0, down: ESC_DOWN }], 100, 50)).toEqual([50]);
  });

  it('does not fire when its timer runs early', () => {
    let now = 0;
    let due: (() => void) | undefined;
    const timers: TimeoutTimers = { setTimeout: (callback) => (due = callback), clearTimeout: () => (due = undefined) };
    const held = vi.fn();
    const hold = new CtrlEscHold(held, { now: () => now, timers });

    hold.keyDown(ESC_DOWN);
    now = 1999;
    due?.();
    expect(held).not.toHaveBeenCalled();
    expect(hold.waiting).toBe(false);

    hold.keyDown(ESC_DOWN);
    now = 1999 + 2000;
    due?.();
    expect(held).toHaveBeenCalledTimes(1);
  });
});
