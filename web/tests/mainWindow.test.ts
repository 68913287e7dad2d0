// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { MainWindow, type MainWindowOptions } from '../src/main/app';
import { deferred, installFakeBridge, removeBridge, type CommandHandler, type FakeBridge } from './fakeBridge';

const MIN = 60_000;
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

const APP_INFO = {
  name: 'zelbra',
  version: '0.1.18',
  logPath: '/home/ola/.local/state/zelbra-desktop/main.log',
  updateManifestUrl: 'https://updates.example.test/latest.json',
};

const DEVICE = { deviceId: '0b9e2d5c-3f4a-4c1e-9d7b-2a6f8e1c5d30', deviceName: 'laptop-oli', platform: 'linux', appVersion: '0.1.18' };

function lessonAt(id: string, startOffsetMs: number, extra: Record<string, unknown> = {}) {
  return {
    id,
    status: 'SCHEDULED',
    startsAt: new Date(NOW + startOffsetMs).toISOString(),
    endsAt: new Date(NOW + startOffsetMs + 60 * MIN).toISOString(),
    ...extra,
  };
}

// api_get answered per endpoint; a value is sent as the JSON body, a function decides itself.
function backend(routes: Record<string, unknown>): CommandHandler {
  return (args) => {
    const path = String(args.path);
    const endpoint = path.split('?')[0];
    if (!(endpoint in routes)) return Promise.reject('HTTP 404');
    const route = routes[endpoint];
    return typeof route === 'function' ? route(path) : JSON.stringify(route);
  };
}

let root: HTMLElement;
let win: MainWindow | null = null;
let fake: FakeBridge;

