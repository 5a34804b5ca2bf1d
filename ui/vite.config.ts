import { readFileSync } from 'node:fs';
import type { Plugin } from 'vite';
import { defineConfig } from 'vitest/config';

// The program's version is written once, in package.json; the build of the back end reads it too.
const { version } = JSON.parse(readFileSync(new URL('./package.json', import.meta.url), 'utf8')) as { version: string };

// Builds with VRLQ_WORKFLOW=1 show the openers of the workflow panels; they go to a folder of their own
// so the shipped page (dist) is never replaced by them.
const workflow = process.env.VRLQ_WORKFLOW === '1';

// The terminal's chunk (xterm.js, a third of a megabyte) is fetched on demand, after the first view
// has drawn; the first tab needs it at once. Named in the page's head as a module to preload, it is
// fetched while the main script renders, so that a double-click right after the first view is not
// held up behind its download.
function preloadTerminalChunk(): Plugin {
  return {
    name: 'vrlq-preload-terminal',
    transformIndexHtml: {
      order: 'post',
      handler(_html, ctx) {
        const chunk = Object.values(ctx.bundle ?? {}).find(
          (c) => c.type === 'chunk' && c.isDynamicEntry && c.facadeModuleId?.endsWith('/src/terminal/TerminalView.tsx'),
        );
        if (!chunk) return [];
        return [{ tag: 'link', attrs: { rel: 'modulepreload', crossorigin: true, href: `/${chunk.fileName}` }, injectTo: 'head' }];
      },
    },
  };
}

// The page is served from the program itself under a policy that allows scripts of its own origin
// only, so the build must not inline any script; each bridge module stays a chunk of its own.
export default defineConfig({
  base: '/',
  plugins: [preloadTerminalChunk()],
  // The page is written against React's API and runs on Preact's compatibility layer: a main script
  // of 91 KB instead of 215, parsed, evaluated and rendered sooner at start-up (docs/page.md).
  resolve: {
    alias: [
      { find: /^react-dom\/client$/, replacement: 'preact/compat/client' },
      { find: /^react-dom$/, replacement: 'preact/compat' },
      { find: /^react\/jsx-runtime$/, replacement: 'preact/jsx-runtime' },
      { find: /^react\/jsx-dev-runtime$/, replacement: 'preact/jsx-dev-runtime' },
      { find: /^react$/, replacement: 'preact/compat' },
    ],
  },
  define: { __VRLQ_VERSION__: JSON.stringify(version), __VRLQ_WORKFLOW__: JSON.stringify(workflow) },
  build: {
    outDir: workflow ? 'dist-workflow' : 'dist',
    emptyOutDir: true,
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
    target: 'es2022',
    sourcemap: false,
  },
  // Tests run in Node; a test that needs a DOM says so in its first line (// @vitest-environment
  // jsdom): jsdom started for every file took two thirds of the unit tests' time (on two cores
  // they took 36 s against 57 s).
  test: {
    environment: 'node',
    include: ['src/**/*.test.{ts,tsx}'],
  },
});
