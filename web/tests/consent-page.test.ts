// @vitest-environment jsdom
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ALLOW_GUARD_MS, ALLOW_KEY_FOCUS_MS, mountConsentPage, type ConsentPage } from '../src/consent/page';
import { deferred, installFakeBridge, removeBridge, type CommandHandler } from './fakeBridge';
import { loadPageMarkup } from './pageMarkup';

const REQUEST = {
  requestId: 'req-1',
  controllerUserId: 'teacher-7',
  controllerName: 'Anna Kowalska',
  sessionId: 'sess-3',
  timeoutSec: 30,
};

let closeWindow: ReturnType<typeof vi.fn>;
let logError: ReturnType<typeof vi.fn>;
let mounted: ConsentPage[] = [];

beforeEach(() => {
  vi.useFakeTimers();
  loadPageMarkup('consent.html');
  closeWindow = vi.fn();
  logError = vi.fn();
});

afterEach(() => {
  for (const page of mounted) page.dispose();
  mounted = [];
  vi.useRealTimers();
  removeBridge();
});

// Every page a test mounts is detached afterwards, so window listeners do not pile up.
async function mountPage(): Promise<ConsentPage> {
  const page = await mountConsentPage(document, { closeWindow, logError });
  mounted.push(page);
  return page;
}

const text = (id: string) => document.getElementById(id)?.textContent;
const button = (id: string) => document.getElementById(id) as HTMLButtonElement;
const buttonsDisabled = () => [button('btn-deny').disabled, button('btn-allow').disabled];

async function mount(commands: Record<string, CommandHandler> = {}) {
  const fake = installFakeBridge({ get_pending_consent: () => null, deny_control: () => null, ...commands });
  const page = await mountPage();
  return { fake, page };
}

describe('consent page markup', () => {
  it('starts with the placeholder name, the full countdown and both answers', () => {
    expect(document.documentElement.lang).toBe('pl');
    expect(text('controller')).toBe('…');
    expect(text('countdown')).toBe('Pozostało: 30s');
    expect(document.querySelector('h1')?.textContent).toBe('Udostępnić ekran?');
    expect(document.querySelector('.message')?.textContent).toBe(
      '… chce widzieć Twój ekran i sterować myszą oraz klawiaturą. Możesz zakończyć w każdej chwili.',
    );
    expect([...document.querySelectorAll('.actions button')].map((b) => [b.id, b.textContent])).toEqual([
      ['btn-deny', 'Odmów'],
      ['btn-allow', 'Pozwól'],
    ]);
    expect(document.querySelector('.brand')?.textContent?.trim()).toBe('zelbra');
  });
});

describe('consent page start-up', () => {
  it('listens before it asks for the pending request, and shows it', async () => {
    const order: string[] = [];
    const fake = installFakeBridge({
      get_pending_consent: () => {
        order.push(`ask (listeners: ${fake.listenerCount('consent:request')})`);
        return { ...REQUEST, timeoutSec: 17 };
      },
    });

    const page = await mountPage();

    expect(order).toEqual(['ask (listeners: 1)']);
    expect(fake.invoke).toHaveBeenCalledWith('get_pending_consent', {});
    expect(page.requestId).toBe('req-1');
    expect(text('controller')).toBe('Anna Kowalska');
    expect(text('countdown')).toBe('Pozostało: 17s');
  });

  it('waits for the event when nothing is pending', async () => {
    const { fake, page } = await mount();

    vi.advanceTimersByTime(5000);
    expect(page.requestId).toBe('');
    expect(text('controller')).toBe('…');
    expect(text('countdown')).toBe('Pozostało: 30s');

    fake.emit('consent:request', REQUEST);
    expect(page.requestId).toBe('req-1');
    expect(text('controller')).toBe('Anna Kowalska');
  });

  it('keeps a request that arrived by event over a late pending answer', async () => {
    const pending = deferred<unknown>();
    const fake = installFakeBridge({ get_pending_consent: () => pending.promise });
    const mounting = mountPage();
    await vi.waitFor(() => expect(fake.invoke).toHaveBeenCalled());

    fake.emit('consent:request', { ...REQUEST, requestId: 'req-2', controllerName: 'Jan' });
    pending.resolve(REQUEST);
    const page = await mounting;

    expect(page.requestId).toBe('req-2');
    expect(text('controller')).toBe('Jan');
  });

  it.each([
    { name: 'the command fails', commands: { get_pending_consent: () => Promise.reject('wewnętrzny błąd') }, error: 'wewnętrzny błąd' },
    { name: 'the page runs outside the app', commands: undefined, error: 'brak połączenia z aplikacją' },
  ])('logs when $name', async ({ commands, error }) => {
    if (commands) installFakeBridge(commands);

    const page = await mountPage();

    expect(logError).toHaveBeenCalledWith('get_pending_consent failed', error);
    expect(page.requestId).toBe('');
    expect(text('countdown')).toBe('Pozostało: 30s');
  });
});

