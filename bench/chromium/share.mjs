// Chromium shares the whole X screen into a LiveKit room with the LiveKit JS client, the
// way a browser-based student client would, so the app's CPU can be compared with it.
//   node share.mjs URL TOKEN MAX_BITRATE MAX_FRAMERATE
// DISPLAY names the screen. Prints "sharing" once the track is published, then runs until
// stdin closes. Chromium's user data folder is a fresh temporary one, printed first.
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const [url, token, maxBitrate, maxFramerate] = process.argv.slice(2);
if (!url || !token || !maxBitrate || !maxFramerate) {
  console.error('usage: node share.mjs URL TOKEN MAX_BITRATE MAX_FRAMERATE');
  process.exit(2);
}
const here = dirname(fileURLToPath(import.meta.url));
const client = readFileSync(join(here, 'node_modules/livekit-client/dist/livekit-client.umd.js'));
// getDisplayMedia needs a secure context: a page on loopback is one.
const server = createServer((req, res) => {
  if (req.url === '/livekit-client.js') {
    res.writeHead(200, { 'content-type': 'text/javascript' }).end(client);
  } else {
    res.writeHead(200, { 'content-type': 'text/html' }).end('<script src="/livekit-client.js"></script>');
  }
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const profile = mkdtempSync(join(tmpdir(), 'zelbra-chromium-'));
console.log(`profile ${profile}`);
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: false,
  args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream',
    '--auto-select-desktop-capture-source=Entire screen', '--enable-usermedia-screen-capturing'],
});
try {
  const page = context.pages()[0] ?? (await context.newPage());
  await page.goto(`http://127.0.0.1:${server.address().port}/`);
  await page.evaluate(async ({ url, token, maxBitrate, maxFramerate }) => {
    const { Room, VideoPresets } = window.LivekitClient;
    const room = new Room();
    await room.connect(url, token, { autoSubscribe: false });
    await room.localParticipant.setScreenShareEnabled(true,
      { audio: false, resolution: { width: 1920, height: 1080, frameRate: maxFramerate } },
      { videoCodec: 'vp8', simulcast: false,
        screenShareEncoding: { maxBitrate, maxFramerate } });
    window.room = room;
  }, { url, token, maxBitrate: Number(maxBitrate), maxFramerate: Number(maxFramerate) });
  console.log('sharing');
  await new Promise((resolve) => process.stdin.on('close', resolve).resume());
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}
