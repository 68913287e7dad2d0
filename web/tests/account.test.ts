// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { mountAccount, SIGN_IN_ERROR_PREFIX, SIGNED_OUT_TEXT, type AuthUser } from '../src/account';
import { installFakeBridge, type FakeBridge } from './fakeBridge';

const OLA: AuthUser = {
  id: 'a1',
  name: 'Ola Nowak',
  email: 'ola@szkola-a.example',
  tenantId: 't1',
  roles: ['student'],
  preferredUsername: 'ola',
  subdomain: 'szkola-a',
};

let section: HTMLElement;
let fake: FakeBridge | undefined;

beforeEach(() => {
  section = document.createElement('section');
  document.body.append(section);
});

afterEach(() => {
  fake?.uninstall();
  section.remove();
});

const text = (selector: string) => section.querySelector(selector)?.textContent;

describe('account section', () => {
  it('shows the restored user and signs out', async () => {
    fake = installFakeBridge({ get_current_user: () => OLA, logout: () => null });
    await mountAccount(section);
    expect(text('#account-user')).toBe('Zalogowano jako Ola Nowak');
    expect(text('#account-email')).toBe('ola@szkola-a.example');

    section.querySelector<HTMLButtonElement>('#sign-out')!.click();
    await vi.waitFor(() => expect(text('#account-status')).toBe(SIGNED_OUT_TEXT));
    expect(fake.invoke).toHaveBeenCalledWith('logout', {});
  });

  it('signs in through the browser flow and shows a failure as text', async () => {
    const answers: Array<() => unknown> = [() => Promise.reject('PKCE login failed: timeout waiting for OAuth callback'), () => OLA];
    fake = installFakeBridge({ get_current_user: () => null, start_pkce_login: () => answers.shift()?.() });
    await mountAccount(section);
    expect(text('#account-status')).toBe(SIGNED_OUT_TEXT);

    section.querySelector<HTMLButtonElement>('#sign-in')!.click();
    await vi.waitFor(() =>
      expect(text('#account-error')).toBe(SIGN_IN_ERROR_PREFIX + 'PKCE login failed: timeout waiting for OAuth callback'),
    );
    const signIn = section.querySelector<HTMLButtonElement>('#sign-in')!;
    expect(signIn.disabled).toBe(false);

    signIn.click();
    await vi.waitFor(() => expect(text('#account-user')).toBe('Zalogowano jako Ola Nowak'));
  });

  it('returns to the sign-in button when the session must be renewed', async () => {
    fake = installFakeBridge({ get_current_user: () => OLA });
    await mountAccount(section);
    expect(text('#account-user')).toBe('Zalogowano jako Ola Nowak');
    fake.emit('auth:reauth_required', 'session_expired');
    expect(text('#account-status')).toBe(SIGNED_OUT_TEXT);
    expect(section.querySelector('#sign-in')).not.toBeNull();
  });
});
