import { join } from 'node:path';
import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { dateLine } from '../../src/main/time';
import { artifactsDir, launchBrowser, openPage, pagesUrl, type Answer, type PageSession } from './harness';

const MIN = 60_000;
// The harness's fake clock stands still at this instant (a Monday).
const NOW = Date.parse('2026-01-05T09:00:00Z');

const USER = {
  id: 'u-1',
  name: 'Ola Nowak',
  email: 'ola@example.test',
  tenantId: 't-1',
  roles: ['student'],
  preferredUsername: 'ola',
  subdomain: 'szkola',
};

function lessonAt(id: string, startOffsetMs: number, extra: Record<string, unknown> = {}) {
  return {
    id,
    status: 'SCHEDULED',
    startsAt: new Date(NOW + startOffsetMs).toISOString(),
    endsAt: new Date(NOW + startOffsetMs + 60 * MIN).toISOString(),
    ...extra,
  };
}

// What the back end answers per endpoint: a JSON body, or the error text api_get rejects with.
type Reply = { body: unknown } | { error: string };

const LESSONS = [
  lessonAt('next', 3 * MIN, { topic: 'Ułamki zwykłe', courseId: 'c-1' }),
  lessonAt('done', -2 * 24 * 60 * MIN, { status: 'COMPLETED', courseId: 'c-1' }),
  lessonAt('off', 30 * MIN, { status: 'CANCELLED' }),
];
const COVERAGE = {
  nodes: [
    { title: 'Liczby naturalne', state: 'DONE', archived: false },
    { title: 'Ułamki zwykłe', state: 'IN_PROGRESS', archived: false },
    { title: 'Procenty', state: 'PLANNED', archived: false },
    { title: 'Stary temat', state: 'DONE', archived: true },
  ],
  current: { title: 'Ułamki zwykłe' },
};

const BACKEND: Record<string, Reply> = {
  '/api/sessions': { body: LESSONS },
  '/api/live-sessions': { body: [{ sessionId: 'next', status: 'ACTIVE' }] },
  '/api/topic-coverage/tree': { body: COVERAGE },
};

const VIEWPORT = { width: 460, height: 640 };

let browser: Browser;
let session: PageSession | undefined;
let stopBackend: (() => void) | undefined;

beforeAll(async () => {
  browser = await launchBrowser();
});

afterEach(async () => {
  stopBackend?.();
  stopBackend = undefined;
  if (session) {
    const problems = [
      ...session.pageErrors.map((error) => error.message),
      ...session.consoleLines.filter((line) => /Content Security Policy/i.test(line.text)).map((line) => line.text),
    ];
    await session.close();
    session = undefined;
    expect(problems).toEqual([]);
  }
});

afterAll(async () => {
  await browser?.close();
});

// api_get is held by the harness; this answers every call by its endpoint, the way
// the native side would after asking the back end.
function serveBackend(s: PageSession, routes: Record<string, Reply>): () => void {
  const answered = new Set<number>();
  let running = true;
  const loop = async () => {
    while (running && !s.closed()) {
      for (const call of s.invocationsOf('api_get')) {
        if (answered.has(call.id)) continue;
        answered.add(call.id);
        const path = String((call.args as { path?: unknown }).path ?? '');
        const reply = routes[path.split('?')[0]] ?? { error: 'HTTP 404' };
        const answer = 'body' in reply ? { value: JSON.stringify(reply.body) } : { error: reply.error };
        await s.settle(call.id, answer).catch(() => {});
      }
      await new Promise((done) => setTimeout(done, 10));
    }
  };
  void loop();
  return () => {
    running = false;
  };
}

async function open(commands: Record<string, Answer>, routes: Record<string, Reply> | null = null): Promise<PageSession> {
  session = await openPage(browser, 'index.html', {
    commands: routes ? { api_get: { hold: true }, ...commands } : commands,
    viewport: VIEWPORT,
    clock: true,
  });
  if (routes) stopBackend = serveBackend(session, routes);
  return session;
}

function signedIn(extra: Record<string, Answer> = {}): Record<string, Answer> {
  return { get_current_user: { value: USER }, open_in_browser: { value: null }, logout: { value: null }, ...extra };
}

const urlsOpened = (s: PageSession) => s.invocationsOf('open_in_browser').map((call) => call.args);

