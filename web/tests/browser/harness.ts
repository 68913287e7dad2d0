// Drives the built pages in headless Chromium with a scripted stand-in for the
// native bridge, so a test can see what a page invokes and feed it events.
//
// How to use it (from a *.browser.test.ts file run by `npm run test:browser`):
//
//   const browser = await launchBrowser();                    // beforeAll
//   const session = await openPage(browser, 'consent.html', {
//     commands: { get_pending_consent: { value: null }, grant_control: { hold: true } },
//     colorScheme: 'dark',
//     clock: true,            // the page's timers only move on session.page.clock.runFor()
//   });
//   await session.emit('consent:request', { requestId: 'r1', ... });
//   await session.page.clock.runFor(1000);                    // one countdown step
//   const call = await session.waitForInvocation('grant_control');
//   await session.settle(call.id, { error: 'odrzucone' });     // answers a held call
//   await session.screenshot('consent-dark');                 // lands in $ZELBRA_ARTIFACTS
//   await session.closeWindow();                              // the close button: unload handlers run
//   await session.close(); await browser.close();             // afterEach / afterAll
//
// vitest.browser.config.ts builds the pages once (tests/browser/globalSetup.ts) and
// serves them on 127.0.0.1; openPage() takes that address from the test context.
// Invocations are recorded outside the page, so calls made while a page unloads
// are still seen after it is gone.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { inject } from 'vitest';
import { WEB_ROOT } from './serve';

export { buildPages, serveDirectory, WEB_ROOT } from './serve';

declare module 'vitest' {
  export interface ProvidedContext {
    pagesUrl: string;
  }
}

// How the stand-in answers one command. `value` resolves, `error` rejects (as the
// native side does, with the error as given), `hold` keeps the call pending until
// the test settles it.
export type Answer = { value: unknown } | { error: unknown } | { hold: true };

export interface Invocation {
  id: number;
  command: string;
  args: unknown;
}

export interface ConsoleLine {
  type: string;
  text: string;
}

export interface OpenPageOptions {
  commands?: Record<string, Answer>;
  colorScheme?: 'light' | 'dark';
  viewport?: { width: number; height: number };
  // Installs Playwright's fake clock before the page loads.
  clock?: boolean;
  // 'record' (default) only notes window.close(), so the page can still be looked at;
  // 'close' then closes the page as the app's window would, running its unload handlers.
  windowClose?: 'record' | 'close';
}

export interface PageSession {
  page: Page;
  context: BrowserContext;
  invocations: Invocation[];
  closeRequests: () => number;
  closed: () => boolean;
  // Resolves once the page is gone (at once if it already is).
  waitForClosed(timeoutMs?: number): Promise<void>;
  consoleLines: ConsoleLine[];
  pageErrors: Error[];
  emit(event: string, payload?: unknown): Promise<void>;
  answer(command: string, answer: Answer): Promise<void>;
  settle(id: number, answer: { value: unknown } | { error: unknown }): Promise<void>;
  waitForInvocation(command: string, count?: number, timeoutMs?: number): Promise<Invocation>;
  invocationsOf(command: string): Invocation[];
  // Polls from outside the page, so it works while the page's clock is paused.
  waitForText(selector: string, text: string, timeoutMs?: number): Promise<void>;
  // omitBackground keeps a transparent page transparent in the image.
  screenshot(name: string, options?: { omitBackground?: boolean }): Promise<string>;
  // Closes the page the way the user's close button closes the window: unload handlers run.
  closeWindow(): Promise<void>;
  close(): Promise<void>;
}

const CLOCK_START = Date.parse('2026-01-05T09:00:00Z');

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-background-networking',
  '--disable-component-update',
  '--no-first-run',
];

// Playwright gives every launch() its own fresh, temporary profile directory.
export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
  });
}

export function artifactsDir(): string {
  const dir = process.env.ZELBRA_ARTIFACTS || join(WEB_ROOT, 'test-artifacts');
  mkdirSync(dir, { recursive: true });
  return dir;
}

// --- the stand-in bridge inside the page ---------------------------------------------

interface InPageConfig {
  commands: Record<string, Answer>;
}

// Runs in the page before its scripts; must not close over anything from this file.
function installInPageBridge(config: InPageConfig): void {
  type Report = (record: unknown) => Promise<void>;
  const report = (window as unknown as { __zelbraHarnessReport: Report }).__zelbraHarnessReport;
  const answers = new Map<string, Answer>(Object.entries(config.commands));
  const held = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const listeners = new Map<string, Set<(e: { event: string; payload: unknown }) => void>>();
  let nextId = 1;

  const invoke = (command: string, args: unknown): Promise<unknown> => {
    const id = nextId++;
    void report({ kind: 'invoke', id, command, args: args === undefined ? {} : args });
    const answer = answers.get(command);
    if (!answer) return Promise.reject(`unknown command: ${command}`);
    if ('hold' in answer) return new Promise((resolve, reject) => held.set(id, { resolve, reject }));
    if ('error' in answer) return Promise.reject(answer.error);
    return Promise.resolve(answer.value);
  };
  const listen = (event: string, handler: (e: { event: string; payload: unknown }) => void) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    const entry = (e: { event: string; payload: unknown }) => handler(e);
    listeners.get(event)!.add(entry);
    return () => {
      listeners.get(event)?.delete(entry);
    };
  };

  Object.defineProperty(window, '__ZELBRA__', {
    value: Object.freeze({ invoke, listen }),
    writable: false,
    configurable: false,
  });
  Object.defineProperty(window, '__zelbraHarness', {
    value: Object.freeze({
      emit(event: string, payload: unknown) {
        for (const handler of [...(listeners.get(event) ?? [])]) handler({ event, payload });
      },
      answer(command: string, answer: Answer) {
        answers.set(command, answer);
      },
      settle(id: number, answer: { value: unknown } | { error: unknown }) {
        const call = held.get(id);
        if (!call) throw new Error(`no held invocation ${id}`);
        held.delete(id);
        if ('error' in answer) call.reject(answer.error);
        else call.resolve(answer.value);
      },
    }),
  });

  // Chromium ignores window.close() on a page a script did not open, so the request
  // goes to the test, which closes the page itself when asked to.
  window.close = () => {
    void report({ kind: 'close' });
  };
}

