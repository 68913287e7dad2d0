import { describe, expect, it } from 'vitest';
import { panelLink, parentDomain } from '../src/main/links';

describe('panel link', () => {
  it.each([
    // base, path, subdomain, address
    ['https://app.zelbra.app', '/app/dashboard', null, 'https://app.zelbra.app/app/dashboard'],
    ['https://app.zelbra.app/', '/app/dashboard', undefined, 'https://app.zelbra.app/app/dashboard'],
    ['https://app.zelbra.app', '/app/dashboard', '', 'https://app.zelbra.app/app/dashboard'],
    ['https://app.zelbra.app', '/app/dashboard', 'szkola', 'https://szkola.zelbra.app/app/dashboard'],
    ['https://panel.eu.zelbra.app/', '/x', 'szkola', 'https://szkola.eu.zelbra.app/x'],
    ['http://app.zelbra.test', '/x', 'szkola', 'http://szkola.zelbra.test/x'],
    // Two labels or fewer: nothing to replace, the base address stays.
    ['https://zelbra.app', '/app/dashboard', 'szkola', 'https://zelbra.app/app/dashboard'],
    ['https://zelbra.app/', '/app/dashboard', 'szkola', 'https://zelbra.app/app/dashboard'],
    ['https://localhost', '/x', 'szkola', 'https://localhost/x'],
    ['http://127.0.0.1', '/x', 'szkola', 'http://127.0.0.1/x'],
    ['https://app.zelbra.app:8443', '/x', 'szkola', 'https://app.zelbra.app:8443/x'],
    ['not a url', '/x', 'szkola', 'not a url/x'],
    // A value that is not one DNS label could point the link at another host.
    ['https://app.zelbra.app', '/x', 'evil.example#', 'https://app.zelbra.app/x'],
    ['https://app.zelbra.app', '/x', 'a/b', 'https://app.zelbra.app/x'],
    ['https://app.zelbra.app', '/x', 'user@evil', 'https://app.zelbra.app/x'],
    ['https://app.zelbra.app', '/x', '-bad', 'https://app.zelbra.app/x'],
  ])('%s + %s with subdomain %j → %s', (base, path, subdomain, expected) => {
    expect(panelLink(base, path, subdomain)).toBe(expected);
  });

  it.each([
    ['https://app.zelbra.app', 'zelbra.app'],
    ['https://a.b.c.d', 'b.c.d'],
    ['https://zelbra.app', null],
    ['https://10.0.0.1', null],
    ['https://localhost', null],
    ['https://app.zelbra.app:444', null],
    ['::', null],
  ])('parent domain of %s is %j', (base, parent) => {
    expect(parentDomain(base)).toBe(parent);
  });
});
