// @vitest-environment jsdom
import { afterEach, describe, expect, it } from 'vitest';
import { backendRead } from '../src/main/backend';
import { installFakeBridge, removeBridge } from './fakeBridge';

afterEach(() => removeBridge());

describe('back-end read', () => {
  it('passes the path to api_get and parses the body', async () => {
    const fake = installFakeBridge({ api_get: () => '[{"id":"1"}]' });
    await expect(backendRead('/api/live-sessions')).resolves.toEqual([{ id: '1' }]);
    expect(fake.invoke).toHaveBeenCalledWith('api_get', { path: '/api/live-sessions' });
  });

  it.each([
    ['/api/sessions?from=a&to=b', () => Promise.reject('HTTP 404'), 'HTTP 404 (/api/sessions)'],
    ['/api/live-sessions', () => Promise.reject('brak tokenu: nie zalogowano'), 'brak tokenu: nie zalogowano (/api/live-sessions)'],
    ['/api/live-sessions', () => '<html>', 'nieprawidłowa odpowiedź serwera (/api/live-sessions)'],
    ['/api/live-sessions?x=1', () => 5, 'nieprawidłowa odpowiedź serwera (/api/live-sessions)'],
  ])('%s fails with the error and the endpoint', async (path, answer, text) => {
    installFakeBridge({ api_get: answer });
    await expect(backendRead(path)).rejects.toBe(text);
  });
});
