// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { UNKNOWN_ERROR, invoke, listen } from '../src/bridge';
import { installFakeBridge, removeBridge } from './fakeBridge';

afterEach(() => removeBridge());

describe('invoke', () => {
  it.each([
    { name: 'no arguments', args: undefined, expected: {} },
    { name: 'given arguments', args: { sessionId: 'abc-123' }, expected: { sessionId: 'abc-123' } },
  ])('delegates to the native bridge with $name', async ({ args, expected }) => {
    const fake = installFakeBridge({ join_session: () => null });

    await expect(invoke('join_session', args)).resolves.toBeNull();

    expect(fake.invoke).toHaveBeenCalledTimes(1);
    expect(fake.invoke).toHaveBeenCalledWith('join_session', expected);
  });

  it('resolves with the JSON result', async () => {
    const info = { name: 'zelbra', version: '0.1.18', logPath: null, updateManifestUrl: 'https://example.test/m.json' };
    installFakeBridge({ get_app_info: () => info });

    await expect(invoke('get_app_info')).resolves.toEqual(info);
  });

  it('rejects with the Polish text when the page runs outside the app', async () => {
    await expect(invoke('get_app_info')).rejects.toBe('brak połączenia z aplikacją');
  });

  const cyclic: Record<string, unknown> = {};
  cyclic.self = cyclic;

  it.each([
    { name: 'a string', thrown: 'HTTP 404', text: 'HTTP 404' },
    { name: 'an Error', thrown: new Error('połączenie zerwane'), text: 'połączenie zerwane' },
    { name: 'an Error without message', thrown: new TypeError(''), text: 'TypeError' },
    { name: 'an object', thrown: { code: 5, detail: 'x' }, text: '{"code":5,"detail":"x"}' },
    { name: 'a number', thrown: 42, text: '42' },
    { name: 'null', thrown: null, text: UNKNOWN_ERROR },
    { name: 'undefined', thrown: undefined, text: UNKNOWN_ERROR },
    { name: 'an empty string', thrown: '', text: UNKNOWN_ERROR },
    { name: 'a cyclic object', thrown: cyclic, text: UNKNOWN_ERROR },
  ])('turns a rejection with $name into plain text', async ({ thrown, text }) => {
    installFakeBridge({ api_get: () => Promise.reject(thrown) });

    const error = await invoke('api_get', { path: '/x' }).catch((e: unknown) => e);

    expect(typeof error).toBe('string');
    expect(error).toBe(text);
  });

  it('turns a synchronous throw of the native bridge into a rejection with text', async () => {
    window.__ZELBRA__ = {
      invoke: () => {
        throw new Error('bridge torn down');
      },
      listen: () => () => {},
    };

    await expect(invoke('get_app_info')).rejects.toBe('bridge torn down');
  });
});

describe('listen', () => {
  it('passes only the payload of the named event and stops after unlisten', async () => {
    const fake = installFakeBridge();
    const handler = vi.fn();

    const unlisten = await listen<string>('update:available', handler);
    fake.emit('update:available', '0.2.0');
    fake.emit('auth:reauth_required', 'session_expired');

    expect(handler).toHaveBeenCalledTimes(1);
    expect(handler).toHaveBeenCalledWith('0.2.0');

    unlisten();
    expect(fake.listenerCount('update:available')).toBe(0);
    fake.emit('update:available', '0.3.0');
    expect(handler).toHaveBeenCalledTimes(1);
  });

  it.each([
    { name: 'null', payload: null },
    { name: 'an object', payload: { controllerName: 'Pani Ania' } },
    { name: 'a boolean', payload: false },
  ])('delivers $name payloads unchanged', async ({ payload }) => {
    const fake = installFakeBridge();
    const handler = vi.fn();

    await listen('screen:sharing', handler);
    fake.emit('screen:sharing', payload);

    expect(handler).toHaveBeenCalledWith(payload);
  });

  it('resolves with a harmless no-op when the page runs outside the app', async () => {
    const handler = vi.fn();

    const unlisten = await listen('update:available', handler);

    expect(typeof unlisten).toBe('function');
    expect(() => unlisten()).not.toThrow();
    expect(handler).not.toHaveBeenCalled();
  });

  it('rejects with text when the native bridge refuses the subscription', async () => {
    window.__ZELBRA__ = {
      invoke: async () => null,
      listen: () => {
        throw new Error('unknown event');
      },
    };

    await expect(listen('nope', () => {})).rejects.toBe('unknown event');
  });
});