beforeEach(() => {
  document.body.innerHTML = '';
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => {
  win?.dispose();
  win = null;
  removeBridge();
});

function mount(commands: Record<string, CommandHandler>, options: MainWindowOptions = {}): MainWindow {
  fake = installFakeBridge(commands);
  win = new MainWindow(root, {
    panelUrl: 'https://app.zelbra.app',
    privacyPolicyUrl: 'https://zelbra.app/polityka-prywatnosci',
    now: () => NOW,
    fetchRelease: async () => ({ pubDate: '2026-12-01T10:00:00Z', notes: 'Poprawki połączenia' }),
    ...options,
  });
  return win;
}

const $ = <T extends HTMLElement = HTMLElement>(selector: string) => root.querySelector<T>(selector);
const text = (selector: string) => $(selector)?.textContent ?? null;
const calls = (command: string) => fake.invoke.mock.calls.filter(([name]) => name === command);

describe('start and sign-in', () => {
  it('shows the loading view until the user is known, then the sign-in prompt', async () => {
    const user = deferred<unknown>();
    mount({ get_current_user: () => user.promise });
    expect(text('#loading')).toBe('Ładowanie…');
    expect(text('#top-sign-in')).toBe('Zaloguj');

    user.resolve(null);
    await win!.ready;
    expect($('#loading')).toBeNull();
    expect(text('#sign-in-card h1')).toBe('Zaloguj się, aby zobaczyć swoje lekcje');
    expect(text('#sign-in-card')).toContain('Użyj tego samego konta co w panelu zelbra.');
  });

  it('keeps the sign-in button inactive until the current user is known', async () => {
    const user = deferred<unknown>();
    mount({ get_current_user: () => user.promise, start_pkce_login: () => USER });
    expect($<HTMLButtonElement>('#top-sign-in')!.disabled).toBe(true);
    $<HTMLButtonElement>('#top-sign-in')!.click();
    expect(calls('start_pkce_login')).toHaveLength(0);

    user.resolve(null);
    await win!.ready;
    expect($<HTMLButtonElement>('#top-sign-in')!.disabled).toBe(false);
  });

  it('keeps a finished sign-in over a restore that fails late', async () => {
    const restore = deferred<unknown>();
    mount({
      get_current_user: () => restore.promise,
      start_pkce_login: () => USER,
      api_get: backend({ '/api/sessions': [], '/api/live-sessions': [] }),
    });
    await vi.waitFor(() => expect(calls('get_current_user')).toHaveLength(1));
    // The session ran out while the page was loading; the student signs in at once.
    fake.emit('auth:reauth_required', 'session_expired');
    $<HTMLButtonElement>('#top-sign-in')!.click();
    await vi.waitFor(() => expect(text('#top-user')).toBe('Ola Nowak'));

    restore.reject('token wygasł');
    await win!.ready;
    expect(text('#top-user')).toBe('Ola Nowak');
    expect(win!.user).toEqual(USER);
  });

  it('treats a failing get_current_user as signed out', async () => {
    await mount({ get_current_user: () => Promise.reject('błąd') }).ready;
    expect($('#sign-in-card')).not.toBeNull();
  });

  it('signs in: busy button, error text on failure, the user on success', async () => {
    const attempts = [deferred<unknown>(), deferred<unknown>()];
    let attempt = 0;
    await mount({
      get_current_user: () => null,
      start_pkce_login: () => attempts[attempt++].promise,
      api_get: backend({ '/api/sessions': [], '/api/live-sessions': [] }),
    }).ready;

    $<HTMLButtonElement>('#top-sign-in')!.click();
    expect(text('#top-sign-in')).toBe('Loguję…');
    expect($<HTMLButtonElement>('#top-sign-in')!.disabled).toBe(true);

    attempts[0].reject('logowanie przerwane');
    await vi.waitFor(() => expect(text('#login-error')).toBe('Logowanie nieudane: logowanie przerwane'));
    expect($<HTMLButtonElement>('#top-sign-in')!.disabled).toBe(false);

    $<HTMLButtonElement>('#top-sign-in')!.click();
    expect($('#login-error')).toBeNull();
    attempts[1].resolve({ ...USER, name: '' });
    await vi.waitFor(() => expect(text('#top-user')).toBe('ola'));
    expect($('#top-user')!.title).toBe('ola@example.test');
    expect(text('#top-sign-out')).toBe('Wyloguj');
    await vi.waitFor(() => expect(text('#next-title')).toBe('Brak zaplanowanych lekcji'));
  });

  it('signs out even when logout fails, and says so only on the console', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount({
      get_current_user: () => USER,
      logout: () => Promise.reject('serwer nie odpowiada'),
      api_get: backend({ '/api/sessions': [], '/api/live-sessions': [] }),
    }).ready;
    expect(text('#top-user')).toBe('Ola Nowak');

    $<HTMLButtonElement>('#top-sign-out')!.click();
    await vi.waitFor(() => expect($('#sign-in-card')).not.toBeNull());
    expect(error).toHaveBeenCalledWith('wylogowanie nieudane', 'serwer nie odpowiada');
    expect(calls('logout')).toHaveLength(1);
  });
});

