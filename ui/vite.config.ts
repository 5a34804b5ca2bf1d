import { defineConfig } from 'vitest/config';

// The page is served from the program itself under a policy that allows scripts of its own origin
// only, so the build must not inline any script; each bridge module stays a chunk of its own.
export default defineConfig({
  base: '/',
  build: {
    outDir: 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    sourcemap: false,
  },
  test: {
    environment: 'jsdom',
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
