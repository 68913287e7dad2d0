import { describe, expect, it } from 'vitest';
import { DEFAULT_PANEL_URL, DEFAULT_PRIVACY_POLICY_URL, PANEL_URL, PRIVACY_POLICY_URL, settingOr } from '../src/settings';

describe('build-time settings', () => {
  it.each([
    [undefined, 'fallback'],
    ['', 'fallback'],
    ['   ', 'fallback'],
    [' https://panel.test ', 'https://panel.test'],
    [true, 'fallback'],
  ])('%j gives %j', (value, expected) => {
    expect(settingOr(value, 'fallback')).toBe(expected);
  });

  it('falls back to the product addresses when nothing is set', () => {
    expect(PANEL_URL).toBe(process.env.VITE_PANEL_URL || DEFAULT_PANEL_URL);
    expect(PRIVACY_POLICY_URL).toBe(process.env.VITE_PRIVACY_POLICY_URL || DEFAULT_PRIVACY_POLICY_URL);
  });
});