describe('showing a request', () => {
  it.each([
    { name: 'a missing payload', payload: undefined, id: '', controller: 'Instruktor', countdown: 'Pozostało: 30s' },
    { name: 'an empty name', payload: { ...REQUEST, controllerName: '' }, id: 'req-1', controller: 'Instruktor', countdown: 'Pozostało: 30s' },
    { name: 'a zero timeout', payload: { ...REQUEST, timeoutSec: 0 }, id: 'req-1', controller: 'Anna Kowalska', countdown: 'Pozostało: 30s' },
    { name: 'no timeout', payload: { requestId: 'req-9', controllerName: 'Ola' }, id: 'req-9', controller: 'Ola', countdown: 'Pozostało: 30s' },
    { name: 'a negative timeout', payload: { ...REQUEST, timeoutSec: -3 }, id: 'req-1', controller: 'Anna Kowalska', countdown: 'Pozostało: 1s' },
  ])('shows $name', async ({ payload, id, controller, countdown }) => {
    const { fake, page } = await mount();

    fake.emit('consent:request', payload);

    expect(page.requestId).toBe(id);
    expect(text('controller')).toBe(controller);
    expect(text('countdown')).toBe(countdown);
  });

  it.each([
    { what: 'the lesson', id: 'lesson', field: 'lessonName', value: 'Ułamki <b>zwykłe</b>', shown: 'Lekcja: Ułamki <b>zwykłe</b>' },
    {
      what: 'what the desktop cannot do',
      id: 'desktop-note',
      field: 'desktopNote',
      value: 'Na tym pulpicie <b>nie</b> da się.',
      shown: 'Na tym pulpicie <b>nie</b> da się.',
    },
  ])('shows $what as text when the native side says it, and only then', async ({ id, field, value, shown }) => {
    const { fake } = await mount();
    const line = document.getElementById(id)!;
    expect(line.hidden).toBe(true);
    fake.emit('consent:request', { ...REQUEST, [field]: value });
    expect(line.hidden).toBe(false);
    expect(line.textContent).toBe(shown);
    expect(document.querySelector('b')).toBeNull();
    fake.emit('consent:request', { ...REQUEST, requestId: 'req-2' });
    expect(line.hidden).toBe(true);
  });

  it('ignores a null record', async () => {
    const { fake, page } = await mount({ get_pending_consent: () => REQUEST });
    fake.emit('consent:request', null);
    expect(page.requestId).toBe('req-1');
  });

  it('shows names as text, never as markup', async () => {
    const hostile = '<img src=x onerror="alert(1)">';
    const { fake } = await mount();
    fake.emit('consent:request', { ...REQUEST, controllerName: hostile });
    expect(text('controller')).toBe(hostile);
    expect(document.querySelector('img')).toBeNull();
  });

  it('replaces the shown request with a newer one and restarts the countdown', async () => {
    const { fake, page } = await mount({ get_pending_consent: () => REQUEST });
    vi.advanceTimersByTime(5000);
    expect(text('countdown')).toBe('Pozostało: 25s');

    fake.emit('consent:request', { ...REQUEST, requestId: 'req-2', controllerName: 'Jan Nowak', timeoutSec: 10 });
    expect(page.requestId).toBe('req-2');
    expect(text('controller')).toBe('Jan Nowak');
    expect(text('countdown')).toBe('Pozostało: 10s');
    vi.advanceTimersByTime(1000);
    expect(text('countdown')).toBe('Pozostało: 9s');
    vi.advanceTimersByTime(8000);
    expect(closeWindow).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1000);
    expect(text('countdown')).toBe('Czas minął.');
    expect(closeWindow).toHaveBeenCalledTimes(1);
  });

  it('says the time is up and closes the window once when the countdown ends', async () => {
    await mount({ get_pending_consent: () => ({ ...REQUEST, timeoutSec: 3 }) });

    vi.advanceTimersByTime(2000);
    expect(text('countdown')).toBe('Pozostało: 1s');
    expect(closeWindow).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1000);
    expect(text('countdown')).toBe('Czas minął.');
    expect(closeWindow).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(60_000);
    expect(closeWindow).toHaveBeenCalledTimes(1);
  });

  it('ignores a failure to close the window', async () => {
    closeWindow.mockImplementation(() => {
      throw new Error('already closing');
    });
    await mount({ get_pending_consent: () => ({ ...REQUEST, timeoutSec: 1 }) });

    vi.advanceTimersByTime(1000);

    expect(text('countdown')).toBe('Czas minął.');
    expect(closeWindow).toHaveBeenCalledTimes(1);
  });
});

