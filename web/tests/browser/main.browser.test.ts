import { rmSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { buildPages, launchBrowser, openPage, servePages, type Browser, type Commands, type PageServer } from './harness';

const MIN = 60_000;
// 11:00 in Warsaw, where the browser runs.
const NOW = Date.parse('2026-12-15T10:00:00Z');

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

const json = (value: unknown) => ({ result: JSON.stringify(value) });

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

function signedIn(routes: Record<string, unknown> = {}, extra: Commands = {}): Commands {
  return {
    get_current_user: { result: USER },
    api_get: {
      byPath: {
        '/api/sessions': json(LESSONS),
        '/api/live-sessions': json([{ sessionId: 'next', status: 'ACTIVE' }]),
        '/api/topic-coverage/tree': json(COVERAGE),
        ...(routes as Record<string, never>),
      },
    },
    open_in_browser: { result: null },
    logout: { result: null },
    ...extra,
  };
}

let outDir: string;
let server: PageServer;
let browser: Browser;

beforeAll(async () => {
  outDir = await buildPages();
  server = await servePages(outDir);
  server.route('/latest.json', (_req, res) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ version: '0.1.18', pub_date: '2026-12-01T09:00:00Z', notes: 'Stabilniejsze połączenie z lekcją.' }));
  });
  browser = await launchBrowser();
});

