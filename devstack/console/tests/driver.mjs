// Drives the console in a headless Chromium for the back end's tests: reads one JSON
// command per line on standard input and answers each with one JSON line,
// {"ok": true, "value": ...} or {"ok": false, "error": "..."}.
//   goto {url} | fill {selector, value} | click {selector} | focus {selector}
//   eval {expression} | mouse_move {x, y} (page pixels) | mouse_button {action: down|up, button: left|middle|right}
//   wheel {dx, dy} | press {key} | screenshot {path} | console (what the page logged) | quit
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const profile = mkdtempSync(join(tmpdir(), 'zelbra-console-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  viewport: { width: 1280, height: 800 },
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    // The LiveKit server sits in a private namespace; plain host candidates make the
    // connection's set-up independent of mDNS, which that network does not have.
    '--disable-features=WebRtcHideLocalIpsWithMdns',
  ],
});
const page = context.pages()[0] ?? (await context.newPage());
const console_ = [];
page.on('console', (m) => console_.push(`${m.type()}: ${m.text()}`));
page.on('pageerror', (e) => console_.push(`pageerror: ${e.message}`));

const TIMEOUT = 20_000;
const commands = {
  goto: ({ url }) => page.goto(url, { timeout: TIMEOUT }).then((r) => r?.status()),
  fill: ({ selector, value }) => page.fill(selector, value, { timeout: TIMEOUT }),
  click: ({ selector }) => page.click(selector, { timeout: TIMEOUT }),
  focus: ({ selector }) => page.focus(selector, { timeout: TIMEOUT }),
  eval: ({ expression }) => page.evaluate(expression),
  mouse_move: ({ x, y }) => page.mouse.move(x, y),
  mouse_button: ({ action, button }) => (action === 'down' ? page.mouse.down({ button }) : page.mouse.up({ button })),
  wheel: ({ dx, dy }) => page.mouse.wheel(dx, dy),
  press: ({ key }) => page.keyboard.press(key),
  screenshot: ({ path }) => page.screenshot({ path }).then(() => path),
  console: () => console_.splice(0),
};

let finished = false;
async function quit() {
  if (finished) return;
  finished = true;
  await context.close().catch(() => undefined);
  rmSync(profile, { recursive: true, force: true });
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  if (!line.trim()) continue;
  let answer;
  try {
    const { do: name, ...args } = JSON.parse(line);
    if (name === 'quit') break;
    const command = commands[name];
    if (!command) throw new Error(`unknown command ${name}`);
    answer = { ok: true, value: (await command(args)) ?? null };
  } catch (e) {
    answer = { ok: false, error: String(e?.message ?? e) };
  }
  process.stdout.write(`${JSON.stringify(answer)}\n`);
}
await quit();
