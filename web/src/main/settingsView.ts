import { errorText, invoke } from '../bridge';
import { button, details, h } from './dom';
import { releaseDate } from './time';
import { displayName, isObject, type AppInfo, type AuthUser, type DeviceInfo, type UpdateCheckResult } from './types';

export interface ReleaseInfo {
  pubDate: string | null;
  notes: string | null;
}

export interface SettingsOptions {
  privacyPolicyUrl: string;
  user: AuthUser | null;
  busy: boolean;
  onBack: () => void;
  onSignOut: () => void;
  fetchRelease: (manifestUrl: string) => Promise<ReleaseInfo | null>;
}

// Release date and notes come from the same manifest the updater reads. The
// window works without them, so every failure just means "unknown".
export async function fetchRelease(manifestUrl: string): Promise<ReleaseInfo | null> {
  try {
    const response = await fetch(manifestUrl, { credentials: 'omit', cache: 'no-store' });
    if (!response.ok) return null;
    const manifest: unknown = await response.json();
    if (!isObject(manifest)) return null;
    return {
      pubDate: typeof manifest.pub_date === 'string' ? manifest.pub_date : null,
      notes: typeof manifest.notes === 'string' ? manifest.notes : null,
    };
  } catch {
    return null;
  }
}

function section(id: string, title: string, ...children: Node[]): HTMLElement {
  return h('section', { id, className: 'card' }, h('h2', { className: 'card-label', text: title }), ...children);
}

// The settings view ("O aplikacji"): account, device, version and updates,
// system permissions and privacy.
export class SettingsView {
  readonly element = h('main', { id: 'settings', className: 'page' });

  private appInfo: AppInfo | null = null;
  private release: ReleaseInfo | null = null;
  private device: DeviceInfo | null = null;
  private error: string | null = null;
  private checkMessage: string | null = null;
  private saving = false;
  private checking = false;
  private disposed = false;

  private readonly nameInput = h('input', { id: 'device-name', className: 'input' });
  private readonly accountSection = h('div');
  private readonly deviceList = h('div');
  private readonly infoList = h('div');
  private readonly systemSection = h('div');
  private readonly saveButton = button('Zapisz nazwę', { id: 'save-device-name' });
  private readonly checkButton = button('Sprawdź aktualizacje', { id: 'check-updates' });
  private readonly checkText = h('p', { id: 'check-message', className: 'hint', attrs: { role: 'status' } });
  private readonly errorText = h('p', { id: 'settings-error', className: 'error', attrs: { role: 'alert' } });
  private readonly signOut = button('Wyloguj się', { id: 'settings-sign-out', kind: 'danger' });
  private readonly launchAtLogin = h('input', { id: 'launch-at-login' });
  private readonly startupSection = section(
    'settings-startup',
    'Uruchamianie',
    h('label', { className: 'check-row' }, this.launchAtLogin, ' Uruchamiaj przy logowaniu'),
    h('p', {
      className: 'hint',
      text: 'zelbra uruchomi się w tle po zalogowaniu do komputera, żeby nauczyciel mógł poprosić o pomoc podczas lekcji. Okno otworzysz ikoną w zasobniku albo z menu aplikacji.',
    }),
  );

  constructor(private readonly options: SettingsOptions) {
    this.nameInput.type = 'text';
    this.nameInput.placeholder = 'np. MacBook Pro Ani';
    this.nameInput.setAttribute('aria-label', 'Nazwa urządzenia');
    this.saveButton.addEventListener('click', () => void this.saveName());
    this.checkButton.addEventListener('click', () => void this.checkForUpdate());
    this.signOut.addEventListener('click', () => options.onSignOut());
    this.launchAtLogin.type = 'checkbox';
    this.launchAtLogin.addEventListener('change', () => void this.setLaunchAtLogin(this.launchAtLogin.checked));
    this.startupSection.hidden = true;
    this.build();
    this.render();
    void this.loadAppInfo();
    void this.loadDeviceInfo();
    void this.loadLaunchAtLogin();
  }

  dispose(): void {
    this.disposed = true;
  }

  setBusy(busy: boolean): void {
    this.options.busy = busy;
    this.signOut.disabled = busy;
  }

