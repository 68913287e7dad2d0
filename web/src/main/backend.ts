import { errorText, invoke } from '../bridge';

export const INVALID_JSON = 'nieprawidłowa odpowiedź serwera';

// The query string may carry ids and dates; error texts name only the endpoint.
function endpoint(path: string): string {
  const query = path.indexOf('?');
  return query === -1 ? path : path.slice(0, query);
}

// Reads a back-end resource through the native side, which adds the token.
// Fails with "{error} ({endpoint})".
export async function backendRead(path: string): Promise<unknown> {
  let body: unknown;
  try {
    body = await invoke<unknown>('api_get', { path });
  } catch (reason) {
    throw `${errorText(reason)} (${endpoint(path)})`;
  }
  if (typeof body !== 'string') throw `${INVALID_JSON} (${endpoint(path)})`;
  try {
    return JSON.parse(body) as unknown;
  } catch {
    throw `${INVALID_JSON} (${endpoint(path)})`;
  }
}