afterAll(async () => {
  await browser?.close();
  await server?.close();
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

describe('main window in Chromium', () => {
  it('signed out: the sign-in prompt and the top-bar button', async () => {
    const fake = await openPage(browser, server, { get_current_user: { result: null } }, { now: NOW });
    const { page } = fake;
    await page.getByText('Zaloguj się, aby zobaczyć swoje lekcje').waitFor();
    expect(await page.title()).toBe('zelbra Desktop');
    expect(await page.locator('html').getAttribute('lang')).toBe('pl');
    expect(await page.locator('#top-sign-in').textContent()).toBe('Zaloguj');
    expect(await page.locator('#about').getAttribute('aria-label')).toBe('O aplikacji');
    expect(await page.locator('#update-bar').isVisible()).toBe(false);
    expect(await fake.calls('get_current_user')).toHaveLength(1);
    await fake.screenshot('main-home-signed-out.png');
    await page.close();
  });

  it('signed out: a failed sign-in shows its error under the prompt', async () => {
    const fake = await openPage(
      browser,
      server,
      { get_current_user: { result: null }, start_pkce_login: { pending: true } },
      { now: NOW },
    );
    const { page } = fake;
    await page.locator('#top-sign-in').click();
    await expect.poll(() => page.locator('#top-sign-in').textContent()).toBe('Loguję…');
    expect(await page.locator('#top-sign-in').isDisabled()).toBe(true);
    await fake.settle('start_pkce_login', { error: 'przekroczono czas logowania' });
    await page.locator('#login-error').waitFor();
    expect(await page.locator('#login-error').textContent()).toBe('Logowanie nieudane: przekroczono czas logowania');
    expect(await page.locator('#top-sign-in').isEnabled()).toBe(true);
    await page.close();
  });

  it('signed in: next and last lesson, room hint, relative time and progress', async () => {
    const fake = await openPage(browser, server, signedIn(), { now: NOW });
    const { page } = fake;
    await page.locator('#progress-text').waitFor();
    expect(await page.locator('#top-user').textContent()).toBe('Ola Nowak');
    expect(await page.locator('#top-user').getAttribute('title')).toBe('ola@example.test');
    expect(await page.locator('#next-title').textContent()).toBe('Ułamki zwykłe');
    expect(await page.locator('#next-when').textContent()).toBe('wtorek, 15 grudnia, 11:03 · za 3 min');
    expect(await page.locator('#room-hint').textContent()).toBe('Pokój jest otwarty — dołącz przyciskiem na dole.');
    expect(await page.locator('#last-when').textContent()).toBe('niedziela, 13 grudnia, 12:00');
    expect(await page.locator('#progress-text').textContent()).toBe('1 z 3 tematów · 33%');
    const paths = (await fake.calls('api_get')).map((call) => call.args.path);
    expect(paths).toContain('/api/topic-coverage/tree?subjectType=STUDENT&subjectId=u-1&courseId=c-1');
    expect(paths).toContain(
      '/api/sessions?from=2026-11-15T10%3A00%3A00.000Z&to=2027-02-12T10%3A00%3A00.000Z',
    );
    await fake.screenshot('main-home-signed-in.png');
    await page.close();
  });

  it.each([
    { name: 'ten minutes ahead', start: 10 * MIN, live: 'ACTIVE', relative: 'za 10 min', hint: 'Nauczyciel otworzył pokój.' },
    { name: 'started two minutes ago', start: -2 * MIN, live: 'ACTIVE', relative: 'trwa teraz', hint: 'Pokój jest otwarty — dołącz przyciskiem na dole.' },
    { name: 'ninety minutes ahead, room ended', start: 90 * MIN, live: 'ENDED', relative: 'za 2 h', hint: null },
  ])('signed in: lesson $name', async ({ start, live, relative, hint }) => {
    const fake = await openPage(
      browser,
      server,
      signedIn({
        '/api/sessions': json([lessonAt('next', start)]),
        '/api/live-sessions': json([{ sessionId: 'next', status: live }]),
      }),
      { now: NOW },
    );
    const { page } = fake;
    await page.locator('#next-relative').waitFor();
    expect(await page.locator('#next-title').textContent()).toBe('Lekcja');
    expect(await page.locator('#next-relative').textContent()).toBe(relative);
    expect(await page.locator('#room-hint').count()).toBe(hint === null ? 0 : 1);
    if (hint !== null) expect(await page.locator('#room-hint').textContent()).toBe(hint);
    await page.close();
  });

  it('signed in: the panel button opens the school panel through the app', async () => {
    const fake = await openPage(browser, server, signedIn(), { now: NOW });
    await fake.page.locator('#open-panel').click();
    await expect
      .poll(async () => (await fake.calls('open_in_browser')).map((call) => call.args))
      .toEqual([{ url: 'https://szkola.zelbra.app/app/dashboard' }]);
    await fake.page.close();
  });

  it('a failing live-sessions read leaves the lesson cards without a room hint', async () => {
    const fake = await openPage(browser, server, signedIn({ '/api/live-sessions': { error: 'HTTP 502' } }), { now: NOW });
    const { page } = fake;
    await page.locator('#progress-text').waitFor();
    expect(await page.locator('#next-title').textContent()).toBe('Ułamki zwykłe');
    expect(await page.locator('#room-hint').count()).toBe(0);
    expect(await page.locator('#lessons-error').count()).toBe(0);
    await page.close();
  });

  it('a failing lessons read shows the error and opens the panel instead', async () => {
    const fake = await openPage(
      browser,
      server,
      signedIn({ '/api/sessions': { error: 'brak tokenu: sesja wygasła' } }, { get_current_user: { result: { ...USER, subdomain: null } } }),
      { now: NOW },
    );
    const { page } = fake;
    await page.locator('#lessons-error').waitFor();
    expect(await page.locator('#lessons-error').textContent()).toBe(
      'Nie udało się pobrać lekcji: brak tokenu: sesja wygasła (/api/sessions)',
    );
    await page.getByRole('button', { name: 'Otwórz panel w przeglądarce' }).click();
    await expect
      .poll(async () => (await fake.calls('open_in_browser')).map((call) => call.args))
      .toEqual([{ url: 'https://app.zelbra.app/app/dashboard' }]);
    await page.close();
  });

  it('auth:reauth_required returns from the settings to the signed-out home', async () => {
    const fake = await openPage(
      browser,
      server,
      signedIn({}, { get_app_info: { result: null }, get_device_info: { pending: true } }),
      { now: NOW },
    );
    const { page } = fake;
    await page.locator('#next-title').waitFor();
    await page.locator('#about').click();
    await page.getByRole('heading', { name: 'Ustawienia' }).waitFor();
    await fake.emit('auth:reauth_required', 'token_rejected');
    await page.getByText('Zaloguj się, aby zobaczyć swoje lekcje').waitFor();
    expect(await page.locator('#settings').count()).toBe(0);
    expect(await page.locator('#top-sign-in').textContent()).toBe('Zaloguj');
    await page.close();
  });

  it('the update bar: shown by the event, install failure offers a retry, × hides it', async () => {
    const fake = await openPage(
      browser,
      server,
      { get_current_user: { result: null }, install_update: { pending: true } },
      { now: NOW },
    );
    const { page } = fake;
    await page.locator('#sign-in-card').waitFor();
    await fake.emit('update:available', '0.1.19');
    await page.locator('#update-bar').waitFor();
    expect(await page.locator('#update-text').textContent()).toBe('Jest nowa wersja zelbra (0.1.19)');
    await page.locator('#update-install').click();
    expect(await page.locator('#update-install').textContent()).toBe('Aktualizuję…');
    expect(await page.locator('#update-install').isDisabled()).toBe(true);
    await fake.settle('install_update', { error: 'Trwa lekcja - zaktualizuj po jej zakonczeniu' });
    await expect.poll(() => page.locator('#update-install').textContent()).toBe('Spróbuj ponownie');
    expect(await page.locator('#update-text').textContent()).toBe('Trwa lekcja - zaktualizuj po jej zakonczeniu');
    await fake.screenshot('main-update-bar-error.png');

    await page.getByRole('button', { name: 'Ukryj' }).click();
    expect(await page.locator('#update-bar').isVisible()).toBe(false);
    await fake.emit('update:available', '0.1.20');
    await page.locator('#update-bar').waitFor();
    expect(await page.locator('#update-text').textContent()).toBe('Jest nowa wersja zelbra (0.1.20)');
    await page.close();
  });

  it('settings: account, device, release notes from the manifest, session type and privacy link', async () => {
    const fake = await openPage(
      browser,
      server,
      signedIn(
        {},
        {
          get_app_info: {
            result: {
              name: 'zelbra',
              version: '0.1.18',
              logPath: '/home/ola/.local/state/zelbra-desktop/main.log',
              updateManifestUrl: `${server.url}/latest.json`,
            },
          },
          get_device_info: {
            result: {
              deviceId: '0b9e2d5c-3f4a-4c1e-9d7b-2a6f8e1c5d30',
              deviceName: 'laptop-oli',
              platform: 'linux',
              appVersion: '0.1.18',
              displayServer: 'wayland',
            },
          },
          set_device_name: { result: null },
          check_for_update_now: { result: { available: null, current: '0.1.18' } },
          open_log_folder: { error: 'nie znam katalogu logów' },
        },
      ),
      { now: NOW },
    );
    const { page } = fake;
    await page.locator('#next-title').waitFor();
    await page.getByRole('button', { name: 'O aplikacji' }).click();
    await expect.poll(() => page.locator('#app-details').textContent()).toContain('1 grudnia 2026');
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
    await expect.poll(async () => (await fake.calls('set_device_name')).map((c) => c.args)).toEqual([{ name: 'Laptop Oli' }]);
    await page.getByRole('button', { name: 'Sprawdź aktualizacje' }).click();
    await expect.poll(() => page.locator('#check-message').textContent()).toBe('Masz najnowszą wersję (0.1.18).');
    await page.getByRole('button', { name: 'Otwórz katalog z logami' }).click();
    await expect
      .poll(() => page.locator('#settings-error').textContent())
      .toBe('Nie udało się otworzyć katalogu logów: nie znam katalogu logów');
    await fake.screenshot('main-settings.png');

    await page.getByRole('button', { name: 'Wyloguj się' }).click();
    await page.locator('#sign-in-card').waitFor();
    expect(await fake.calls('logout')).toHaveLength(1);
    await page.close();
  });
});
