// The consent page in Chromium: what the student sees and what reaches the app.
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { ALLOW_GUARD_MS, ALLOW_KEY_FOCUS_MS } from '../../src/consent/page';
import { launchBrowser, openPage, type Answer, type OpenPageOptions, type PageSession } from './harness';

const REQUEST = {
  requestId: 'req-1',
  controllerUserId: 'teacher-7',
  controllerName: 'Anna Kowalska',
  sessionId: 'sess-3',
  timeoutSec: 30,
};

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

async function open(pending: unknown, commands: Record<string, Answer> = {}, options: OpenPageOptions = {}) {
  session = await openPage(browser, 'consent.html', {
    clock: true,
    ...options,
    commands: {
      get_pending_consent: { value: pending },
      grant_control: { value: null },
      deny_control: { value: null },
      ...commands,
    },
  });
  await session.waitForInvocation('get_pending_consent');
  return session;
}

const disabled = (s: PageSession) =>
  s.page.evaluate(() =>
    ['btn-deny', 'btn-allow'].map((id) => (document.getElementById(id) as HTMLButtonElement).disabled),
  );

describe('consent page in Chromium', () => {
  it('shows a request that was pending before the page loaded, and counts down', async () => {
    const s = await open({ ...REQUEST, timeoutSec: 17 });

    await s.waitForText('#controller', 'Anna Kowalska');
    await s.waitForText('#countdown', 'Pozostało: 17s');
    expect(await s.page.title()).toBe('Prośba o przejęcie kontroli');
    expect(await s.page.locator('.message').innerText()).toBe(
      'Anna Kowalska chce widzieć Twój ekran i sterować myszą oraz klawiaturą. Możesz zakończyć w każdej chwili.',
    );
    await s.page.clock.runFor(1000);
    await s.waitForText('#countdown', 'Pozostało: 16s');
    await s.page.clock.runFor(5000);
    await s.waitForText('#countdown', 'Pozostało: 11s');
    expect(s.consoleLines.filter((line) => line.type === 'error')).toEqual([]);
  });

  it('says the time is up, closes the window and denies on the way out', async () => {
    const s = await open({ ...REQUEST, timeoutSec: 3 });
    await s.waitForText('#countdown', 'Pozostało: 3s');

    await s.page.clock.runFor(2000);
    await s.waitForText('#countdown', 'Pozostało: 1s');
    expect(s.closeRequests()).toBe(0);
    await s.page.clock.runFor(1000);
    await s.waitForText('#countdown', 'Czas minął.');
    expect(s.closeRequests()).toBe(1);
    await s.screenshot('consent-time-up');

    await s.closeWindow();
    expect((await s.waitForInvocation('deny_control')).args).toEqual({ requestId: 'req-1' });
  });

  it('replaces the shown request with a newer one and answers that one', async () => {
    const s = await open(REQUEST);
    await s.waitForText('#controller', 'Anna Kowalska');
    await s.page.clock.runFor(4000);
    await s.waitForText('#countdown', 'Pozostało: 26s');

    await s.emit('consent:request', { ...REQUEST, requestId: 'req-2', controllerName: 'Jan Nowak', timeoutSec: 12 });
    await s.waitForText('#controller', 'Jan Nowak');
    await s.waitForText('#countdown', 'Pozostało: 12s');
    await s.page.clock.runFor(1000);
    await s.waitForText('#countdown', 'Pozostało: 11s');
    await s.screenshot('consent-replaced');

    // Past "Pozwól"'s first second since the newer request appeared.
    await s.page.click('#btn-allow');
    expect((await s.waitForInvocation('grant_control')).args).toEqual({ requestId: 'req-2' });
  });

  it('shows a request that arrives by event when nothing was pending', async () => {
    const s = await open(null);
    await s.waitForText('#controller', '…');
    await s.page.clock.runFor(3000);
    await s.waitForText('#countdown', 'Pozostało: 30s');

    await s.emit('consent:request', { ...REQUEST, controllerName: '', timeoutSec: 0 });

    await s.waitForText('#controller', 'Instruktor');
    await s.waitForText('#countdown', 'Pozostało: 30s');
    await s.page.clock.runFor(1000);
    await s.waitForText('#countdown', 'Pozostało: 29s');
  });

  it('grants with the request id, and offers both answers again when the grant is refused', async () => {
    const s = await open(REQUEST, { grant_control: { hold: true } });
    await s.waitForText('#controller', 'Anna Kowalska');
    await s.page.clock.runFor(ALLOW_GUARD_MS);

    await s.page.click('#btn-allow');
    const grant = await s.waitForInvocation('grant_control');
    expect(grant.args).toEqual({ requestId: 'req-1' });
    expect(await disabled(s)).toEqual([true, true]);

    await s.settle(grant.id, { error: 'request not found or already resolved: request_id=req-1 state=Idle' });
    await s.page.waitForSelector('#btn-allow:not([disabled])');
    expect(await disabled(s)).toEqual([false, false]);
    expect(s.consoleLines).toContainEqual({
      type: 'error',
      text: 'grant_control failed request not found or already resolved: request_id=req-1 state=Idle',
    });
    expect(s.closeRequests()).toBe(0);
    await s.page.clock.runFor(1000);
    // One second went by before the click ("Pozwól" waits that long).
    await s.waitForText('#countdown', 'Pozostało: 28s');
  });

  it('keeps the answers disabled after an accepted grant until the app closes the window', async () => {
    const s = await open(REQUEST);
    await s.waitForText('#controller', 'Anna Kowalska');
    await s.page.clock.runFor(ALLOW_GUARD_MS);

    await s.page.click('#btn-allow');
    await s.waitForInvocation('grant_control');
    expect(await disabled(s)).toEqual([true, true]);
    expect(s.closeRequests()).toBe(0);

    // Closed by the app after the grant: no deny on the way out, since the app takes a
    // deny of a granted request for the student's last word and ends control.
    await s.closeWindow();
    expect(s.invocations.map((call) => [call.command, call.args])).toEqual([
      ['get_pending_consent', {}],
      ['grant_control', { requestId: 'req-1' }],
    ]);
  });

  it.each([
    { name: 'succeeds', answer: { value: null } as Answer, logged: [] as string[] },
    { name: 'fails', answer: { error: 'status 502 Bad Gateway: ' } as Answer, logged: ['deny_control failed status 502 Bad Gateway: '] },
  ])('denies and closes the window when the deny $name', async ({ answer, logged }) => {
    const s = await open(REQUEST, { deny_control: answer }, { windowClose: 'close' });
    await s.waitForText('#controller', 'Anna Kowalska');

    await s.page.click('#btn-deny');

    await s.waitForClosed();
    expect(s.closeRequests()).toBe(1);
    // The button's deny, then the one every unload sends.
    expect(s.invocationsOf('deny_control').map((call) => call.args)).toEqual([
      { requestId: 'req-1' },
      { requestId: 'req-1' },
    ]);
    expect(s.consoleLines.filter((line) => line.type === 'error').map((line) => line.text)).toEqual(logged);
  });

  it('denies the pending request when the window is closed with its close button', async () => {
    const s = await open(REQUEST);
    await s.waitForText('#controller', 'Anna Kowalska');

    await s.closeWindow();

    expect(s.invocationsOf('deny_control').map((call) => call.args)).toEqual([{ requestId: 'req-1' }]);
  });

  it('sends nothing on the way out when no request was shown', async () => {
    const s = await open(null);

    await s.closeWindow();

    expect(s.invocations.map((call) => call.command)).toEqual(['get_pending_consent']);
  });

  it('reports a failing pending-request query in the console and keeps waiting', async () => {
    const s = await open(null, { get_pending_consent: { error: 'wewnętrzny błąd' } });

    await s.waitForText('#controller', '…');
    await s.emit('consent:request', REQUEST);
    await s.waitForText('#controller', 'Anna Kowalska');
    expect(s.consoleLines).toContainEqual({ type: 'error', text: 'get_pending_consent failed wewnętrzny błąd' });
  });
});

