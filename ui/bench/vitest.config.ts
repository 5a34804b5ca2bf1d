import { defineConfig } from 'vitest/config';

// Benchmarks of the page: the built page (ui/dist) in Debian's chromium, like the page tests.
export default defineConfig({
  test: {
    root: new URL('..', import.meta.url).pathname,
    include: ['bench/**/*.bench.ts'],
    environment: 'node',
    testTimeout: 300_000,
    hookTimeout: 60_000,
  },
});
