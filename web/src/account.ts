import { errorText, invoke, listen } from './bridge';

// The signed-in user as the native side describes it.
export interface AuthUser {
  id: string;
  name: string;
  email: string;
  tenantId: string;
  roles: string[];
  preferredUsername: string;
  subdomain: string | null;
}

export const SIGN_IN_LABEL = 'Zaloguj się';
export const SIGN_OUT_LABEL = 'Wyloguj się';
export const SIGNING_IN_TEXT = 'Dokończ logowanie w przeglądarce…';
export const SIGNED_OUT_TEXT = 'Nie jesteś zalogowany.';
export const SIGN_IN_ERROR_PREFIX = 'Logowanie nie powiodło się: ';
export const SIGN_OUT_ERROR_PREFIX = 'Wylogowanie nie powiodło się: ';

function button(id: string, label: string): HTMLButtonElement {
  const node = document.createElement('button');
  node.type = 'button';
  node.id = id;
  node.className = 'button';
  node.textContent = label;
  return node;
}

function paragraph(id: string, className: string, text: string): HTMLParagraphElement {
  const node = document.createElement('p');
  node.id = id;
  node.className = className;
  node.textContent = text;
  return node;
}

// Sign-in state of the main window: the user with a sign-out button, or a sign-in
// button. Restores a stored session when it mounts; never rejects.
export async function mountAccount(section: HTMLElement): Promise<void> {
  const error = paragraph('account-error', 'error', '');
  error.setAttribute('role', 'alert');
  error.hidden = true;
  const showError = (text: string) => {
    error.textContent = text;
    error.hidden = false;
  };

  const render = (user: AuthUser | null) => {
    error.hidden = true;
    if (user) {
      const who = paragraph('account-user', '', `Zalogowano jako ${user.name}`);
      const email = paragraph('account-email', 'muted', user.email);
      const signOut = button('sign-out', SIGN_OUT_LABEL);
      signOut.addEventListener('click', async () => {
        signOut.disabled = true;
        try {
          await invoke<null>('logout');
          render(null);
        } catch (reason) {
          signOut.disabled = false;
          showError(SIGN_OUT_ERROR_PREFIX + errorText(reason));
        }
      });
      section.replaceChildren(who, email, signOut, error);
      return;
    }
    const status = paragraph('account-status', 'muted', SIGNED_OUT_TEXT);
    const signIn = button('sign-in', SIGN_IN_LABEL);
    signIn.addEventListener('click', async () => {
      signIn.disabled = true;
      status.textContent = SIGNING_IN_TEXT;
      try {
        render(await invoke<AuthUser>('start_pkce_login'));
      } catch (reason) {
        signIn.disabled = false;
        status.textContent = SIGNED_OUT_TEXT;
        showError(SIGN_IN_ERROR_PREFIX + errorText(reason));
      }
    });
    section.replaceChildren(status, signIn, error);
  };

  // The identity server ended the session: back to the sign-in button.
  await listen<string>('auth:reauth_required', () => render(null));
  let user: AuthUser | null = null;
  try {
    user = await invoke<AuthUser | null>('get_current_user');
  } catch {
    user = null;
  }
  render(user);
}
