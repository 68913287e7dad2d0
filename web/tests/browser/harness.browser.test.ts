// The harness itself: what other browser tests rely on. Uses the main page only as a
// host document and drives the stand-in bridge directly.
import type { Browser } from 'playwright-core';
import { existsSync } from 'node:fs';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openPage, type PageSession } from './harness';

let browser: Browser;
let session: PageSession | undefined;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterEach(async () => {
  await session?.close();
  session = undefined;
});

afterAll(async () => {
  await browser?.close();
});

// Page-side code is serialised into the page, so it names the bridge itself.
type Bridge = { invoke(c: string, a: object): Promise<unknown>; listen(e: string, h: (e: unknown) => void): () => void };
type BridgeWindow = Window & { __ZELBRA__: Bridge; seen: unknown[] };

describe('browser harness', () => {
  it('answers commands as scripted and records every invocation', async () => {
    session = await openPage(browser, 'index.html', {
      commands: { harness_value: { value: { a: 1 } }, harness_error: { error: 'nie wolno' } },
    });

    const results = await session.page.evaluate(async () => {
      const b = (window as unknown as BridgeWindow).__ZELBRA__;
      const settle = (p: Promise<unknown>) => p.then((value) => ({ value }), (error) => ({ error }));
      return Promise.all([
        settle(b.invoke('harness_value', { x: 'y' })),
        settle(b.invoke('harness_error', {})),
        settle(b.invoke('harness_unknown', {})),
      ]);
    });

    expect(results).toEqual([{ value: { a: 1 } }, { error: 'nie wolno' }, { error: 'unknown command: harness_unknown' }]);
    expect(session.invocationsOf('harness_value').map((call) => call.args)).toEqual([{ x: 'y' }]);
    expect(session.invocationsOf('harness_error')).toHaveLength(1);
  });

  it('holds a call until the test settles it, and changes answers on request', async () => {
    session = await openPage(browser, 'index.html', { commands: { harness_held: { hold: true } } });

    const pending = session.page.evaluate(() => (window as unknown as BridgeWindow).__ZELBRA__.invoke('harness_held', {}).catch((e) => `rejected: ${e}`));
    const call = await session.waitForInvocation('harness_held');
    await session.settle(call.id, { error: 'za późno' });
    expect(await pending).toBe('rejected: za późno');

    await session.answer('harness_held', { value: 7 });
    expect(await session.page.evaluate(() => (window as unknown as BridgeWindow).__ZELBRA__.invoke('harness_held', {}))).toBe(7);
  });

  it('delivers emitted events to listeners', async () => {
    session = await openPage(browser, 'index.html');
    await session.page.evaluate(() => {
      const seen: unknown[] = [];
      (window as unknown as BridgeWindow).seen = seen;
      (window as unknown as BridgeWindow).__ZELBRA__.listen('harness:event', (e) => seen.push(e));
    });

    await session.emit('harness:event', { n: 1 });

    expect(await session.page.evaluate(() => (window as unknown as BridgeWindow).seen)).toEqual([
      { event: 'harness:event', payload: { n: 1 } },
    ]);
  });

  it('sees invocations made while the page unloads', async () => {
    session = await openPage(browser, 'index.html', { commands: { harness_bye: { value: null } } });
    await session.page.evaluate(() => addEventListener('pagehide', () => void (window as unknown as BridgeWindow).__ZELBRA__.invoke('harness_bye', {})));

    await session.closeWindow();

    expect(session.closed()).toBe(true);
    await session.waitForInvocation('harness_bye');
  });

  it('closes the page on window.close() when asked to', async () => {
    session = await openPage(browser, 'index.html', { windowClose: 'close' });
    await session.page.evaluate(() => window.close());

    await session.waitForClosed();
    expect(session.closeRequests()).toBe(1);
  });

  it('records window.close() and saves screenshots as artifacts', async () => {
    session = await openPage(browser, 'index.html');
    await session.page.evaluate(() => window.close());
    expect(session.closeRequests()).toBe(1);

    expect(existsSync(await session.screenshot('harness-index'))).toBe(true);
  });

  it('keeps the page on loopback', async () => {
    session = await openPage(browser, 'index.html');
    const outcome = await session.page.evaluate(() =>
      fetch('https://example.com/').then(
        () => 'reached',
        () => 'blocked',
      ),
    );
    expect(outcome).toBe('blocked');
  });
});