describe('main window in Chromium', () => {
  it('signed out: the sign-in prompt and the top-bar button', async () => {
    const s = await open({ get_current_user: { value: null } });
    const { page } = s;
    await page.getByText('Zaloguj się, aby zobaczyć swoje lekcje').waitFor();
    expect(await page.title()).toBe('zelbra Desktop');
    expect(await page.locator('html').getAttribute('lang')).toBe('pl');
    expect(await page.locator('#top-sign-in').textContent()).toBe('Zaloguj');
    expect(await page.locator('#about').getAttribute('aria-label')).toBe('O aplikacji');
    expect(await page.locator('#update-bar').isVisible()).toBe(false);
    expect(s.invocationsOf('get_current_user')).toHaveLength(1);
    await s.screenshot('main-home-signed-out');
  });

  it('signed out: a failed sign-in shows its error under the prompt', async () => {
    const s = await open({ get_current_user: { value: null }, start_pkce_login: { hold: true } });
    const { page } = s;
    await page.locator('#sign-in-card').waitFor();
    await page.locator('#top-sign-in').click();
    const call = await s.waitForInvocation('start_pkce_login');
    expect(await page.locator('#top-sign-in').textContent()).toBe('Loguję…');
    expect(await page.locator('#top-sign-in').isDisabled()).toBe(true);
    await s.settle(call.id, { error: 'przekroczono czas logowania' });
    await page.locator('#login-error').waitFor();
    expect(await page.locator('#login-error').textContent()).toBe('Logowanie nieudane: przekroczono czas logowania');
    expect(await page.locator('#top-sign-in').isEnabled()).toBe(true);
  });

  it('signed in: next and last lesson, room hint, relative time and progress', async () => {
    const s = await open(signedIn(), BACKEND);
    const { page } = s;
    await page.locator('#progress-text').waitFor();
    expect(await page.locator('#top-user').textContent()).toBe('Ola Nowak');
    expect(await page.locator('#top-user').getAttribute('title')).toBe('ola@example.test');
    expect(await page.locator('#next-title').textContent()).toBe('Ułamki zwykłe');
    expect(await page.locator('#next-when').textContent()).toBe(`${dateLine(new Date(NOW + 3 * MIN))} · za 3 min`);
    expect(await page.locator('#room-hint').textContent()).toBe('Pokój jest otwarty — dołącz przyciskiem na dole.');
    expect(await page.locator('#last-when').textContent()).toBe(dateLine(new Date(NOW - 2 * 24 * 60 * MIN + 60 * MIN)));
    expect(await page.locator('#progress-text').textContent()).toBe('1 z 3 tematów · 33%');
    const paths = s.invocationsOf('api_get').map((call) => (call.args as { path: string }).path);
    expect(paths).toContain('/api/topic-coverage/tree?subjectType=STUDENT&subjectId=u-1&courseId=c-1');
    // 30 days back, 59 ahead; the fake clock may have moved a few milliseconds since the start.
    expect(paths.find((path) => path.startsWith('/api/sessions'))).toMatch(
      /^\/api\/sessions\?from=2025-12-06T09%3A00%3A\d\d\.\d{3}Z&to=2026-03-05T09%3A00%3A\d\d\.\d{3}Z$/,
    );
    await s.screenshot('main-home-signed-in');
  });

  it.each([
    { name: 'ten minutes ahead', start: 10 * MIN, live: 'ACTIVE', relative: 'za 10 min', hint: 'Nauczyciel otworzył pokój.' },
    { name: 'started two minutes ago', start: -2 * MIN, live: 'ACTIVE', relative: 'trwa teraz', hint: 'Pokój jest otwarty — dołącz przyciskiem na dole.' },
    { name: 'ninety minutes ahead, room ended', start: 90 * MIN, live: 'ENDED', relative: 'za 2 h', hint: null },
  ])('signed in: lesson $name', async ({ start, live, relative, hint }) => {
    const s = await open(signedIn(), {
      '/api/sessions': { body: [lessonAt('next', start)] },
      '/api/live-sessions': { body: [{ sessionId: 'next', status: live }] },
    });
    const { page } = s;
    await page.locator('#next-relative').waitFor();
    expect(await page.locator('#next-title').textContent()).toBe('Lekcja');
    expect(await page.locator('#next-relative').textContent()).toBe(relative);
    expect(await page.locator('#room-hint').count()).toBe(hint === null ? 0 : 1);
    if (hint !== null) expect(await page.locator('#room-hint').textContent()).toBe(hint);
  });

  it('signed in: the lessons reload every 20 s and when the window gains focus', async () => {
    const s = await open(signedIn(), BACKEND);
    const { page } = s;
    await page.locator('#progress-text').waitFor();
    const reads = () => s.invocationsOf('api_get').filter((call) => String((call.args as { path: string }).path).startsWith('/api/sessions')).length;
    const first = reads();
    await page.clock.runFor(20_000);
    await expect.poll(reads).toBe(first + 1);
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(reads).toBe(first + 2);
  });

  it('signed in: the panel button opens the school panel through the app', async () => {
    const s = await open(signedIn(), BACKEND);
    await s.page.locator('#open-panel').click();
    await s.waitForInvocation('open_in_browser');
    expect(urlsOpened(s)).toEqual([{ url: 'https://szkola.zelbra.app/app/dashboard' }]);
  });

  it('a failing live-sessions read leaves the lesson cards without a room hint', async () => {
    const s = await open(signedIn(), { ...BACKEND, '/api/live-sessions': { error: 'HTTP 502' } });
    const { page } = s;
    await page.locator('#progress-text').waitFor();
    expect(await page.locator('#next-title').textContent()).toBe('Ułamki zwykłe');
    expect(await page.locator('#room-hint').count()).toBe(0);
    expect(await page.locator('#lessons-error').count()).toBe(0);
  });

  it('a failing lessons read shows the error and opens the panel instead', async () => {
    const s = await open(signedIn({ get_current_user: { value: { ...USER, subdomain: null } } }), {
      ...BACKEND,
      '/api/sessions': { error: 'brak tokenu: sesja wygasła' },
    });
    const { page } = s;
    await page.locator('#lessons-error').waitFor();
    expect(await page.locator('#lessons-error').textContent()).toBe(
      'Nie udało się pobrać lekcji: brak tokenu: sesja wygasła (/api/sessions)',
    );
    await page.getByRole('button', { name: 'Otwórz panel w przeglądarce' }).click();
    await s.waitForInvocation('open_in_browser');
    expect(urlsOpened(s)).toEqual([{ url: 'https://app.zelbra.app/app/dashboard' }]);
  });

  it('auth:reauth_required returns from the settings to the signed-out home', async () => {
    const s = await open(signedIn({ get_app_info: { value: null }, get_device_info: { hold: true } }), BACKEND);
    const { page } = s;
    await page.locator('#next-title').waitFor();
    await page.locator('#about').click();
    await page.getByRole('heading', { name: 'Ustawienia' }).waitFor();
    await s.emit('auth:reauth_required', 'token_rejected');
    await page.getByText('Zaloguj się, aby zobaczyć swoje lekcje').waitFor();
    expect(await page.locator('#settings').count()).toBe(0);
    expect(await page.locator('#top-sign-in').textContent()).toBe('Zaloguj');
  });

  it('the update bar: shown by the event, install failure offers a retry, × hides it', async () => {
    const s = await open({ get_current_user: { value: null }, install_update: { hold: true } });
    const { page } = s;
    await page.locator('#sign-in-card').waitFor();
    await s.emit('update:available', '0.1.19');
    await page.locator('#update-bar').waitFor();
    expect(await page.locator('#update-text').textContent()).toBe('Jest nowa wersja zelbra (0.1.19)');
    await page.locator('#update-install').click();
    const call = await s.waitForInvocation('install_update');
    expect(await page.locator('#update-install').textContent()).toBe('Aktualizuję…');
    expect(await page.locator('#update-install').isDisabled()).toBe(true);
    await s.settle(call.id, { error: 'Trwa lekcja - zaktualizuj po jej zakonczeniu' });
    await expect.poll(() => page.locator('#update-install').textContent()).toBe('Spróbuj ponownie');
    expect(await page.locator('#update-text').textContent()).toBe('Trwa lekcja - zaktualizuj po jej zakonczeniu');
    await s.screenshot('main-update-bar-error');

    await page.getByRole('button', { name: 'Ukryj' }).click();
    expect(await page.locator('#update-bar').isVisible()).toBe(false);
    await s.emit('update:available', '0.1.20');
    await page.locator('#update-bar').waitFor();
    expect(await page.locator('#update-text').textContent()).toBe('Jest nowa wersja zelbra (0.1.20)');
  });

  it('the update bar shows a release found before the page listened', async () => {
    const s = await open({ get_current_user: { value: null }, get_pending_update: { value: '0.1.19' } });
    await s.page.locator('#update-bar').waitFor();
    expect(await s.page.locator('#update-text').textContent()).toBe('Jest nowa wersja zelbra (0.1.19)');
    // Nothing pending, or an older app without the command: no bar, and the page works.
    for (const answer of [{ error: 'unknown command' }, { value: null }]) {
      // The last page opened is closed by afterEach.
      await session?.close();
      const quiet = await open({ get_current_user: { value: null }, get_pending_update: answer });
      await quiet.page.locator('#sign-in-card').waitFor();
      expect(await quiet.page.locator('#update-bar').isVisible()).toBe(false);
    }
  });

  it('settings: account, device, release notes from the manifest, session type and privacy link', async () => {
    const manifestUrl = new URL('latest.json', pagesUrl()).href;
    const s = await open(
      signedIn({
        get_app_info: {
          value: {
            name: 'zelbra',
            version: '0.1.18',
            logPath: '/home/ola/.local/state/zelbra-desktop/main.log',
            updateManifestUrl: manifestUrl,
          },
        },
        get_device_info: {
          value: {
            deviceId: '0b9e2d5c-3f4a-4c1e-9d7b-2a6f8e1c5d30',
            deviceName: 'laptop-oli',
            platform: 'linux',
            appVersion: '0.1.18',
            displayServer: 'wayland',
          },
        },
        set_device_name: { value: null },
        check_for_update_now: { value: { available: null, current: '0.1.18' } },
        open_log_folder: { error: 'nie znam katalogu logów' },
      }),
      BACKEND,
    );
    const { page } = s;
    // The update manifest, answered on the page server's own origin.
    await s.context.route(manifestUrl, (route) =>
      route.fulfill({
        json: { version: '0.1.18', pub_date: '2025-12-01T09:00:00Z', notes: 'Stabilniejsze połączenie z lekcją.' },
      }),
    );
    await page.locator('#next-title').waitFor();
    await page.getByRole('button', { name: 'O aplikacji' }).click();
    await expect.poll(() => page.locator('#app-details').textContent()).toContain('1 grudnia 2025');
    const settings = await page.locator('#settings').innerText();
    for (const text of [
      'Ola Nowak',
      'ola@example.test',
      'szkola',
      '0b9e2d5c-3f4a-4c1e-9d7b-2a6f8e1c5d30',
      'linux',
      'Stabilniejsze połączenie z lekcją.',
      'Wayland',
      'main.log',
    ]) {
      expect(settings).toContain(text);
    }
    expect(await page.locator('#device-name').inputValue()).toBe('laptop-oli');
    expect(await page.locator('#privacy-link').getAttribute('href')).toBe('https://zelbra.app/polityka-prywatnosci');
    expect(await page.locator('#privacy-link').getAttribute('target')).toBe('_blank');

    await page.locator('#device-name').fill('Laptop Oli');
    await page.getByRole('button', { name: 'Zapisz nazwę' }).click();
    expect((await s.waitForInvocation('set_device_name')).args).toEqual({ name: 'Laptop Oli' });
    await page.getByRole('button', { name: 'Sprawdź aktualizacje' }).click();
    await expect.poll(() => page.locator('#check-message').textContent()).toBe('Masz najnowszą wersję (0.1.18).');
    await page.getByRole('button', { name: 'Otwórz katalog z logami' }).click();
    await expect
      .poll(() => page.locator('#settings-error').textContent())
      .toBe('Nie udało się otworzyć katalogu logów: nie znam katalogu logów');
    // The whole view, not only what fits in the window.
    await page.screenshot({ path: join(artifactsDir(), 'main-settings.png'), fullPage: true });

    await page.getByRole('button', { name: 'Wyloguj się' }).click();
    await page.locator('#sign-in-card').waitFor();
    expect(s.invocationsOf('logout')).toHaveLength(1);
  });

  it.each(['light', 'dark'] as const)(
    'names the progress bar and keeps "Wyloguj się" readable (%s)',
    async (scheme) => {
      const s = await open(signedIn({ get_app_info: { value: null }, get_device_info: { value: null } }), BACKEND);
      const { page } = s;
      await page.emulateMedia({ colorScheme: scheme });
      await page.locator('#progress-text').waitFor();
      expect(await page.getByRole('progressbar', { name: 'Twój postęp' }).getAttribute('aria-valuenow')).toBe('33');

      await page.getByRole('button', { name: 'O aplikacji' }).click();
      const signOut = page.getByRole('button', { name: 'Wyloguj się' });
      const [text, background] = await signOut.evaluate((el) => {
        const style = getComputedStyle(el);
        return [style.color, style.backgroundColor];
      });
      expect(contrast(text, background)).toBeGreaterThanOrEqual(4.5);
    },
  );
});

// WCAG contrast ratio of two opaque "rgb(r, g, b)" colours.
function contrast(a: string, b: string): number {
  const luminance = (colour: string) => {
    const [r, g, bl] = (colour.match(/\d+(\.\d+)?/g) ?? []).slice(0, 3).map((part) => {
      const c = Number(part) / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}