describe('home view, signed in', () => {
  it.each([
    {
      name: 'room open three minutes before the start',
      start: 3 * MIN,
      live: [{ sessionId: 'n', status: 'ACTIVE' }],
      relative: 'za 3 min',
      hint: 'Pokój jest otwarty — dołącz przyciskiem na dole.',
    },
    {
      name: 'room announced ten minutes before the start',
      start: 10 * MIN,
      live: [{ sessionId: 'n', status: 'ACTIVE' }],
      relative: 'za 10 min',
      hint: 'Nauczyciel otworzył pokój.',
    },
    { name: 'an ended room shows no hint', start: 3 * MIN, live: [{ sessionId: 'n', status: 'ENDED' }], relative: 'za 3 min', hint: null },
    { name: 'a lesson under way', start: -2 * MIN, live: [], relative: 'trwa teraz', hint: null },
    { name: 'ninety minutes ahead', start: 90 * MIN, live: [], relative: 'za 2 h', hint: null },
  ])('next lesson: $name', async ({ start, live, relative, hint }) => {
    await mount({
      get_current_user: () => USER,
      api_get: backend({ '/api/sessions': [lessonAt('n', start, { topic: 'Ułamki' })], '/api/live-sessions': live }),
    }).ready;
    await vi.waitFor(() => expect(text('#next-title')).toBe('Ułamki'));
    expect(text('#next-relative')).toBe(relative);
    expect(text('#room-hint')).toBe(hint);
  });

  it('shows last lesson, progress and the panel button', async () => {
    await mount({
      get_current_user: () => USER,
      api_get: backend({
        '/api/sessions': [lessonAt('old', -3 * 24 * 60 * MIN, { courseId: 'c-1' }), lessonAt('x', 60 * MIN, { status: 'CANCELLED' })],
        '/api/live-sessions': [],
        '/api/topic-coverage/tree': { nodes: [{ title: 'A', state: 'DONE' }, { title: 'B', state: 'PLANNED' }, { title: 'C', state: 'DONE', archived: true }] },
      }),
      open_in_browser: () => null,
    }).ready;
    await vi.waitFor(() => expect(text('#progress-text')).toBe('1 z 2 tematów · 50%'));
    expect(text('#next-title')).toBe('Brak zaplanowanych lekcji');
    expect(text('#last-lesson')).toContain('Podsumowanie i materiały znajdziesz w panelu.');
    expect(calls('api_get').map(([, args]) => (args as { path: string }).path)).toContain(
      '/api/topic-coverage/tree?subjectType=STUDENT&subjectId=u-1&courseId=c-1',
    );

    $<HTMLButtonElement>('#open-panel')!.click();
    expect(fake.invoke).toHaveBeenCalledWith('open_in_browser', { url: 'https://szkola.zelbra.app/app/dashboard' });
  });

  it('keeps the lesson cards without room hints when the live sessions fail', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {});
    await mount({
      get_current_user: () => USER,
      api_get: backend({ '/api/sessions': [lessonAt('n', 3 * MIN)], '/api/live-sessions': () => Promise.reject('HTTP 500') }),
    }).ready;
    await vi.waitFor(() => expect(text('#next-title')).toBe('Lekcja'));
    expect($('#room-hint')).toBeNull();
    expect(warn).toHaveBeenCalledWith('nie udalo sie pobrac pokoi lekcji', 'HTTP 500 (/api/live-sessions)');
  });

  it('shows a failed lesson read with a way to the panel', async () => {
    await mount({
      get_current_user: () => ({ ...USER, subdomain: null }),
      api_get: backend({ '/api/sessions': () => Promise.reject('HTTP 503'), '/api/live-sessions': [] }),
      open_in_browser: () => null,
    }).ready;
    await vi.waitFor(() => expect(text('#lessons-error')).toBe('Nie udało się pobrać lekcji: HTTP 503 (/api/sessions)'));
    $<HTMLButtonElement>('#open-panel-fallback')!.click();
    expect(fake.invoke).toHaveBeenCalledWith('open_in_browser', { url: 'https://app.zelbra.app/app/dashboard' });
  });

  it('reloads on its timer and stops reloading once the view is left', async () => {
    await mount(
      {
        get_current_user: () => USER,
        api_get: backend({ '/api/sessions': [], '/api/live-sessions': [] }),
        get_app_info: () => APP_INFO,
        get_device_info: () => DEVICE,
      },
      { reloadMs: 20, clockMs: 10 },
    ).ready;
    const lessonReads = () => calls('api_get').filter(([, args]) => String((args as { path: string }).path).startsWith('/api/sessions')).length;
    await vi.waitFor(() => expect(lessonReads()).toBeGreaterThanOrEqual(3), { timeout: 5000 });

    $<HTMLButtonElement>('#about')!.click();
    const before = lessonReads();
    window.dispatchEvent(new Event('focus'));
    document.dispatchEvent(new Event('visibilitychange'));
    await new Promise((resolve) => setTimeout(resolve, 100));
    expect(lessonReads()).toBe(before);
  });

  it('moves its clock on the clock timer, so the relative start keeps up', async () => {
    let now = NOW;
    await mount(
      { get_current_user: () => USER, api_get: backend({ '/api/sessions': [lessonAt('n', 10 * MIN)], '/api/live-sessions': [] }) },
      { reloadMs: 3_600_000, clockMs: 10, now: () => now },
    ).ready;
    await vi.waitFor(() => expect(text('#next-relative')).toBe('za 10 min'));
    now = NOW + 8 * MIN;
    await vi.waitFor(() => expect(text('#next-relative')).toBe('za 2 min'));
    now = NOW + 11 * MIN;
    await vi.waitFor(() => expect(text('#next-relative')).toBe('trwa teraz'));
  });

  it('reloads on focus and visibility', async () => {
    await mount(
      { get_current_user: () => USER, api_get: backend({ '/api/sessions': [], '/api/live-sessions': [] }) },
      { reloadMs: 3_600_000 },
    ).ready;
    const lessonReads = () => calls('api_get').filter(([, args]) => String((args as { path: string }).path).startsWith('/api/sessions')).length;
    await vi.waitFor(() => expect(lessonReads()).toBe(1));
    window.dispatchEvent(new Event('focus'));
    expect(lessonReads()).toBe(2);
    document.dispatchEvent(new Event('visibilitychange'));
    expect(lessonReads()).toBe(3);
  });

  it('drops results that arrive after the view was left', async () => {
    const lessons = deferred<unknown>();
    await mount({
      get_current_user: () => USER,
      api_get: backend({ '/api/sessions': () => lessons.promise, '/api/live-sessions': [] }),
      get_app_info: () => APP_INFO,
      get_device_info: () => DEVICE,
    }).ready;
    expect(text('#lessons-loading')).toBe('Wczytuję Twoje lekcje…');

    $<HTMLButtonElement>('#about')!.click();
    expect($('#settings')).not.toBeNull();
    lessons.resolve(JSON.stringify([lessonAt('n', 3 * MIN)]));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect($('#next-lesson')).toBeNull();
    expect($('#settings')).not.toBeNull();
  });

  it('a slower, older load never overwrites a newer one', async () => {
    const first = deferred<unknown>();
    const answers = [() => first.promise, () => JSON.stringify([lessonAt('new', 60 * MIN, { topic: 'Nowa' })])];
    await mount(
      { get_current_user: () => USER, api_get: backend({ '/api/sessions': () => answers.shift()!(), '/api/live-sessions': [] }) },
      { reloadMs: 3_600_000 },
    ).ready;
    window.dispatchEvent(new Event('focus'));
    await vi.waitFor(() => expect(text('#next-title')).toBe('Nowa'));
    first.resolve(JSON.stringify([lessonAt('old', 60 * MIN, { topic: 'Stara' })]));
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(text('#next-title')).toBe('Nowa');
  });
});

