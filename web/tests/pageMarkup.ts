import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

// Not new URL(..., import.meta.url): under jsdom, URL resolves against the page's address.
const WEB_ROOT = join(dirname(fileURLToPath(import.meta.url)), '..');

// Puts a page's own markup into the jsdom document, so tests find the real ids and
// texts. Scripts inserted this way do not run; the test mounts the page itself.
export function loadPageMarkup(file: string): void {
  const html = readFileSync(join(WEB_ROOT, file), 'utf8');
  const parsed = new DOMParser().parseFromString(html, 'text/html');
  document.title = parsed.title;
  document.documentElement.lang = parsed.documentElement.lang;
  document.body.innerHTML = parsed.body.innerHTML;
}
