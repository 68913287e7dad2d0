// Plays the student in a real browser for the end-to-end tests: opens the sign-in
// address the app handed to its browser, signs in on the identity server's page and
// waits until the app's loopback listener has answered.
//   node scripts/browser-login.mjs <url> <user> <password> [screenshot.png]
import { chromium } from 'playwright-core';

const [url, user, password, screenshot] = process.argv.slice(2);
if (!url || !user || !password) {
  console.error('usage: browser-login.mjs <url> <user> <password> [screenshot.png]');
  process.exit(2);
}

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? '/usr/bin/chromium',
  args: [
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
});
try {
  const page = await browser.newPage();
  await page.goto(url);
  await page.fill('#username', user);
  await page.fill('#password', password);
  await Promise.all([
    page.waitForURL(/^http:\/\/127\.0\.0\.1:\d+\/zelbra-desktop\/callback/, { timeout: 60_000 }),
    page.click('#kc-login'),
  ]);
  await page.waitForLoadState('load');
  if (screenshot) await page.screenshot({ path: screenshot });
  console.log((await page.textContent('body'))?.trim());
} finally {
  await browser.close();
}