describe('events', () => {
  it('auth:reauth_required returns to the signed-out home, also from settings', async () => {
    await mount({
      get_current_user: () => USER,
      api_get: backend({ '/api/sessions': [], '/api/live-sessions': [] }),
      get_app_info: () => APP_INFO,
      get_device_info: () => DEVICE,
    }).ready;
    $<HTMLButtonElement>('#about')!.click();
    expect(text('#settings h1')).toBe('Ustawienia');

    fake.emit('auth:reauth_required', 'session_expired');
    expect($('#settings')).toBeNull();
    expect($('#sign-in-card')).not.toBeNull();
    expect(text('#top-sign-in')).toBe('Zaloguj');
  });

  it('update bar: shown by the event, hidden by ×, install failure offers a retry', async () => {
    const install = [deferred<unknown>()];
    await mount({ get_current_user: () => null, install_update: () => install[0].promise }).ready;
    const bar = $('#update-bar')!;
    expect(bar.hidden).toBe(true);

    fake.emit('update:available', '0.1.19');
    expect(bar.hidden).toBe(false);
    expect(text('#update-text')).toBe('Jest nowa wersja zelbra (0.1.19)');
    expect($('#update-close')!.getAttribute('aria-label')).toBe('Ukryj');

    $<HTMLButtonElement>('#update-close')!.click();
    expect(bar.hidden).toBe(true);
    fake.emit('update:available', '0.1.20');
    expect(bar.hidden).toBe(false);
    expect(text('#update-text')).toBe('Jest nowa wersja zelbra (0.1.20)');

    $<HTMLButtonElement>('#update-install')!.click();
    expect(text('#update-install')).toBe('Aktualizuję…');
    expect($<HTMLButtonElement>('#update-install')!.disabled).toBe(true);
    install[0].reject('Trwa lekcja - zaktualizuj po jej zakonczeniu');
    await vi.waitFor(() => expect(text('#update-install')).toBe('Spróbuj ponownie'));
    expect(text('#update-text')).toBe('Trwa lekcja - zaktualizuj po jej zakonczeniu');
    expect($<HTMLButtonElement>('#update-install')!.disabled).toBe(false);
  });
});

