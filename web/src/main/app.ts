import { errorText, invoke, listen } from '../bridge';
import { PANEL_URL, PRIVACY_POLICY_URL } from '../settings';
import { button, h } from './dom';
import { HomeView } from './home';
import { fetchRelease, SettingsView, type ReleaseInfo } from './settingsView';
import { asUser, displayName, type AuthUser } from './types';
import { UpdateBar } from './updateBar';

export type View = 'loading' | 'home' | 'info';

// Durations are options so tests need not wait for the real ones.
export interface MainWindowOptions {
  panelUrl?: string;
  privacyPolicyUrl?: string;
  reloadMs?: number;
  clockMs?: number;
  now?: () => number;
  fetchRelease?: (manifestUrl: string) => Promise<ReleaseInfo | null>;
}

const SVG = 'http://www.w3.org/2000/svg';

function infoIcon(): SVGSVGElement {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('width', '18');
  svg.setAttribute('height', '18');
  svg.setAttribute('aria-hidden', 'true');
  const circle = document.createElementNS(SVG, 'circle');
  circle.setAttribute('cx', '12');
  circle.setAttribute('cy', '12');
  circle.setAttribute('r', '10');
  const stem = document.createElementNS(SVG, 'path');
  stem.setAttribute('d', 'M12 11v6M12 7.5v.01');
  svg.append(circle, stem);
  return svg;
}

// The main window: top bar, update bar and one of the loading, home and
// settings views.
export class MainWindow {
  view: View = 'loading';
  user: AuthUser | null = null;
  busy = false;
  loginError: string | null = null;

  private readonly options: Required<MainWindowOptions>;
  private readonly topBar = h('header', { id: 'top-bar', className: 'top-bar' });
  private readonly updateBar = new UpdateBar();
  private readonly body = h('div', { id: 'view', className: 'view' });
  private home: HomeView | null = null;
  private settings: SettingsView | null = null;
  private unlisten: Array<() => void> = [];
  // Which user the open view was built for: a different one needs a new view.
  private homeUser: AuthUser | null = null;
  private settingsUser: AuthUser | null = null;
  // Set once the start-up sequence (user and event subscriptions) is done.
  readonly ready: Promise<void>;

  constructor(root: HTMLElement, options: MainWindowOptions = {}) {
    this.options = {
      panelUrl: options.panelUrl ?? PANEL_URL,
      privacyPolicyUrl: options.privacyPolicyUrl ?? PRIVACY_POLICY_URL,
      reloadMs: options.reloadMs ?? 20_000,
      clockMs: options.clockMs ?? 30_000,
      now: options.now ?? (() => Date.now()),
      fetchRelease: options.fetchRelease ?? fetchRelease,
    };
    this.buildTopBar();
    root.replaceChildren(this.topBar, this.updateBar.element, this.body);
    this.render();
    this.ready = this.start();
  }

  private async start(): Promise<void> {
    const subscriptions = await Promise.allSettled([
      listen<string>('auth:reauth_required', () => {
        this.user = null;
        this.switchTo('home');
      }),
      listen<unknown>('update:available', (version) => this.updateBar.show(version)),
    ]);
    for (const result of subscriptions) {
      if (result.status === 'fulfilled') this.unlisten.push(result.value);
      else console.warn('nie udalo sie nasluchiwac zdarzen', errorText(result.reason));
    }
    // A release found before this page listened (the check at start-up) only shows here.
    try {
      const pending = await invoke<unknown>('get_pending_update');
      if (typeof pending === 'string' && pending !== '') this.updateBar.show(pending);
    } catch (reason) {
      console.warn('nie udalo sie sprawdzic oczekujacej aktualizacji', errorText(reason));
    }
    let restored: AuthUser | null = null;
    try {
      restored = asUser(await invoke<unknown>('get_current_user'));
    } catch {
      restored = null;
    }
    // A sign-in that finished meanwhile stays: a late restore never signs the user out.
    if (this.user === null) this.user = restored;
    this.switchTo('home');
  }

  dispose(): void {
    for (const stop of this.unlisten) stop();
    this.unlisten = [];
    this.closeViews();
  }

  async signIn(): Promise<void> {
    this.busy = true;
    this.loginError = null;
    this.render();
    try {
      this.user = asUser(await invoke<unknown>('start_pkce_login'));
      this.view = 'home';
    } catch (reason) {
      this.loginError = errorText(reason);
    }
    this.busy = false;
    this.render();
  }

