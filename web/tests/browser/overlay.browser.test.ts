// The overlay bar in Chromium: the controller's name, STOP and the Ctrl+Esc hold.
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launchBrowser, openPage, type Answer, type PageSession } from './harness';

let browser: Browser;
let session: PageSession | undefined;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterEach(async () => {
  if (session) {
    expect(session.pageErrors).toEqual([]);
    await session.close();
  }
  session = undefined;
});

afterAll(async () => {
  await browser?.close();
});

async function open(revoke: Answer = { value: null }, width = 900) {
  session = await openPage(browser, 'overlay.html', {
    clock: true,
    viewport: { width, height: 44 },
    commands: { overlay_revoke: revoke },
  });
  return session;
}

// The page's module script has run by the load event, so its listener is in place.
async function show(s: PageSession, controllerName: string) {
  await s.emit('overlay:show', { controllerName });
  await s.waitForText('#controller', controllerName);
}

const stopDisabled = (s: PageSession) => s.page.locator('#btn-stop').isDisabled();

describe('overlay page in Chromium', () => {
  it('shows the bar with the controller, in its colours, on a transparent page', async () => {
    const s = await open();
    await show(s, 'Anna Kowalska');

    expect(await s.page.title()).toBe('Kontrola aktywna');
    expect(await s.page.locator('.label').innerText()).toBe('Kontrola aktywna — Anna Kowalska(przytrzymaj Ctrl+Esc, by zakończyć)');
    const seen = await s.page.evaluate(() => {
      const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      const bar = document.querySelector('.bar')!.getBoundingClientRect();
      return {
        page: style('body').backgroundColor,
        html: style('html').backgroundColor,
        gradient: style('.bar').backgroundImage,
        border: `${style('.bar').borderBottomWidth} ${style('.bar').borderBottomStyle} ${style('.bar').borderBottomColor}`,
        text: style('.bar').color,
        fills: bar.width === innerWidth && bar.height === innerHeight,
        scrolls: document.documentElement.scrollHeight > innerHeight,
        stop: [style('#btn-stop').backgroundColor, style('#btn-stop').color],
        title: document.getElementById('btn-stop')!.title,
        hint: [style('.hint').fontSize, style('.hint').fontWeight, style('.hint').opacity],
      };
    });
    expect(seen).toEqual({
      page: 'rgba(0, 0, 0, 0)',
      html: 'rgba(0, 0, 0, 0)',
      gradient: 'linear-gradient(rgb(220, 38, 38), rgb(185, 28, 28))',
      border: '2px solid rgb(127, 29, 29)',
      text: 'rgb(255, 255, 255)',
      fills: true,
      scrolls: false,
      stop: ['rgb(255, 255, 255)', 'rgb(185, 28, 28)'],
      title: 'Zakończ kontrolę',
      hint: ['12px', '400', '0.85'],
    });
    await s.screenshot('overlay', { omitBackground: true });

    await s.page.hover('#btn-stop');
    expect(await s.page.$eval('#btn-stop', (el) => getComputedStyle(el).backgroundColor)).toBe('rgb(254, 242, 242)');
  });

  it('cuts a long name with an ellipsis and keeps STOP in view', async () => {
    const s = await open({ value: null }, 420);
    await show(s, 'Aleksandra Wiśniewska-Grzybowska z Zespołu Szkół Łączności');

    const fit = await s.page.evaluate(() => {
      const label = document.querySelector('.label') as HTMLElement;
      const stop = document.getElementById('btn-stop')!.getBoundingClientRect();
      return {
        cut: label.scrollWidth > label.clientWidth,
        overflow: getComputedStyle(label).textOverflow,
        stopInView: stop.right <= innerWidth && stop.left >= 0,
      };
    });
    expect(fit).toEqual({ cut: true, overflow: 'ellipsis', stopInView: true });
    await s.screenshot('overlay-long-name', { omitBackground: true });
  });

  it('stops control once on STOP', async () => {
    const s = await open();
    await show(s, 'Anna Kowalska');

    await s.page.click('#btn-stop');

    expect((await s.waitForInvocation('overlay_revoke')).args).toEqual({});
    await s.page.waitForSelector('#btn-stop[disabled]');
    await s.page.click('#btn-stop', { force: true });
    expect(s.invocationsOf('overlay_revoke')).toHaveLength(1);
  });

  it('leaves the bar as it is and STOP usable when stopping fails', async () => {
    const s = await open({ error: 'coś poszło nie tak' });
    await show(s, 'Anna Kowalska');

    await s.page.click('#btn-stop');
    await s.waitForInvocation('overlay_revoke');

    await s.page.waitForSelector('#btn-stop:not([disabled])');
    expect(s.consoleLines).toContainEqual({ type: 'error', text: 'overlay_revoke failed coś poszło nie tak' });
    await s.waitForText('#controller', 'Anna Kowalska');
    await s.page.click('#btn-stop');
    await s.waitForInvocation('overlay_revoke', 2);
  });

  it('stops control once when Ctrl+Esc is held for 2 s', async () => {
    const s = await open();
    await show(s, 'Anna Kowalska');

    await s.page.keyboard.down('Control');
    await s.page.keyboard.down('Escape');
    for (let i = 0; i < 5; i++) {
      await s.page.clock.runFor(300);
      await s.page.keyboard.down('Escape'); // auto-repeat while held
    }
    await s.page.clock.runFor(499);
    expect(s.invocationsOf('overlay_revoke')).toHaveLength(0);
    await s.page.clock.runFor(1);
    await s.waitForInvocation('overlay_revoke');

    // Still held: the stop is not sent again.
    for (let i = 0; i < 10; i++) {
      await s.page.clock.runFor(300);
      await s.page.keyboard.down('Escape');
    }
    await s.page.clock.runFor(3000);
    await s.page.keyboard.up('Escape');
    await s.page.keyboard.up('Control');
    expect(s.invocationsOf('overlay_revoke')).toHaveLength(1);
    expect(await stopDisabled(s)).toBe(true);
  });

  it.each(['Escape', 'Control'])('does not stop when %s is released after 1.5 s', async (released) => {
    const s = await open();
    await show(s, 'Anna Kowalska');

    await s.page.keyboard.down('Control');
    await s.page.keyboard.down('Escape');
    await s.page.clock.runFor(1500);
    await s.page.keyboard.up(released);
    await s.page.clock.runFor(5000);

    expect(s.invocationsOf('overlay_revoke')).toHaveLength(0);
    expect(await stopDisabled(s)).toBe(false);
  });

  it('ignores Escape without Control', async () => {
    const s = await open();
    await show(s, 'Anna Kowalska');

    await s.page.keyboard.down('Escape');
    await s.page.clock.runFor(5000);

    expect(s.invocationsOf('overlay_revoke')).toHaveLength(0);
  });

  it.each([
    { motion: 'no-preference' as const, animation: 'pulse' },
    { motion: 'reduce' as const, animation: 'none' },
  ])('pulses the dot unless reduced motion is asked for ($motion)', async ({ motion, animation }) => {
    const s = await open();
    await s.page.emulateMedia({ reducedMotion: motion });
    await show(s, 'Anna Kowalska');
    expect(await s.page.$eval('.dot', (dot) => getComputedStyle(dot).animationName)).toBe(animation);
  });
});
