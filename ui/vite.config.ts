import { readFileSync } from 'node:fs';
import { defineConfig } from 'vitest/config';

// The version is defined once, in package.json; the page shows it in its status bar.
const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string };

// The page is served from the program itself under a policy that allows scripts of its own origin
// only, so the build must not inline any script; each bridge module stays a chunk of its own.
export default defineConfig({
  base: '/',
  define: { __APP_VERSION__: JSON.stringify(version) },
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