  async signOut(): Promise<void> {
    this.busy = true;
    this.renderTopBar();
    this.settings?.setBusy(true);
    try {
      await invoke<null>('logout');
    } catch (reason) {
      console.error('wylogowanie nieudane', errorText(reason));
    }
    this.user = null;
    this.busy = false;
    this.switchTo('home');
  }

  switchTo(view: View): void {
    this.view = view;
    this.render();
  }

  private closeViews(): void {
    this.home?.dispose();
    this.home = null;
    this.settings?.dispose();
    this.settings = null;
  }

  // The body is rebuilt on every call; the views inside keep their own state
  // and are only replaced when the view or the user changes.
  private render(): void {
    this.renderTopBar();
    this.settings?.setBusy(this.busy);

    if (this.view === 'home' && this.user) {
      if (this.home && this.body.firstChild === this.home.element && this.homeUser === this.user) return;
      this.closeViews();
      this.homeUser = this.user;
      this.home = new HomeView(this.user, this.options);
      this.body.replaceChildren(this.home.element);
      return;
    }
    if (this.view === 'info') {
      if (this.settings && this.settingsUser === this.user) return;
      this.closeViews();
      this.settingsUser = this.user;
      this.settings = new SettingsView({
        privacyPolicyUrl: this.options.privacyPolicyUrl,
        user: this.user,
        busy: this.busy,
        onBack: () => this.switchTo('home'),
        onSignOut: () => void this.signOut(),
        fetchRelease: this.options.fetchRelease,
      });
      this.body.replaceChildren(this.settings.element);
      return;
    }
    this.closeViews();
    if (this.view === 'loading') {
      this.body.replaceChildren(
        h('main', { className: 'page' }, h('p', { id: 'loading', className: 'status muted', attrs: { role: 'status' }, text: 'Ładowanie…' })),
      );
      return;
    }
    this.body.replaceChildren(this.signedOutHome());
  }

  private signedOutHome(): HTMLElement {
    return h(
      'main',
      { id: 'home', className: 'page' },
      h(
        'section',
        { id: 'sign-in-card', className: 'card' },
        h('h1', { className: 'card-title', text: 'Zaloguj się, aby zobaczyć swoje lekcje' }),
        h('p', {
          className: 'muted',
          text: 'Użyj tego samego konta co w panelu zelbra. Aplikacja pozwala udostępnić ekran nauczycielowi podczas lekcji.',
        }),
        this.loginError !== null &&
          h('p', { id: 'login-error', className: 'error', attrs: { role: 'alert' }, text: `Logowanie nieudane: ${this.loginError}` }),
      ),
    );
  }

  // The brand and the about button stay put (keeping keyboard focus on the
  // button); only the sign-in part changes.
  private readonly account = h('div', { className: 'top-account' });

  private buildTopBar(): void {
    const brand = h(
      'div',
      { className: 'brand' },
      h('span', { className: 'brand-dot', attrs: { 'aria-hidden': 'true' } }),
      h('span', { text: 'zelbra' }),
    );
    const about = button('', {
      id: 'about',
      kind: 'ghost',
      className: 'icon-button',
      title: 'O aplikacji',
      attrs: { 'aria-label': 'O aplikacji' },
      onClick: () => this.switchTo(this.view === 'info' ? 'home' : 'info'),
    });
    about.append(infoIcon());
    this.topBar.replaceChildren(brand, h('div', { className: 'top-actions' }, this.account, about));
  }

  private renderTopBar(): void {
    if (this.user) {
      const signOut = button('Wyloguj', { id: 'top-sign-out', kind: 'ghost', onClick: () => void this.signOut() });
      signOut.disabled = this.busy;
      const name = h('span', { id: 'top-user', className: 'top-user', title: this.user.email, text: displayName(this.user) });
      this.account.replaceChildren(name, signOut);
    } else {
      const signIn = button(this.busy ? 'Loguję…' : 'Zaloguj', { id: 'top-sign-in', kind: 'primary', onClick: () => void this.signIn() });
      // Not while the current user is still being read: a stored session may be restored.
      signIn.disabled = this.busy || this.view === 'loading';
      this.account.replaceChildren(signIn);
    }
  }

}

export function mountMainWindow(root: HTMLElement, options?: MainWindowOptions): MainWindow {
  return new MainWindow(root, options);
}