describe('consent page colours', () => {
  const LIGHT = {
    background: 'rgb(252, 252, 250)',
    text: 'rgb(27, 29, 23)',
    muted: 'rgb(106, 110, 98)',
    pill: 'rgb(239, 249, 200)',
    pillText: 'rgb(90, 110, 20)',
    allow: 'rgb(27, 29, 23)',
    allowText: 'rgb(252, 252, 250)',
    denyText: 'rgb(106, 110, 98)',
  };
  const DARK = {
    background: 'rgb(19, 21, 17)',
    text: 'rgb(244, 245, 238)',
    muted: 'rgb(174, 178, 163)',
    pill: 'rgba(214, 245, 88, 0.16)',
    pillText: 'rgb(214, 245, 88)',
    allow: 'rgb(214, 245, 88)',
    allowText: 'rgb(19, 21, 17)',
    denyText: 'rgb(174, 178, 163)',
  };

  it.each([
    { scheme: 'light' as const, colours: LIGHT },
    { scheme: 'dark' as const, colours: DARK },
  ])('follows the $scheme appearance and fits the window', async ({ scheme, colours }) => {
    const s = await open(REQUEST, {}, { colorScheme: scheme });
    await s.waitForText('#controller', 'Anna Kowalska');

    const seen = await s.page.evaluate(() => {
      const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      return {
        background: style('body').backgroundColor,
        text: style('h1').color,
        muted: style('.message').color,
        pill: style('#countdown').backgroundColor,
        pillText: style('#countdown').color,
        allow: style('#btn-allow').backgroundColor,
        allowText: style('#btn-allow').color,
        denyText: style('#btn-deny').color,
      };
    });
    expect(seen).toEqual(colours);

    const layout = await s.page.evaluate(() => {
      const box = (selector: string) => document.querySelector(selector)!.getBoundingClientRect();
      return {
        scrolls: document.documentElement.scrollHeight > innerHeight || document.documentElement.scrollWidth > innerWidth,
        deny: box('#btn-deny').width,
        allow: box('#btn-allow').width,
        gap: box('#btn-allow').left - box('#btn-deny').right,
        buttonsBottom: box('#btn-allow').bottom,
        radius: getComputedStyle(document.querySelector('#btn-allow')!).borderRadius,
        font: getComputedStyle(document.body).fontFamily,
      };
    });
    expect(layout.scrolls).toBe(false);
    expect(Math.abs(layout.deny - layout.allow)).toBeLessThan(1);
    expect(layout.gap).toBeCloseTo(10, 0);
    expect(layout.buttonsBottom).toBeLessThanOrEqual(250);
    expect(layout.radius).toBe('10px');
    expect(layout.font.startsWith('-apple-system')).toBe(true);

    await s.screenshot(`consent-${scheme}`);
  });

  it('sets the type and spacing of every element', async () => {
    const s = await open(REQUEST);
    await s.waitForText('#controller', 'Anna Kowalska');

    const type = await s.page.evaluate(() => {
      const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
      const font = (selector: string) => `${style(selector).fontSize} ${style(selector).fontWeight}`;
      const logo = document.querySelector('.logo')!.getBoundingClientRect();
      return {
        padding: style('.consent').padding,
        brand: font('.brand'),
        logo: [logo.width, logo.height],
        heading: font('h1'),
        message: `${style('.message').fontSize} ${style('.message').lineHeight}`,
        controller: style('#controller').fontWeight,
        countdown: font('#countdown'),
        pillRounded: parseFloat(style('#countdown').borderRadius) >= 999,
        denyBorder: style('#btn-deny').borderTopStyle,
      };
    });
    expect(type).toEqual({
      padding: '20px 22px',
      brand: '13.5px 650',
      logo: [18, 18],
      heading: '16.5px 650',
      message: '13.5px 19.575px',
      controller: '600',
      countdown: '12px 600',
      pillRounded: true,
      denyBorder: 'solid',
    });

    await s.page.hover('#btn-allow');
    expect(await s.page.$eval('#btn-allow', (el) => getComputedStyle(el).opacity)).toBe('0.9');
  });

  it.each(['light', 'dark'] as const)('draws a focus ring around the focused answer (%s)', async (scheme) => {
    const s = await open(REQUEST, {}, { colorScheme: scheme });
    await s.waitForText('#controller', 'Anna Kowalska');

    // "Odmów" has the focus from the start; one Tab moves it to "Pozwól".
    await s.page.keyboard.press('Tab');

    const ring = await s.page.evaluate(() => [document.activeElement?.id, getComputedStyle(document.activeElement!).boxShadow]);
    expect(ring[0]).toBe('btn-allow');
    expect(ring[1]).toMatch(/ 0px 0px 0px 3px$/);
    await s.screenshot(`consent-focus-${scheme}`);
  });
});