type HarnessWindow = Window & {
  __zelbraHarness: {
    emit(event: string, payload: unknown): void;
    answer(command: string, answer: Answer): void;
    settle(id: number, answer: unknown): void;
  };
};

export function pagesUrl(): string {
  const url = inject('pagesUrl');
  if (!url) throw new Error('pagesUrl missing: run the browser tests with vitest.browser.config.ts');
  return url;
}

export async function openPage(browser: Browser, pageFile: string, options: OpenPageOptions = {}): Promise<PageSession> {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 420, height: 250 },
    colorScheme: options.colorScheme ?? 'light',
    locale: 'pl-PL',
  });
  // Nothing a page does may leave the machine: everything but the page server is refused.
  const base = new URL(pagesUrl());
  await context.route(
    (url) => url.origin !== base.origin,
    (route) => route.abort('blockedbyclient'),
  );
  if (options.clock) {
    // Paused: the page's timers move only when the test runs the clock.
    await context.clock.install({ time: CLOCK_START });
    await context.clock.pauseAt(CLOCK_START + 1000);
  }

  const invocations: Invocation[] = [];
  let closeRequests = 0;
  let page: Page | undefined;
  // With runBeforeUnload, close() returns before the page is gone; wait for it.
  const closeWindow = async () => {
    if (!page || page.isClosed()) return;
    const gone = page.waitForEvent('close');
    await page.close({ runBeforeUnload: true });
    await gone;
  };
  await context.exposeBinding('__zelbraHarnessReport', (_source, record: { kind: string } & Invocation) => {
    if (record.kind === 'close') {
      closeRequests += 1;
      if (options.windowClose === 'close') void closeWindow();
    } else {
      invocations.push({ id: record.id, command: record.command, args: record.args });
    }
  });
  const config: InPageConfig = { commands: options.commands ?? {} };
  await context.addInitScript(installInPageBridge, config);

  page = await context.newPage();
  const consoleLines: ConsoleLine[] = [];
  const pageErrors: Error[] = [];
  page.on('console', (message) => consoleLines.push({ type: message.type(), text: message.text() }));
  page.on('pageerror', (error) => pageErrors.push(error));
  await page.goto(new URL(pageFile, base).href);

  const session: PageSession = {
    page,
    context,
    invocations,
    closeRequests: () => closeRequests,
    closed: () => page.isClosed(),
    async waitForClosed(timeoutMs = 10_000) {
      if (page.isClosed()) return;
      await page.waitForEvent('close', { timeout: timeoutMs });
    },
    consoleLines,
    pageErrors,
    async emit(event, payload) {
      await page.evaluate(([e, p]) => (window as unknown as HarnessWindow).__zelbraHarness.emit(e as string, p), [
        event,
        payload,
      ] as const);
    },
    async answer(command, answer) {
      await page.evaluate(([c, a]) => (window as unknown as HarnessWindow).__zelbraHarness.answer(c, a), [
        command,
        answer,
      ] as const);
    },
    async settle(id, answer) {
      await page.evaluate(([i, a]) => (window as unknown as HarnessWindow).__zelbraHarness.settle(i, a), [
        id,
        answer,
      ] as const);
    },
    invocationsOf(command) {
      return invocations.filter((call) => call.command === command);
    },
    async waitForInvocation(command, count = 1, timeoutMs = 10_000) {
      const deadline = Date.now() + timeoutMs;
      for (;;) {
        const calls = session.invocationsOf(command);
        if (calls.length >= count) return calls[count - 1];
        if (Date.now() > deadline) {
          throw new Error(`${command} invoked ${calls.length} time(s), expected ${count}`);
        }
        await new Promise((done) => setTimeout(done, 20));
      }
    },
    async waitForText(selector, text, timeoutMs = 10_000) {
      const deadline = Date.now() + timeoutMs;
      let seen: string | null = null;
      while (Date.now() <= deadline) {
        seen = await page.locator(selector).textContent({ timeout: timeoutMs });
        if (seen === text) return;
        await new Promise((done) => setTimeout(done, 20));
      }
      throw new Error(`${selector} shows ${JSON.stringify(seen)}, expected ${JSON.stringify(text)}`);
    },
    async screenshot(name, { omitBackground = false } = {}) {
      const path = join(artifactsDir(), `${name}.png`);
      await page.screenshot({ path, omitBackground });
      return path;
    },
    closeWindow,
    async close() {
      await context.close();
    },
  };
  return session;
}
