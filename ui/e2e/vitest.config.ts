import { defineConfig } from 'vitest/config';

// Page tests: the built page (ui/dist) in Debian's chromium, driven by playwright-core.
export default defineConfig({
  test: {
    root: new URL('..', import.meta.url).pathname,
    include: ['e2e/**/*.test.ts'],
    environment: 'node',
    testTimeout: 30_000,
    hookTimeout: 60_000,
    fileParallelism: false,
  },
});
