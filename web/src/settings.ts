// Build-time settings of the pages. Vite replaces import.meta.env.VITE_* while
// building, so set them in the environment of `npm run build` (the CMake build
// passes its options ZELBRA_PANEL_URL and ZELBRA_PRIVACY_POLICY_URL as these):
//   VITE_PANEL_URL            base URL of the platform's web panel (https),
//                             default "https://app.zelbra.app"
//   VITE_PRIVACY_POLICY_URL   address of the privacy policy,
//                             default "https://zelbra.app/polityka-prywatnosci"

export const DEFAULT_PANEL_URL = 'https://app.zelbra.app';
export const DEFAULT_PRIVACY_POLICY_URL = 'https://zelbra.app/polityka-prywatnosci';

// An empty variable counts as unset: a build script that exports it blank
// should not produce a window whose links all point nowhere.
export function settingOr(value: unknown, fallback: string): string {
  return typeof value === 'string' && value.trim() !== '' ? value.trim() : fallback;
}

export const PANEL_URL = settingOr(import.meta.env.VITE_PANEL_URL, DEFAULT_PANEL_URL);
export const PRIVACY_POLICY_URL = settingOr(import.meta.env.VITE_PRIVACY_POLICY_URL, DEFAULT_PRIVACY_POLICY_URL);