describe('consent page guards and limits', () => {
  it('keeps keys typed for another program from granting: "Odmów" has the focus, "Pozwól" waits', async () => {
    const s = await open(REQUEST);
    await s.waitForText('#controller', 'Anna Kowalska');
    expect(await s.page.evaluate(() => document.activeElement?.id)).toBe('btn-deny');

    // Typing on into the window that just appeared: Tab, Enter, Space, and a click.
    await s.page.keyboard.press('Tab');
    await s.page.keyboard.press('Enter');
    await s.page.keyboard.press(' ');
    await s.page.click('#btn-allow');
    // Later, Tab and Enter in one burst still do not grant.
    await s.page.clock.runFor(ALLOW_GUARD_MS);
    await s.page.keyboard.press('Shift+Tab');
    await s.page.keyboard.press('Tab');
    await s.page.keyboard.press('Enter');
    expect(s.invocations.map((call) => call.command)).toEqual(['get_pending_consent']);

    // A deliberate press once "Pozwól" has held the focus.
    await s.page.clock.runFor(ALLOW_KEY_FOCUS_MS);
    await s.page.keyboard.press('Enter');
    expect((await s.waitForInvocation('grant_control')).args).toEqual({ requestId: 'req-1' });
  });

  it.each(['light', 'dark'] as const)('dims both answers while the grant runs (%s)', async (scheme) => {
    const s = await open(REQUEST, { grant_control: { hold: true } }, { colorScheme: scheme });
    await s.waitForText('#controller', 'Anna Kowalska');
    await s.page.clock.runFor(ALLOW_GUARD_MS);
    const look = () =>
      s.page.evaluate(() =>
        ['#btn-deny', '#btn-allow'].map((id) => {
          const style = getComputedStyle(document.querySelector(id)!);
          return [style.opacity, style.cursor];
        }),
      );
    const enabled = await look();

    await s.page.click('#btn-allow');
    await s.waitForInvocation('grant_control');

    const during = await look();
    for (const [i, [opacity, cursor]] of during.entries()) {
      expect(Number(opacity)).toBeLessThanOrEqual(0.6);
      expect(Number(opacity)).toBeLessThan(Number(enabled[i][0]));
      expect(cursor).toBe('not-allowed');
    }
    await s.screenshot(`consent-granting-${scheme}`);
  });

  it.each([
    { name: 'a long name with blanks', controllerName: 'Anna Maria Konstancja '.repeat(12).trim(), lessonName: '' },
    { name: 'a long name without blanks', controllerName: 'Wierzbicka-Grzęda'.repeat(20), lessonName: '' },
    {
      name: 'a long name and a long lesson name',
      controllerName: 'Anna Maria Konstancja '.repeat(12).trim(),
      lessonName: 'Równania i nierówności kwadratowe z parametrem '.repeat(4).trim(),
    },
  ])('keeps both answers inside the 420 × 250 window for $name', async ({ controllerName, lessonName }) => {
    const s = await open({ ...REQUEST, controllerName, lessonName });
    await s.waitForText('#controller', controllerName);

    const boxes = await s.page.evaluate(() =>
      ['#btn-deny', '#btn-allow', '#countdown'].map((id) => {
        const box = document.querySelector(id)!.getBoundingClientRect();
        return { id, left: box.left, right: box.right, top: box.top, bottom: box.bottom, height: box.height };
      }),
    );
    for (const box of boxes) {
      expect(box.left, box.id).toBeGreaterThanOrEqual(0);
      expect(box.right, box.id).toBeLessThanOrEqual(420);
      expect(box.bottom, box.id).toBeLessThanOrEqual(250);
      expect(box.height, box.id).toBeGreaterThan(10);
    }
    // The whole name stays available as the tooltip.
    expect(await s.page.getAttribute('#controller', 'title')).toBe(controllerName);
    await s.screenshot(`consent-long-name-${lessonName ? 'and-lesson' : controllerName.includes(' ') ? 'blanks' : 'solid'}`);
  });

  it('shows the whole note about the desktop and the whole message in the taller window', async () => {
    const desktopNote =
      'Na tym pulpicie (sesja Wayland) nauczyciel nie zobaczy jeszcze Twojego ekranu ani nie przejmie sterowania. ' +
      'Aby to było możliwe, wyloguj się i zaloguj do systemu w sesji X11 (Xorg).';
    const s = await open(
      { ...REQUEST, lessonName: 'Równania kwadratowe', desktopNote },
      {},
      { viewport: { width: 420, height: 350 } },
    );
    await s.waitForText('#desktop-note', desktopNote);
    const layout = await s.page.evaluate(() => {
      const cut = (selector: string) => {
        const element = document.querySelector(selector)!;
        return element.scrollHeight > element.clientHeight + 1;
      };
      const allow = document.getElementById('btn-allow')!.getBoundingClientRect();
      const note = document.getElementById('desktop-note')!.getBoundingClientRect();
      return { messageCut: cut('.message'), noteBottom: note.bottom, buttonsBottom: allow.bottom, buttonsTop: allow.top };
    });
    expect(layout.messageCut).toBe(false);
    expect(layout.noteBottom).toBeLessThanOrEqual(layout.buttonsTop);
    expect(layout.buttonsBottom).toBeLessThanOrEqual(350);
    await s.screenshot('consent-desktop-note');
  });
});
