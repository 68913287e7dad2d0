// Records the native side hands to the main window.

export interface AuthUser {
  id: string;
  name: string;
  email: string;
  tenantId: string;
  roles: string[];
  preferredUsername: string;
  subdomain: string | null;
}

export interface AppInfo {
  name: string;
  version: string;
  logPath: string | null;
  updateManifestUrl: string;
}

export interface DeviceInfo {
  deviceId: string | null;
  deviceName: string;
  platform: string;
  appVersion: string;
  // Reported on Linux only: which kind of graphical session the app runs in.
  displayServer?: string;
}

export interface UpdateCheckResult {
  available: string | null;
  current: string;
}

export function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value);
}

// get_current_user answers null when nobody is signed in; anything that is not
// a user record counts as that too.
export function asUser(value: unknown): AuthUser | null {
  if (!isObject(value) || typeof value.id !== 'string') return null;
  const str = (key: string) => (typeof value[key] === 'string' ? (value[key] as string) : '');
  return {
    id: value.id,
    name: str('name'),
    email: str('email'),
    tenantId: str('tenantId'),
    roles: Array.isArray(value.roles) ? value.roles.filter((r): r is string => typeof r === 'string') : [],
    preferredUsername: str('preferredUsername'),
    subdomain: str('subdomain') || null,
  };
}

export function displayName(user: AuthUser): string {
  return user.name !== '' ? user.name : user.preferredUsername;
}
