import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Countdown } from '../src/consent/countdown';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  vi.useRealTimers();
});

function countdown(options = {}) {
  const shown: string[] = [];
  const expired = vi.fn();
  const timer = new Countdown((text) => shown.push(text), expired, options);
  return { timer, shown, expired };
}

describe('countdown', () => {
  it('steps once a second by default and ends with the time-up text', () => {
    const { timer, shown, expired } = countdown();

    timer.start(3);
    expect(shown).toEqual(['Pozostało: 3s']);
    vi.advanceTimersByTime(999);
    expect(shown).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(shown).toEqual(['Pozostało: 3s', 'Pozostało: 2s']);
    vi.advanceTimersByTime(2000);

    expect(shown).toEqual(['Pozostało: 3s', 'Pozostało: 2s', 'Pozostało: 1s', 'Czas minął.']);
    expect(expired).toHaveBeenCalledTimes(1);
    expect(timer.running).toBe(false);
    vi.advanceTimersByTime(10_000);
    expect(expired).toHaveBeenCalledTimes(1);
    expect(shown).toHaveLength(4);
  });

  it('restarts from the new value, dropping the running countdown', () => {
    const { timer, shown, expired } = countdown({ intervalMs: 10 });

    timer.start(30);
    vi.advanceTimersByTime(50);
    expect(timer.remaining).toBe(25);
    timer.start(2);
    vi.advanceTimersByTime(10);
    expect(timer.remaining).toBe(1);
    expect(expired).not.toHaveBeenCalled();
    vi.advanceTimersByTime(10);

    expect(shown.slice(-4)).toEqual(['Pozostało: 25s', 'Pozostało: 2s', 'Pozostało: 1s', 'Czas minął.']);
    expect(expired).toHaveBeenCalledTimes(1);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('can be stopped without expiring', () => {
    const { timer, expired } = countdown({ intervalMs: 10 });
    timer.start(1);
    timer.stop();
    timer.stop();
    vi.advanceTimersByTime(100);
    expect(expired).not.toHaveBeenCalled();
    expect(timer.remaining).toBe(1);
  });
});
