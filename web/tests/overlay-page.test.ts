// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountOverlayPage, type OverlayPage } from '../src/overlay/page';
import { deferred, installFakeBridge, removeBridge, type CommandHandler } from './fakeBridge';
import { loadPageMarkup } from './pageMarkup';

let logError: ReturnType<typeof vi.fn>;
let mounted: OverlayPage[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  loadPageMarkup('overlay.html');
  logError = vi.fn();
});

afterEach(() => {
  for (const page of mounted) page.dispose();
  mounted = [];
  vi.useRealTimers();
  removeBridge();
});

async function mount(commands: Record<string, CommandHandler> = {}) {
  const fake = installFakeBridge({ overlay_revoke: () => null, ...commands });
  const page = await mountOverlayPage(document, { logError, now: () => Date.now() });
  mounted.push(page);
  return { fake, page };
}

const text = (id: string) => document.getElementById(id)?.textContent;
const stopButton = () => document.getElementById('btn-stop') as HTMLButtonElement;
const revokes = (fake: { invoke: { mock: { calls: unknown[][] } } }) =>
  fake.invoke.mock.calls.filter(([command]) => command === 'overlay_revoke');
const key = (type: 'keydown' | 'keyup', key: string, ctrlKey: boolean, repeat = false) =>
  window.dispatchEvent(new KeyboardEvent(type, { key, ctrlKey, repeat }));

describe('overlay markup', () => {
  it('names the page, the bar, its hint and the stop button', () => {
    expect(document.title).toBe('Kontrola aktywna');
    expect(document.documentElement.lang).toBe('pl');
    expect(document.querySelector('.label')?.textContent).toBe('Kontrola aktywna — …(przytrzymaj Ctrl+Esc, by zakończyć)');
    expect(text('controller')).toBe('…');
    expect(stopButton().textContent).toBe('STOP');
    expect(stopButton().title).toBe('Zakończ kontrolę');
  });
});

describe('overlay page', () => {
  it.each([
    { name: 'the controller', payload: { controllerName: 'Anna Kowalska' }, shown: 'Anna Kowalska' },
    { name: 'an empty name', payload: { controllerName: '' }, shown: 'Instruktor' },
    { name: 'no name', payload: {}, shown: 'Instruktor' },
    { name: 'a missing payload', payload: undefined, shown: 'Instruktor' },
    { name: 'markup as text', payload: { controllerName: '<b>x</b>' }, shown: '<b>x</b>' },
  ])('shows $name on overlay:show', async ({ payload, shown }) => {
    const { fake } = await mount();
    expect(fake.listenerCount('overlay:show')).toBe(1);

    fake.emit('overlay:show', payload);

    expect(text('controller')).toBe(shown);
    expect(document.querySelector('b')).toBeNull();
  });

  it('stops once on STOP and keeps the button disabled', async () => {
    const answer = deferred<unknown>();
    const { fake } = await mount({ overlay_revoke: () => answer.promise });

    stopButton().click();
    expect(stopButton().disabled).toBe(true);
    stopButton().click();
    answer.resolve(null);
    await vi.waitFor(() => expect(revokes(fake)).toHaveLength(1));
    await Promise.resolve();

    expect(revokes(fake)).toEqual([['overlay_revoke', {}]]);
    expect(stopButton().disabled).toBe(true);
    expect(logError).not.toHaveBeenCalled();
  });

  it('makes STOP usable again when the stop fails', async () => {
    const { page } = await mount({ overlay_revoke: () => Promise.reject('nie udało się') });

    await page.stop();

    expect(logError).toHaveBeenCalledWith('overlay_revoke failed', 'nie udało się');
    expect(stopButton().disabled).toBe(false);
    expect(text('controller')).toBe('…');
  });

  it('stops when Ctrl+Esc is held for 2 s, repeats included', async () => {
    const { fake } = await mount();

    key('keydown', 'Control', true);
    key('keydown', 'Escape', true);
    for (let i = 0; i < 60; i++) {
      vi.advanceTimersByTime(33);
      key('keydown', 'Escape', true, true);
    }
    expect(revokes(fake)).toHaveLength(0);
    vi.advanceTimersByTime(20);
    expect(revokes(fake)).toHaveLength(1);

    // Still held: no second stop while the first is done.
    for (let i = 0; i < 100; i++) {
      vi.advanceTimersByTime(33);
      key('keydown', 'Escape', true, true);
    }
    await Promise.resolve();
    expect(revokes(fake)).toHaveLength(1);
  });

  it.each(['Escape', 'Control'])('does not stop when %s is released early', async (released) => {
    const { fake } = await mount();

    key('keydown', 'Control', true);
    key('keydown', 'Escape', true);
    vi.advanceTimersByTime(1500);
    key('keyup', released, released !== 'Control');
    vi.advanceTimersByTime(5000);

    expect(revokes(fake)).toHaveLength(0);
    expect(stopButton().disabled).toBe(false);
  });

  it('lets a failed stop be retried by holding the keys again', async () => {
    let fail = true;
    const { fake } = await mount({ overlay_revoke: () => (fail ? Promise.reject('x') : null) });

    key('keydown', 'Escape', true);
    vi.advanceTimersByTime(2000);
    await vi.waitFor(() => expect(stopButton().disabled).toBe(false));
    fail = false;
    key('keyup', 'Escape', true);
    key('keydown', 'Escape', true);
    vi.advanceTimersByTime(2000);

    expect(revokes(fake)).toHaveLength(2);
  });
});
