import './style.css';
import { mountAccount } from './account';
import { errorText, invoke } from './bridge';

export interface AppInfo {
  name: string;
  version: string;
  logPath: string | null;
  updateManifestUrl: string;
}

export const LOADING_TEXT = 'Ładowanie…';
export const APP_INFO_ERROR_PREFIX = 'Nie udało się odczytać informacji o aplikacji: ';
export const INVALID_APP_INFO = 'nieprawidłowa odpowiedź aplikacji';
export const NO_LOG_PATH = 'brak';
export const OPEN_LOG_FOLDER_LABEL = 'Otwórz folder z logami';

// Only the fields this page shows are checked; anything else about the record is not its business.
function isAppInfo(value: unknown): value is AppInfo {
  if (typeof value !== 'object' || value === null) return false;
  const info = value as Record<string, unknown>;
  return (
    typeof info.name === 'string' &&
    typeof info.version === 'string' &&
    (typeof info.logPath === 'string' || info.logPath === null)
  );
}

interface ElementOptions {
  id?: string;
  className?: string;
  text?: string;
}

// Text is always set through textContent: values from the native side (paths, error texts) are never markup.
function element<K extends keyof HTMLElementTagNameMap>(
  tag: K,
  options: ElementOptions = {},
  ...children: Node[]
): HTMLElementTagNameMap[K] {
  const node = document.createElement(tag);
  if (options.id) node.id = options.id;
  if (options.className) node.className = options.className;
  if (options.text !== undefined) node.textContent = options.text;
  node.append(...children);
  return node;
}

function loadingView(): HTMLElement {
  const status = element('p', { id: 'app-status', className: 'status', text: LOADING_TEXT });
  status.setAttribute('role', 'status');
  return element('main', { className: 'page' }, status);
}

function failureView(message: string): HTMLElement {
  const alert = element('p', { id: 'app-error', className: 'error', text: message });
  alert.setAttribute('role', 'alert');
  return element('main', { className: 'page' }, alert);
}

function logFolderButton(): HTMLElement {
  const button = element('button', { id: 'open-log-folder', className: 'button', text: OPEN_LOG_FOLDER_LABEL });
  button.type = 'button';
  const error = element('p', { id: 'log-folder-error', className: 'error' });
  error.setAttribute('role', 'alert');
  error.hidden = true;

  button.addEventListener('click', async () => {
    // One request at a time: a second click would only open a second file manager.
    button.disabled = true;
    error.hidden = true;
    error.textContent = '';
    try {
      await invoke<null>('open_log_folder');
    } catch (reason) {
      error.textContent = errorText(reason);
      error.hidden = false;
    } finally {
      button.disabled = false;
    }
  });

  return element('div', { className: 'actions' }, button, error);
}

function infoView(info: AppInfo): HTMLElement {
  const header = element(
    'header',
    { className: 'page-header' },
    element('h1', { id: 'app-name', text: info.name }),
    element('p', { id: 'app-version', className: 'muted', text: `Wersja ${info.version}` }),
  );
  const details = element(
    'dl',
    { className: 'details' },
    element('dt', { text: 'Plik logów' }),
    element('dd', { id: 'log-path', className: 'path', text: info.logPath ?? NO_LOG_PATH }),
  );
  const account = element('section', { id: 'account', className: 'card' });
  void mountAccount(account);
  const card = element('section', { className: 'card' }, details, logFolderButton());
  return element('main', { className: 'page' }, header, account, card);
}

// Never rejects: every failure ends up on the page.
export async function mountMainPage(root: HTMLElement): Promise<void> {
  root.replaceChildren(loadingView());
  let info: AppInfo;
  try {
    const result = await invoke<unknown>('get_app_info');
    if (!isAppInfo(result)) throw INVALID_APP_INFO;
    info = result;
  } catch (reason) {
    root.replaceChildren(failureView(APP_INFO_ERROR_PREFIX + errorText(reason)));
    return;
  }
  root.replaceChildren(infoView(info));
}

const root = document.getElementById('root');
if (root) void mountMainPage(root);