describe('settings view', () => {
  async function openSettings(commands: Record<string, CommandHandler>, user: unknown = USER) {
    await mount({
      get_current_user: () => user,
      api_get: backend({ '/api/sessions': [], '/api/live-sessions': [] }),
      get_app_info: () => APP_INFO,
      get_device_info: () => DEVICE,
      get_launch_at_login: () => ({ available: true, enabled: true }),
      ...commands,
    }).ready;
    $<HTMLButtonElement>('#about')!.click();
  }

  const row = (listId: string, label: string) => {
    const terms = [...root.querySelectorAll(`#${listId} dt`)];
    return terms.find((dt) => dt.textContent === label)?.nextElementSibling?.textContent ?? null;
  };

  it('shows account, device and release details', async () => {
    await openSettings({});
    await vi.waitFor(() => expect(row('app-details', 'Data wydania')).toBe('1 grudnia 2026'));
    expect(row('account-details', 'Imię i nazwisko')).toBe('Ola Nowak');
    expect(row('account-details', 'Email')).toBe('ola@example.test');
    expect(row('account-details', 'Organizacja')).toBe('szkola');
    expect(row('app-details', 'Aplikacja')).toBe('zelbra');
    expect(row('app-details', 'Wersja')).toBe('0.1.18');
    expect(row('app-details', 'Co nowego')).toBe('Poprawki połączenia');
    expect(row('device-details', 'Identyfikator')).toBe(DEVICE.deviceId);
    expect(row('device-details', 'System')).toBe('linux');
    expect($<HTMLInputElement>('#device-name')!.value).toBe('laptop-oli');
    expect($<HTMLInputElement>('#device-name')!.placeholder).toBe('np. MacBook Pro Ani');
    expect($<HTMLAnchorElement>('#privacy-link')!.href).toBe('https://zelbra.app/polityka-prywatnosci');
    expect($<HTMLAnchorElement>('#privacy-link')!.target).toBe('_blank');
    expect($('#settings-permissions')).toBeNull();
  });

  it('shows dashes and the default name when nothing is known', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await openSettings(
      { get_app_info: () => Promise.reject('x'), get_device_info: () => Promise.reject('brak urządzenia') },
      null,
    );
    await vi.waitFor(() => expect(text('#settings-error')).toBe('brak urządzenia'));
    expect(row('app-details', 'Aplikacja')).toBe('zelbra Desktop');
    expect(row('app-details', 'Wersja')).toBe('—');
    expect(row('device-details', 'Identyfikator')).toBe('—');
    expect(text('#settings-account')).toContain('Nie jesteś zalogowany. Użyj przycisku „Zaloguj” w górnej belce.');
    expect($('#settings-sign-out')).toBeNull();
  });

  it.each([
    { name: 'macOS permissions', device: { ...DEVICE, platform: 'macos' }, title: 'Uprawnienia systemowe', contains: 'Ustawienia systemowe → Prywatność i ochrona' },
    { name: 'an X11 session', device: { ...DEVICE, displayServer: 'x11' }, title: 'Sesja graficzna', contains: 'X11' },
    { name: 'a Wayland session', device: { ...DEVICE, displayServer: 'wayland' }, title: 'Sesja graficzna', contains: 'portal pulpitu' },
  ])('system section for $name', async ({ device, title, contains }) => {
    await openSettings({ get_device_info: () => device });
    await vi.waitFor(() => expect(text('#settings-permissions h2')).toBe(title));
    expect(text('#settings-permissions')).toContain(contains);
  });

  it('saves the device name and reports failures', async () => {
    const save = deferred<unknown>();
    await openSettings({ set_device_name: () => save.promise });
    await vi.waitFor(() => expect($<HTMLInputElement>('#device-name')!.value).toBe('laptop-oli'));
    $<HTMLInputElement>('#device-name')!.value = 'Laptop Oli';
    $<HTMLButtonElement>('#save-device-name')!.click();
    expect(text('#save-device-name')).toBe('Zapisuję…');
    expect(fake.invoke).toHaveBeenCalledWith('set_device_name', { name: 'Laptop Oli' });
    save.reject('nie zapisano');
    await vi.waitFor(() => expect(text('#settings-error')).toBe('nie zapisano'));
    expect(text('#save-device-name')).toBe('Zapisz nazwę');
  });

  it.each([
    { answer: () => ({ available: '0.1.19', current: '0.1.18' }), message: 'Dostępna wersja 0.1.19 — pasek u góry pozwoli ją zainstalować.' },
    { answer: () => ({ available: null, current: '0.1.18' }), message: 'Masz najnowszą wersję (0.1.18).' },
    { answer: () => Promise.reject('sprawdzenie nieudane: timeout'), message: 'Nie udało się sprawdzić: sprawdzenie nieudane: timeout' },
  ])('update check: $message', async ({ answer, message }) => {
    await openSettings({ check_for_update_now: answer });
    $<HTMLButtonElement>('#check-updates')!.click();
    expect(text('#check-updates')).toBe('Sprawdzam…');
    await vi.waitFor(() => expect(text('#check-message')).toBe(message));
    expect(text('#check-updates')).toBe('Sprawdź aktualizacje');
  });

  it('turns the start at login off and on, and shows what holds when that fails', async () => {
    const answers: Array<() => unknown> = [() => null, () => Promise.reject('Nie udało się zmienić ustawienia: brak miejsca')];
    await openSettings({ set_launch_at_login: () => answers.shift()!() });
    const box = () => $<HTMLInputElement>('#launch-at-login')!;
    await vi.waitFor(() => expect($('#settings-startup')!.hidden).toBe(false));
    expect(text('#settings-startup')).toContain('Uruchamiaj przy logowaniu');
    expect(box().checked).toBe(true);
    box().click();
    expect(fake.invoke).toHaveBeenCalledWith('set_launch_at_login', { enabled: false });
    await vi.waitFor(() => expect(box().disabled).toBe(false));
    expect(box().checked).toBe(false);
    box().click();
    await vi.waitFor(() => expect(text('#settings-error')).toBe('Nie udało się zmienić ustawienia: brak miejsca'));
    expect(box().checked).toBe(false);
  });

  it.each([
    { name: 'the system has no start at login', answer: () => ({ available: false, enabled: false }) },
    { name: 'the setting cannot be read', answer: () => Promise.reject('brak dostępu') },
  ])('hides the start at login when $name', async ({ answer }) => {
    vi.spyOn(console, 'warn').mockImplementation(() => {});
    await openSettings({ get_launch_at_login: answer });
    await vi.waitFor(() => expect(fake.invoke).toHaveBeenCalledWith('get_launch_at_login', {}));
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect($('#settings-startup')!.hidden).toBe(true);
  });

  it('reports a log folder failure', async () => {
    await openSettings({ open_log_folder: () => Promise.reject('nie znam katalogu logów') });
    $<HTMLButtonElement>('#open-log-folder')!.click();
    await vi.waitFor(() => expect(text('#settings-error')).toBe('Nie udało się otworzyć katalogu logów: nie znam katalogu logów'));
  });

  it('signs out from the settings and returns home; the back button and the icon return too', async () => {
    await openSettings({ logout: () => null });
    $<HTMLButtonElement>('#settings-back')!.click();
    expect($('#next-lesson, #lessons-loading')).not.toBeNull();
    $<HTMLButtonElement>('#about')!.click();
    $<HTMLButtonElement>('#about')!.click();
    expect($('#settings')).toBeNull();
    $<HTMLButtonElement>('#about')!.click();
    $<HTMLButtonElement>('#settings-sign-out')!.click();
    await vi.waitFor(() => expect($('#sign-in-card')).not.toBeNull());
  });
});

describe('hostile values', () => {
  it('shows names and topics as text, never as markup', async () => {
    const hostile = '<img src=x onerror="alert(1)">';
    await mount({
      get_current_user: () => ({ ...USER, name: hostile }),
      api_get: backend({ '/api/sessions': [lessonAt('n', 3 * MIN, { topic: hostile })], '/api/live-sessions': [] }),
    }).ready;
    await vi.waitFor(() => expect(text('#next-title')).toBe(hostile));
    expect(text('#top-user')).toBe(hostile);
    expect(root.querySelector('img')).toBeNull();
  });
});
