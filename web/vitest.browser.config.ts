import { defineConfig } from 'vitest/config';

// Page behaviour in headless Chromium: `npm run test:browser`. Kept apart from the
// fast jsdom/node tests that `npm test` runs.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.browser.test.ts'],
    environment: 'node',
    globalSetup: ['tests/browser/globalSetup.ts'],
    // The machine is shared: one browser at a time.
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 120_000,
  },
});
