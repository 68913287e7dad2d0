// Runs the built pages in headless Chromium with a scripted stand-in for the
// native bridge. Everything stays on 127.0.0.1: the pages are served from a
// loopback server, and any request to another host is aborted.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type BrowserContext, type Page } from 'playwright-core';
import { build } from 'vite';

const WEB_ROOT = fileURLToPath(new URL('../..', import.meta.url));

export const CHROMIUM = process.env.CHROMIUM ?? '/usr/bin/chromium';
export const ARTIFACTS = resolve(process.env.ZELBRA_ARTIFACTS ?? join(WEB_ROOT, 'test-artifacts'));

// --- build and serve -------------------------------------------------------------

// A production build into a fresh directory, so the tests see the same pages
// (and the same Content-Security-Policy) as the app.
export async function buildPages(): Promise<string> {
  const outDir = mkdtempSync(join(tmpdir(), 'zelbra-pages-'));
  await build({
    configFile: join(WEB_ROOT, 'vite.config.ts'),
    root: WEB_ROOT,
    logLevel: 'silent',
    build: { outDir, emptyOutDir: true },
  });
  return outDir;
}

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
};

export type Route = (req: IncomingMessage, res: ServerResponse) => void;

export interface PageServer {
  url: string;
  // Extra answers (an update manifest, say) next to the built files.
  route(path: string, handler: Route): void;
  close(): Promise<void>;
}

export async function servePages(dir: string): Promise<PageServer> {
  const routes = new Map<string, Route>();
  const root = resolve(dir);
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://127.0.0.1').pathname);
    const route = routes.get(path);
    if (route) return route(req, res);
    const file = normalize(join(root, path === '/' ? 'index.html' : path));
    if (!file.startsWith(root + sep)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (!statSync(file).isFile()) throw new Error('not a file');
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' });
      res.end(readFileSync(file));
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done));
  const address = server.address();
  if (address === null || typeof address === 'string') throw new Error('no loopback address');
  return {
    url: `http://127.0.0.1:${address.port}`,
    route: (path, handler) => routes.set(path, handler),
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections();
        server.close(() => done());
      }),
  };
}

// --- browser ---------------------------------------------------------------------

export interface Browser {
  context: BrowserContext;
  close(): Promise<void>;
}