describe('answering', () => {
  it('grants with the shown request id and waits for the app to close the window', async () => {
    const grant = deferred<unknown>();
    const { fake, page } = await mount({ get_pending_consent: () => REQUEST, grant_control: () => grant.promise });

    const answered = page.allow();
    expect(fake.invoke).toHaveBeenLastCalledWith('grant_control', { requestId: 'req-1' });
    expect(buttonsDisabled()).toEqual([true, true]);

    grant.resolve(null);
    await answered;
    expect(buttonsDisabled()).toEqual([true, true]);
    expect(closeWindow).not.toHaveBeenCalled();
    expect(logError).not.toHaveBeenCalled();
  });

  it('enables the answers again when the grant is refused, and keeps counting', async () => {
    const { page } = await mount({
      get_pending_consent: () => REQUEST,
      grant_control: () => Promise.reject('request not found or already resolved: request_id=req-1 state=Idle'),
    });

    await page.allow();

    expect(logError).toHaveBeenCalledWith(
      'grant_control failed',
      'request not found or already resolved: request_id=req-1 state=Idle',
    );
    expect(buttonsDisabled()).toEqual([false, false]);
    expect(closeWindow).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1000);
    expect(text('countdown')).toBe('Pozostało: 29s');
  });

  it.each([
    { name: 'succeeds', deny: () => null, logged: [] },
    { name: 'fails', deny: () => Promise.reject('boom'), logged: [['deny_control failed', 'boom']] },
  ])('denies and closes the window when the deny $name', async ({ deny, logged }) => {
    const { fake, page } = await mount({ get_pending_consent: () => REQUEST, deny_control: deny });

    const denied = page.deny();
    expect(buttonsDisabled()).toEqual([true, true]);
    await denied;

    expect(fake.invoke).toHaveBeenLastCalledWith('deny_control', { requestId: 'req-1' });
    expect(logError.mock.calls).toEqual(logged);
    expect(closeWindow).toHaveBeenCalledTimes(1);
  });

  it('answers a newer request with enabled buttons after an earlier answer', async () => {
    const { fake } = await mount({ get_pending_consent: () => REQUEST, grant_control: () => null });
    vi.advanceTimersByTime(ALLOW_GUARD_MS);
    pointerClick(button('btn-allow'));
    expect(buttonsDisabled()).toEqual([true, true]);

    fake.emit('consent:request', { ...REQUEST, requestId: 'req-2' });

    expect(buttonsDisabled()).toEqual([false, false]);
  });
});

const pointerClick = (element: HTMLElement) => element.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 1 }));
// What Enter does to a focused button: the key goes down on it, then a click without a pointer.
const pressKey = (element: HTMLElement, key: string, repeat = false) => {
  element.dispatchEvent(new KeyboardEvent('keydown', { key, repeat, bubbles: true }));
  element.dispatchEvent(new MouseEvent('click', { bubbles: true, detail: 0 }));
};

