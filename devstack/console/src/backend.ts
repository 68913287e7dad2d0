// The development back end's control API, called from this page (same origin). The
// control secret travels only in the request header; never in a URL.

export class BackendError extends Error {}

const STATUS_TEXT: Record<number, string> = {
  400: 'nieprawidłowe dane',
  401: 'zły sekret panelu',
  403: 'backend odmówił (konsolę trzeba otworzyć pod adresem 127.0.0.1 lub localhost)',
  404: 'nie znaleziono (uczeń musi najpierw zalogować się w aplikacji; sprawdź login lub id sesji)',
  409: 'konflikt (lekcja jest już otwarta albo zakończona, albo backend nie ma serwera LiveKit)',
};

export async function call<T>(secret: string, method: string, path: string, body?: object): Promise<T> {
  if (!secret) throw new BackendError('Podaj sekret panelu.');
  // A header carries visible ASCII only; fetch would fail with a network error otherwise.
  if (!/^[\x21-\x7e]+$/.test(secret)) {
    throw new BackendError('Zły sekret panelu: sekret składa się z liter, cyfr i znaków ASCII, bez spacji.');
  }
  let response: Response;
  try {
    response = await fetch(path, {
      method,
      headers: { 'X-Zelbra-Dev-Secret': secret, ...(body ? { 'Content-Type': 'application/json' } : {}) },
      body: body ? JSON.stringify(body) : undefined,
      cache: 'no-store',
      credentials: 'omit',
    });
  } catch {
    throw new BackendError('Brak połączenia z backendem.');
  }
  let answer: unknown = null;
  try {
    answer = await response.json();
  } catch {
    // Shown below by status alone.
  }
  if (!response.ok) {
    const detail = answer && typeof (answer as { error?: unknown }).error === 'string'
      ? ` (${(answer as { error: string }).error})`
      : '';
    const text = STATUS_TEXT[response.status] ?? `błąd ${response.status}`;
    throw new BackendError(`Backend: ${text}${detail}.`);
  }
  return answer as T;
}

export interface Lesson {
  sessionId: string;
  status: string;
  username: string;
  participantIdentity: string;
  roomName: string;
}

export interface TeacherToken {
  url: string;
  token: string;
  identity: string;
  roomName: string;
}
