import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { JSDOM } from 'jsdom';
import { build } from 'vite';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { CONTENT_SECURITY_POLICY, findInlineCode, pageInputs } from '../vite.config';

const webRoot = fileURLToPath(new URL('..', import.meta.url));

describe('production build', () => {
  let outDir: string;
  let pages: Map<string, Document>;

  beforeAll(async () => {
    outDir = mkdtempSync(join(tmpdir(), 'zelbra-web-build-'));
    await build({
      configFile: resolve(webRoot, 'vite.config.ts'),
      root: webRoot,
      logLevel: 'silent',
      build: { outDir, emptyOutDir: true },
    });
    pages = new Map(
      readdirSync(outDir)
        .filter((file) => file.endsWith('.html'))
        .map((file) => [file, new JSDOM(readFileSync(join(outDir, file), 'utf8')).window.document]),
    );
  }, 60_000);

  afterAll(() => {
    if (outDir) rmSync(outDir, { recursive: true, force: true });
  });

  it('emits a page for every page source', () => {
    expect([...pages.keys()].sort()).toEqual(Object.keys(pageInputs(webRoot)).map((name) => `${name}.html`).sort());
  });

  it('puts the Content-Security-Policy first in every head', () => {
    for (const [file, doc] of pages) {
      const first = doc.head.firstElementChild;
      expect(first?.tagName, file).toBe('META');
      expect(first?.getAttribute('http-equiv'), file).toBe('Content-Security-Policy');
      expect(first?.getAttribute('content'), file).toBe(CONTENT_SECURITY_POLICY);
      expect(doc.querySelectorAll('meta[http-equiv="Content-Security-Policy"]'), file).toHaveLength(1);
    }
  });

  it('contains no code the policy would block', () => {
    for (const [file, doc] of pages) {
      expect(doc.querySelectorAll('script:not([src])'), file).toHaveLength(0);
      expect(doc.querySelectorAll('style, [style]'), file).toHaveLength(0);
      const handlers = [...doc.querySelectorAll('*')].flatMap((el) =>
        [...el.attributes].filter((attr) => attr.name.startsWith('on')).map((attr) => attr.name),
      );
      expect(handlers, file).toEqual([]);
    }
  });

  it('links its scripts and styles relatively and ships them', () => {
    for (const [file, doc] of pages) {
      const urls = [
        ...[...doc.querySelectorAll('script[src]')].map((el) => el.getAttribute('src')!),
        ...[...doc.querySelectorAll('link[href]')].map((el) => el.getAttribute('href')!),
      ];
      expect(urls.length, file).toBeGreaterThan(0);
      for (const url of urls) {
        expect(url, file).toMatch(/^\.\/assets\//);
        expect(existsSync(join(outDir, url)), `${file}: ${url}`).toBe(true);
      }
    }
  });

  it('keeps the main document language, title and mount point', () => {
    const doc = pages.get('index.html')!;
    expect(doc.documentElement.lang).toBe('pl');
    expect(doc.title).toBe('zelbra Desktop');
    expect(doc.getElementById('root')).not.toBeNull();
  });
});

describe('page inputs', () => {
  let root: string;

  beforeAll(() => {
    root = mkdtempSync(join(tmpdir(), 'zelbra-web-pages-'));
  });

  afterAll(() => rmSync(root, { recursive: true, force: true }));

  it.each([
    { name: 'only the main page', files: ['index.html'], expected: ['index'] },
    { name: 'the consent page', files: ['index.html', 'consent.html'], expected: ['index', 'consent'] },
    {
      name: 'all pages',
      files: ['index.html', 'consent.html', 'overlay.html'],
      expected: ['index', 'consent', 'overlay'],
    },
  ])('builds $name when present', ({ files, expected }) => {
    const dir = mkdtempSync(join(root, 'case-'));
    mkdirSync(join(dir, 'other.html'));
    for (const file of files) writeFileSync(join(dir, file), '<!doctype html>');

    const inputs = pageInputs(dir);

    expect(Object.keys(inputs).sort()).toEqual([...expected].sort());
    for (const name of expected) expect(inputs[name]).toBe(join(dir, `${name}.html`));
  });
});

describe('inline code detection', () => {
  it.each([
    { html: '<script type="module" crossorigin src="./assets/index.js"></script>', found: [] },
    { html: '<link rel="stylesheet" href="./assets/index.css">', found: [] },
    { html: '<script>alert(1)</script>', found: ['<script>'] },
    { html: '<SCRIPT type="module">import "x"</SCRIPT>', found: ['<SCRIPT type="module">'] },
    { html: '<script data-src="x.js"></script>', found: ['<script data-src="x.js">'] },
    { html: '<style>body{}</style>', found: ['<style>'] },
  ])('finds $found in $html', ({ html, found }) => {
    expect(findInlineCode(html)).toEqual(found);
  });
});