describe('guarding "Pozwól" against keys meant for another program', () => {
  it('puts the focus on "Odmów"', async () => {
    await mount({ get_pending_consent: () => REQUEST });
    expect(document.activeElement).toBe(button('btn-deny'));
  });

  it.each([
    { name: 'a click in the first second', steps: [{ wait: ALLOW_GUARD_MS - 100, act: 'click' }], grants: false },
    { name: 'a click after the first second', steps: [{ wait: ALLOW_GUARD_MS, act: 'click' }], grants: true },
    {
      name: 'Tab, Tab, Enter while typing',
      steps: [{ wait: ALLOW_GUARD_MS + 200, act: 'focus' }, { wait: 50, act: 'key', key: 'Enter' }],
      grants: false,
    },
    {
      name: 'Enter as soon as the window appears',
      steps: [{ wait: 0, act: 'focus' }, { wait: ALLOW_KEY_FOCUS_MS, act: 'key', key: 'Enter' }],
      grants: false,
    },
    {
      name: 'a deliberate Enter',
      steps: [{ wait: 600, act: 'focus' }, { wait: ALLOW_KEY_FOCUS_MS, act: 'key', key: 'Enter' }],
      grants: true,
    },
    { name: 'a deliberate Space', steps: [{ wait: 0, act: 'focus' }, { wait: ALLOW_GUARD_MS, act: 'key', key: ' ' }], grants: true },
    {
      name: 'an auto-repeated Enter',
      steps: [{ wait: 0, act: 'focus' }, { wait: ALLOW_GUARD_MS, act: 'key', key: 'Enter', repeat: true }],
      grants: false,
    },
    { name: 'a click without a pointer or a key', steps: [{ wait: ALLOW_GUARD_MS, act: 'scripted click' }], grants: false },
    {
      name: 'a click just after a newer request appeared',
      steps: [{ wait: ALLOW_GUARD_MS, act: 'new request' }, { wait: 100, act: 'click' }],
      grants: false,
    },
  ])('$name grants: $grants', async ({ steps, grants }) => {
    const { fake } = await mount({ get_pending_consent: () => REQUEST, grant_control: () => null });
    const allow = button('btn-allow');
    for (const step of steps as Array<{ wait: number; act: string; key?: string; repeat?: boolean }>) {
      vi.advanceTimersByTime(step.wait);
      if (step.act === 'click') pointerClick(allow);
      else if (step.act === 'scripted click') allow.click();
      else if (step.act === 'focus') allow.focus();
      else if (step.act === 'new request') fake.emit('consent:request', { ...REQUEST, requestId: 'req-2' });
      else pressKey(allow, step.key!, step.repeat ?? false);
    }
    const granted = fake.invoke.mock.calls.filter(([command]) => command === 'grant_control');
    expect(granted.length).toBe(grants ? 1 : 0);
  });
});

describe('unloading', () => {
  it('denies the shown request when the window goes away', async () => {
    const { fake } = await mount({ get_pending_consent: () => REQUEST });

    window.dispatchEvent(new Event('pagehide'));

    expect(fake.invoke).toHaveBeenLastCalledWith('deny_control', { requestId: 'req-1' });
  });

  it('does not deny a request the student allowed, when its window closes after the grant', async () => {
    const { fake, page } = await mount({ get_pending_consent: () => REQUEST, grant_control: () => null });
    vi.advanceTimersByTime(1500);
    await page.allow();

    window.dispatchEvent(new Event('pagehide'));

    expect(fake.invoke.mock.calls.map(([command]) => command)).toEqual(['get_pending_consent', 'grant_control']);
  });

  it('still denies after a grant that failed', async () => {
    const { fake, page } = await mount({
      get_pending_consent: () => REQUEST,
      grant_control: () => Promise.reject('backend POST failed: status 502 Bad Gateway'),
    });
    vi.advanceTimersByTime(1500);
    await page.allow();

    window.dispatchEvent(new Event('pagehide'));

    expect(fake.invoke).toHaveBeenLastCalledWith('deny_control', { requestId: 'req-1' });
  });

  it('sends nothing when no request is known', async () => {
    const { fake } = await mount();

    window.dispatchEvent(new Event('pagehide'));

    expect(fake.invoke.mock.calls.map(([command]) => command)).toEqual(['get_pending_consent']);
  });

  it('ignores a failing deny on the way out', async () => {
    const failing = vi.fn(() => Promise.reject('status 500 Internal Server Error: x'));
    await mount({ get_pending_consent: () => REQUEST, deny_control: failing });

    window.dispatchEvent(new Event('pagehide'));
    await vi.waitFor(() => expect(failing).toHaveBeenCalled());
    await Promise.resolve();

    expect(logError).not.toHaveBeenCalled();
  });
});
