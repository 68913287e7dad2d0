import { existsSync } from 'node:fs';
import { resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { Plugin } from 'vite';
import { configDefaults, defineConfig } from 'vitest/config';

// The pages are served from the app's own URI scheme and must not load or run
// anything from elsewhere; the only outside traffic is the update manifest's fetch.
// The app serves the pages with its own header policy as well, which narrows
// connect-src to the configured manifest's origin; loopback http is here for the
// development stack's manifest.
export const CONTENT_SECURITY_POLICY =
  "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; " +
  "font-src 'self'; connect-src 'self' https: http://127.0.0.1:* http://localhost:*; object-src 'none'; " +
  "base-uri 'none'; form-action 'none'; frame-src 'none'";

const ROOT = fileURLToPath(new URL('.', import.meta.url));

// index.html always exists; the other windows' pages join the build once they are written.
const OPTIONAL_PAGES = ['consent', 'overlay'] as const;

export function pageInputs(root: string): Record<string, string> {
  const inputs: Record<string, string> = { index: resolve(root, 'index.html') };
  for (const page of OPTIONAL_PAGES) {
    const file = resolve(root, `${page}.html`);
    if (existsSync(file)) inputs[page] = file;
  }
  return inputs;
}

// Inline code would be silently blocked by the policy above, leaving a blank
// window; report it while building instead.
export function findInlineCode(html: string): string[] {
  const found: string[] = [];
  for (const match of html.matchAll(/<script\b[^>]*>/gi)) {
    if (!/\ssrc\s*=/i.test(match[0])) found.push(match[0]);
  }
  for (const match of html.matchAll(/<style\b[^>]*>/gi)) found.push(match[0]);
  return found;
}

export function contentSecurityPolicyMeta(): Plugin {
  return {
    name: 'zelbra:content-security-policy',
    // The dev server injects inline styles and its client script, so the policy applies to built pages only.
    apply: 'build',
    transformIndexHtml: {
      order: 'post',
      handler(html, ctx) {
        const inline = findInlineCode(html);
        if (inline.length > 0) {
          throw new Error(
            `${ctx.filename}: inline code is not allowed by the Content-Security-Policy: ${inline.join(', ')}`,
          );
        }
        return [
          {
            tag: 'meta',
            attrs: { 'http-equiv': 'Content-Security-Policy', content: CONTENT_SECURITY_POLICY },
            injectTo: 'head-prepend',
          },
        ];
      },
    },
  };
}

export default defineConfig({
  root: ROOT,
  // Relative asset URLs so the pages load from zelbra-app://app/ as well as from the dev server.
  base: './',
  plugins: [contentSecurityPolicyMeta()],
  server: {
    host: '127.0.0.1',
    port: 1420,
    strictPort: true,
  },
  build: {
    // The app's web engine needs no polyfill; leaving it out keeps generated code off the pages.
    modulePreload: { polyfill: false },
    rollupOptions: {
      input: pageInputs(ROOT),
    },
  },
  test: {
    include: ['tests/**/*.test.ts'],
    // Chromium tests run separately: npm run test:browser (vitest.browser.config.ts).
    exclude: [...configDefaults.exclude, 'tests/browser/**'],
    environment: 'node',
    restoreMocks: true,
  },
});