  private async loadAppInfo(): Promise<void> {
    try {
      const info = await invoke<AppInfo>('get_app_info');
      if (this.disposed) return;
      this.appInfo = isObject(info) ? info : null;
      this.render();
      if (this.appInfo && typeof this.appInfo.updateManifestUrl === 'string' && this.appInfo.updateManifestUrl !== '') {
        const release = await this.options.fetchRelease(this.appInfo.updateManifestUrl);
        if (this.disposed) return;
        this.release = release;
        this.render();
      }
    } catch (reason) {
      console.warn('nie udało się odczytać informacji o aplikacji', errorText(reason));
    }
  }

  private async loadDeviceInfo(): Promise<void> {
    try {
      const device = await invoke<DeviceInfo>('get_device_info');
      if (this.disposed) return;
      if (!isObject(device)) throw 'nieprawidłowa odpowiedź aplikacji';
      this.device = device;
      this.nameInput.value = typeof device.deviceName === 'string' ? device.deviceName : '';
    } catch (reason) {
      if (this.disposed) return;
      this.error = errorText(reason);
    }
    this.render();
  }

  // Hidden where the system cannot start the app at login.
  private async loadLaunchAtLogin(): Promise<void> {
    try {
      const state = await invoke<{ available?: unknown; enabled?: unknown }>('get_launch_at_login');
      if (this.disposed || !isObject(state)) return;
      this.launchAtLogin.checked = state.enabled === true;
      this.startupSection.hidden = state.available !== true;
    } catch (reason) {
      // The card stays hidden: a setting that cannot be read cannot be offered.
      console.warn('nie udało się odczytać ustawienia uruchamiania', errorText(reason));
    }
  }

  private async setLaunchAtLogin(enabled: boolean): Promise<void> {
    this.launchAtLogin.disabled = true;
    try {
      await invoke<null>('set_launch_at_login', { enabled });
    } catch (reason) {
      // Shows what really holds.
      this.launchAtLogin.checked = !enabled;
      this.error = errorText(reason);
    }
    this.launchAtLogin.disabled = false;
    if (!this.disposed) this.render();
  }

  private async saveName(): Promise<void> {
    this.saving = true;
    this.render();
    try {
      await invoke<null>('set_device_name', { name: this.nameInput.value });
    } catch (reason) {
      this.error = errorText(reason);
    }
    this.saving = false;
    if (!this.disposed) this.render();
  }

  private async checkForUpdate(): Promise<void> {
    this.checking = true;
    this.render();
    try {
      const result = await invoke<UpdateCheckResult>('check_for_update_now');
      this.checkMessage =
        isObject(result) && typeof result.available === 'string'
          ? `Dostępna wersja ${result.available} — pasek u góry pozwoli ją zainstalować.`
          : `Masz najnowszą wersję (${isObject(result) ? String(result.current ?? '') : ''}).`;
    } catch (reason) {
      this.checkMessage = `Nie udało się sprawdzić: ${errorText(reason)}`;
    }
    this.checking = false;
    if (!this.disposed) this.render();
  }

  private async openLogFolder(): Promise<void> {
    try {
      await invoke<null>('open_log_folder');
    } catch (reason) {
      this.error = `Nie udało się otworzyć katalogu logów: ${errorText(reason)}`;
      if (!this.disposed) this.render();
    }
  }

  // The parts that never change are built once, so typing in the name field
  // is not disturbed when answers arrive.
  private build(): void {
    const { user } = this.options;
    const header = h(
      'div',
      { className: 'view-header' },
      button('← Wróć', { id: 'settings-back', kind: 'ghost', onClick: () => this.options.onBack() }),
      h('h1', { text: 'Ustawienia' }),
    );
    const nameLabel = h('label', { className: 'field-label', text: 'Nazwa urządzenia', attrs: { for: 'device-name' } });
    const codeName = h('code', { text: 'main.log' });
    const logHint = h(
      'p',
      { className: 'hint' },
      'Coś nie działa? Otwórz katalog z logami i dołącz plik',
      ' ',
      codeName,
      ' do zgłoszenia — zapisujemy tam przebieg połączenia, a nie treść lekcji.',
    );
    const privacyLink = h('a', { id: 'privacy-link', text: 'Polityka prywatności' });
    privacyLink.href = this.options.privacyPolicyUrl;
    privacyLink.target = '_blank';
    privacyLink.rel = 'noopener noreferrer';

    this.element.append(
      header,
      section('settings-account', 'Konto', this.accountSection),
      section(
        'settings-device',
        'Urządzenie',
        nameLabel,
        h('div', { className: 'field-row' }, this.nameInput, this.saveButton),
        this.deviceList,
      ),
      this.startupSection,
      section(
        'settings-info',
        'Informacje',
        this.infoList,
        logHint,
        h(
          'div',
          { className: 'actions' },
          this.checkButton,
          button('Otwórz katalog z logami', { id: 'open-log-folder', onClick: () => void this.openLogFolder() }),
        ),
        this.checkText,
      ),
      this.systemSection,
      section(
        'settings-privacy',
        'Prywatność',
        h('p', {
          text: 'zelbra Desktop publikuje ekran tylko podczas aktywnej lekcji i tylko po Twojej zgodzie. Treść wpisywana zdalnie nigdy nie jest zapisywana w logach.',
        }),
        privacyLink,
      ),
      this.errorText,
    );
    if (user) this.element.append(this.signOut);
    this.accountSection.append(
      user
        ? details(
            [
              ['Imię i nazwisko', displayName(user)],
              ['Email', user.email],
              ...(user.subdomain ? ([['Organizacja', user.subdomain]] as Array<[string, string]>) : []),
            ],
            'account-details',
          )
        : h('p', { className: 'muted', text: 'Nie jesteś zalogowany. Użyj przycisku „Zaloguj” w górnej belce.' }),
    );
  }

