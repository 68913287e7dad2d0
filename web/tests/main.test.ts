// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountMainPage } from '../src/main';
import { deferred, installFakeBridge, removeBridge } from './fakeBridge';

const APP_INFO = {
  name: 'zelbra',
  version: '0.1.18',
  logPath: '/home/ala/.local/share/zelbra/logs/main.log',
  updateManifestUrl: 'https://updates.example.test/latest.json',
};

let root: HTMLElement;

beforeEach(() => {
  document.body.innerHTML = '';
  root = document.createElement('div');
  document.body.append(root);
});

afterEach(() => removeBridge());

function text(selector: string): string | null | undefined {
  return root.querySelector(selector)?.textContent;
}

describe('main page', () => {
  it('shows the loading text until the app info arrives', async () => {
    const pending = deferred<unknown>();
    installFakeBridge({ get_app_info: () => pending.promise });

    const mounted = mountMainPage(root);
    expect(root.textContent).toContain('Ładowanie…');
    expect(root.querySelector('#app-name')).toBeNull();

    pending.resolve(APP_INFO);
    await mounted;
    expect(root.textContent).not.toContain('Ładowanie…');
    expect(text('#app-name')).toBe('zelbra');
  });

  it.each([
    { name: 'a log path', logPath: APP_INFO.logPath, shown: APP_INFO.logPath },
    { name: 'no log path', logPath: null, shown: 'brak' },
  ])('renders name, version and $name', async ({ logPath, shown }) => {
    const fake = installFakeBridge({ get_app_info: () => ({ ...APP_INFO, logPath }) });

    await mountMainPage(root);

    expect(fake.invoke).toHaveBeenCalledWith('get_app_info', {});
    expect(text('#app-name')).toBe('zelbra');
    expect(text('#app-version')).toBe('Wersja 0.1.18');
    expect(text('#log-path')).toBe(shown);
    expect(text('#open-log-folder')).toBe('Otwórz folder z logami');
  });

  it('shows values from the native side as text, never as markup', async () => {
    const hostile = '<img src=x onerror="alert(1)">';
    installFakeBridge({ get_app_info: () => ({ ...APP_INFO, name: hostile, logPath: `/tmp/${hostile}` }) });

    await mountMainPage(root);

    expect(text('#app-name')).toBe(hostile);
    expect(text('#log-path')).toBe(`/tmp/${hostile}`);
    expect(root.querySelector('img')).toBeNull();
  });

  it.each([
    {
      name: 'the command rejects',
      install: () => installFakeBridge({ get_app_info: () => Promise.reject('wewnętrzny błąd') }),
      message: 'Nie udało się odczytać informacji o aplikacji: wewnętrzny błąd',
    },
    {
      name: 'the page runs outside the app',
      install: () => undefined,
      message: 'Nie udało się odczytać informacji o aplikacji: brak połączenia z aplikacją',
    },
    {
      name: 'the answer is not an app info record',
      install: () => installFakeBridge({ get_app_info: () => ({ name: 'zelbra', version: 18 }) }),
      message: 'Nie udało się odczytać informacji o aplikacji: nieprawidłowa odpowiedź aplikacji',
    },
    {
      name: 'the answer is null',
      install: () => installFakeBridge({ get_app_info: () => null }),
      message: 'Nie udało się odczytać informacji o aplikacji: nieprawidłowa odpowiedź aplikacji',
    },
  ])('shows the error when $name', async ({ install, message }) => {
    install();

    await expect(mountMainPage(root)).resolves.toBeUndefined();

    expect(text('#app-error')).toBe(message);
    expect(root.querySelector('#app-error')?.getAttribute('role')).toBe('alert');
    expect(root.querySelector('#app-version')).toBeNull();
    expect(root.textContent).not.toContain('Ładowanie…');
  });
});

describe('open log folder button', () => {
  it('calls open_log_folder, shows its error text and clears it after a later success', async () => {
    const answers: Array<() => unknown> = [
      () => Promise.reject('nie znam katalogu logów'),
      () => null,
    ];
    const fake = installFakeBridge({
      get_app_info: () => APP_INFO,
      open_log_folder: () => answers.shift()?.(),
    });
    await mountMainPage(root);
    const button = root.querySelector<HTMLButtonElement>('#open-log-folder')!;
    const error = root.querySelector<HTMLElement>('#log-folder-error')!;
    expect(error.hidden).toBe(true);

    button.click();
    await vi.waitFor(() => expect(error.hidden).toBe(false));
    expect(error.textContent).toBe('nie znam katalogu logów');
    expect(fake.invoke).toHaveBeenCalledWith('open_log_folder', {});

    button.click();
    // The page also asks for the signed-in user, so only this command's calls are counted.
    await vi.waitFor(() =>
      expect(fake.invoke.mock.calls.filter(([command]) => command === 'open_log_folder')).toHaveLength(2),
    );
    await vi.waitFor(() => expect(button.disabled).toBe(false));
    expect(error.hidden).toBe(true);
    expect(error.textContent).toBe('');
  });

  it('is disabled while the folder is being opened', async () => {
    const pending = deferred<unknown>();
    const fake = installFakeBridge({ get_app_info: () => APP_INFO, open_log_folder: () => pending.promise });
    await mountMainPage(root);
    const button = root.querySelector<HTMLButtonElement>('#open-log-folder')!;

    button.click();
    expect(button.disabled).toBe(true);
    button.click();

    pending.resolve(null);
    await vi.waitFor(() => expect(button.disabled).toBe(false));
    expect(fake.invoke.mock.calls.filter(([command]) => command === 'open_log_folder')).toHaveLength(1);
  });
});

describe('page entry', () => {
  it('mounts itself into #root when loaded', async () => {
    installFakeBridge({ get_app_info: () => APP_INFO });
    document.body.innerHTML = '<div id="root"></div>';
    vi.resetModules();

    await import('../src/main');

    await vi.waitFor(() => expect(document.querySelector('#app-version')?.textContent).toBe('Wersja 0.1.18'));
    expect(document.querySelector('#app-name')?.textContent).toBe('zelbra');
  });
});