export async function launchBrowser(options: { viewport?: { width: number; height: number } } = {}): Promise<Browser> {
  const profile = mkdtempSync(join(tmpdir(), 'zelbra-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: ['--no-sandbox', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
    viewport: options.viewport ?? { width: 460, height: 640 },
    locale: 'pl-PL',
    timezoneId: 'Europe/Warsaw',
  });
  await context.route('**/*', (route) => {
    const host = new URL(route.request().url()).hostname;
    return host === '127.0.0.1' ? route.continue() : route.abort('blockedbyclient');
  });
  return {
    context,
    close: async () => {
      await context.close();
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

// --- the fake bridge -------------------------------------------------------------

// What a command answers: a value, an error text, nothing until the test settles
// it, a different answer per call, or (for api_get) an answer per endpoint.
export type Outcome =
  | { result: unknown }
  | { error: string }
  | { pending: true }
  | { sequence: Outcome[] }
  | { byPath: Record<string, Outcome> };

export type Commands = Record<string, Outcome>;

export interface BridgeCall {
  command: string;
  args: Record<string, unknown>;
}

// Runs inside the page before any of its scripts; it must not use anything from
// this module's scope. Unknown commands reject like the native router does.
function installFakeBridge(commands: Commands): void {
  type Pending = { resolve: (v: unknown) => void; reject: (e: unknown) => void };
  const calls: BridgeCall[] = [];
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  const pending = new Map<string, Pending[]>();
  const counters = new Map<string, number>();

  function answer(command: string, outcome: Outcome | undefined, args: Record<string, unknown>): Promise<unknown> {
    if (!outcome) return Promise.reject(`unknown command: ${command}`);
    if ('sequence' in outcome) {
      const n = counters.get(command) ?? 0;
      counters.set(command, n + 1);
      return answer(command, outcome.sequence[Math.min(n, outcome.sequence.length - 1)], args);
    }
    if ('byPath' in outcome) {
      const path = String(args.path ?? '');
      const endpoint = path.split('?')[0];
      return answer(`${command} ${endpoint}`, outcome.byPath[endpoint] ?? { error: 'HTTP 404' }, args);
    }
    if ('pending' in outcome) {
      return new Promise((resolve, reject) => {
        const list = pending.get(command) ?? [];
        list.push({ resolve, reject });
        pending.set(command, list);
      });
    }
    if ('error' in outcome) return Promise.reject(outcome.error);
    return Promise.resolve(JSON.parse(JSON.stringify(outcome.result)));
  }

  (window as unknown as { __ZELBRA__: unknown }).__ZELBRA__ = {
    invoke(command: string, args: Record<string, unknown>) {
      calls.push({ command, args: JSON.parse(JSON.stringify(args ?? {})) });
      return answer(command, commands[command], args ?? {});
    },
    listen(event: string, handler: (e: { event: string; payload: unknown }) => void) {
      const set = listeners.get(event) ?? new Set();
      set.add(handler);
      listeners.set(event, set);
      return () => set.delete(handler);
    },
  };
  (window as unknown as { __fake: unknown }).__fake = {
    calls,
    emit(event: string, payload: unknown) {
      for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
    },
    listenerCount: (event: string) => listeners.get(event)?.size ?? 0,
    // key is the command, or "api_get /endpoint" for per-endpoint answers.
    settle(key: string, outcome: { result?: unknown; error?: string }) {
      const waiting = pending.get(key)?.shift();
      if (!waiting) return false;
      if (outcome.error !== undefined) waiting.reject(outcome.error);
      else waiting.resolve(outcome.result);
      return true;
    },
  };
}

export interface FakePage {
  page: Page;
  calls(command?: string): Promise<BridgeCall[]>;
  emit(event: string, payload: unknown): Promise<void>;
  settle(key: string, outcome: { result?: unknown; error?: string }): Promise<boolean>;
  screenshot(name: string): Promise<string>;
}

export interface OpenOptions {
  path?: string;
  // Fixes the page's clock (Date.now) at this instant; timers still run.
  now?: number;
}

export async function openPage(browser: Browser, server: PageServer, commands: Commands, options: OpenOptions = {}): Promise<FakePage> {
  const page = await browser.context.newPage();
  const problems: string[] = [];
  page.on('pageerror', (error) => problems.push(error.message));
  page.on('console', (message) => {
    // A policy violation means part of the page silently did not run.
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) problems.push(message.text());
  });
  if (options.now !== undefined) await page.clock.setFixedTime(options.now);
  await page.addInitScript(installFakeBridge, commands);
  await page.goto(`${server.url}/${options.path ?? 'index.html'}`);

  return {
    page,
    calls: async (command) => {
      const all = await page.evaluate(() => (window as unknown as { __fake: { calls: BridgeCall[] } }).__fake.calls);
      if (problems.length > 0) throw new Error(`page errors: ${problems.join('; ')}`);
      return command ? all.filter((call) => call.command === command) : all;
    },
    emit: (event, payload) =>
      page.evaluate(
        ([e, p]) => (window as unknown as { __fake: { emit(e: string, p: unknown): void } }).__fake.emit(e as string, p),
        [event, payload] as const,
      ),
    settle: (key, outcome) =>
      page.evaluate(
        ([k, o]) =>
          (window as unknown as { __fake: { settle(k: string, o: unknown): boolean } }).__fake.settle(k as string, o),
        [key, outcome] as const,
      ),
    screenshot: async (name) => {
      mkdirSync(ARTIFACTS, { recursive: true });
      const file = join(ARTIFACTS, name);
      await page.screenshot({ path: file, fullPage: true });
      return file;
    },
  };
}