  private render(): void {
    const device = this.device;
    this.deviceList.replaceChildren(
      details(
        [
          ['Identyfikator', device?.deviceId, 'mono'],
          ['System', device?.platform],
          ['Wersja aplikacji', device?.appVersion],
        ],
        'device-details',
      ),
    );
    this.saveButton.textContent = this.saving ? 'Zapisuję…' : 'Zapisz nazwę';
    this.saveButton.disabled = this.saving;

    const info = this.appInfo;
    this.infoList.replaceChildren(
      details(
        [
          ['Aplikacja', info?.name || 'zelbra Desktop'],
          ['Wersja', info?.version],
          ['Data wydania', releaseDate(this.release?.pubDate)],
          ['Co nowego', this.release?.notes],
        ],
        'app-details',
      ),
    );
    this.checkButton.textContent = this.checking ? 'Sprawdzam…' : 'Sprawdź aktualizacje';
    this.checkButton.disabled = this.checking;
    this.checkText.textContent = this.checkMessage ?? '';
    this.checkText.hidden = this.checkMessage === null;

    this.systemSection.replaceChildren(...this.systemCards());

    this.errorText.textContent = this.error ?? '';
    this.errorText.hidden = this.error === null;
    this.signOut.disabled = this.options.busy;
  }

  private systemCards(): HTMLElement[] {
    const device = this.device;
    if (device?.platform === 'macos') {
      return [
        section(
          'settings-permissions',
          'Uprawnienia systemowe',
          h(
            'p',
            {},
            'Obie zgody nadajesz w ',
            h('em', { text: 'Ustawienia systemowe → Prywatność i ochrona' }),
            '. System poprosi o nie sam przy pierwszej lekcji.',
          ),
          details([
            ['Nagrywanie ekranu', 'Bez tego nauczyciel zobaczy czarny obraz.'],
            ['Dostępność', 'Bez tego zdalne klikanie i pisanie nie zadziała.'],
          ]),
          h('p', {
            className: 'hint',
            text: 'Dostępność działa od razu po włączeniu. Nagrywanie ekranu wymaga ponownego uruchomienia zelbra — macOS wczytuje tę zgodę tylko przy starcie procesu.',
          }),
        ),
      ];
    }
    // Linux has no permissions to grant; what matters is the kind of session.
    if (device?.displayServer === 'x11') {
      return [
        section(
          'settings-permissions',
          'Sesja graficzna',
          details([['Sesja', 'X11']]),
          h('p', { className: 'hint', text: 'Udostępnianie ekranu i zdalne sterowanie działają bez dodatkowych zgód.' }),
        ),
      ];
    }
    if (device?.displayServer === 'wayland') {
      return [
        section(
          'settings-permissions',
          'Sesja graficzna',
          details([['Sesja', 'Wayland']]),
          h('p', {
            className: 'hint',
            text: 'Ekran i zdalne sterowanie idą przez portal pulpitu: po Twojej zgodzie pulpit zapyta jeszcze w swoim oknie, który ekran udostępnić, i czy pozwolić na zdalną interakcję. Pulpity bez takiego portalu (niektóre poza GNOME) nie pozwalają na to — wtedy zaloguj się do systemu w sesji X11.',
          }),
        ),
      ];
    }
    return [];
  }
}
