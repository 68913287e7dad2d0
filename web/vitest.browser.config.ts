import { defineConfig } from 'vitest/config';

// Page tests in headless Chromium (tests/browser). They build the pages first and
// start a browser, so they get generous limits and run one file at a time.
export default defineConfig({
  test: {
    include: ['tests/browser/**/*.browser.test.ts'],
    environment: 'node',
    testTimeout: 60_000,
    hookTimeout: 120_000,
    fileParallelism: false,
  },
});
