// Throughput of the page's terminal view (output filter, acknowledgements, xterm.js) against xterm.js
// writing the same bytes alone, in the same chromium and run. Both are fed the same 64 KiB batches
// the back end's pump sends, never more than 512 KiB ahead of what was acknowledged as drawn.
// Measured twice: with xterm.js's DOM renderer (as on a display without WebGL) and with WebGL.
//   node bench/terminal_view_bench.mjs [megabytes]      (needs ui/dist: make build)
//   DOM_ONLY=1 node bench/terminal_view_bench.mjs       (the DOM renderer only)
import { createReadStream, existsSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { extname, join, normalize } from 'node:path';

const ui = new URL('../ui/', import.meta.url).pathname;
const dist = join(ui, 'dist');
const xterm = join(ui, 'node_modules/@xterm/xterm/lib/xterm.js');
const webglAddon = join(ui, 'node_modules/@xterm/addon-webgl/lib/addon-webgl.js');
const unicodeAddon = join(ui, 'node_modules/@xterm/addon-unicode11/lib/addon-unicode11.js');
const { chromium } = createRequire(join(ui, 'package.json'))('playwright-core');
const MEGABYTES = Number(process.argv[2] ?? 50);
const ROUNDS = 4;

if (!existsSync(join(dist, 'index.html'))) throw new Error('no built page in ui/dist: run make build first');

const types = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.png': 'image/png' };
const server = createServer((req, res) => {
  const path = new URL(req.url ?? '/', 'http://x').pathname;
  const bench = { '/bench/xterm.js': xterm, '/bench/addon-webgl.js': webglAddon, '/bench/addon-unicode11.js': unicodeAddon };
  const file = bench[path] ?? join(dist, normalize(path === '/' ? '/index.html' : path));
  if ((!file.startsWith(dist) && !bench[path]) || !existsSync(file)) return res.writeHead(404).end();
  res.writeHead(200, { 'Content-Type': types[extname(file)] ?? 'application/octet-stream' });
  createReadStream(file).pipe(res);
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const url = `http://127.0.0.1:${server.address().port}/`;

const browser = await chromium.launch({
  executablePath: process.env.VRLQ_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update', '--no-first-run'],
});
async function measure(webgl) {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  if (!webgl) {
    // As on a display without WebGL: both terminals draw with xterm.js's DOM renderer.
    await page.addInitScript(() => {
      const getContext = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return kind === 'webgl2' || kind === 'webgl' ? null : getContext.call(this, kind, ...rest);
      };
    });
  }

  // A bridge that opens one session, hands the bench its byte channel and counts acknowledgements.
  await page.addInitScript(() => {
    const bench = { channel: null, spec: null, acked: 0, onAck: () => {} };
    window.bench = bench;
    window.__VRLQ_IPC__ = Object.freeze({
      invoke: async (cmd, args) => {
        if (cmd === 'local_shells') return [{ id: 'bash', label: 'bash', elevated: false }];
        if (cmd === 'session_open') {
          bench.spec = args.spec;
          return 's1';
        }
        if (cmd === 'session_ack') {
          bench.acked += args.bytes;
          bench.onAck();
        }
        return null;
      },
      channel: (onMessage) => {
        bench.channel = onMessage;
        return '__CHANNEL__:1';
      },
      listen: () => 1,
      unlisten: () => {},
    });
  });
  await page.goto(url);
  await page.dblclick('.shells .host');
  await page.locator('.termhost .xterm-screen').waitFor();
  await page.waitForFunction(() => window.bench.channel !== null);
  await page.addScriptTag({ url: '/bench/xterm.js' });
  await page.addScriptTag({ url: '/bench/addon-unicode11.js' });
  if (webgl) await page.addScriptTag({ url: '/bench/addon-webgl.js' });

  const renderer = await page.evaluate(() => (document.querySelector('.termhost .xterm-rows') ? 'dom' : 'webgl'));

  // Prepares the batches (log lines with colour, as a busy server prints them) and the reference terminal.
  await page.evaluate((megabytes) => {
    const line = (n) =>
      `\x1b[90m2026-12-14 10:${String(n % 60).padStart(2, '0')}:07\x1b[0m \x1b[32mINFO\x1b[0m worker-${n % 8} ` +
      `processed job ${100000 + n} for site erp.example.com in ${n % 997} ms — ok\r\n`;
    const text = Array.from({ length: 2000 }, (_, n) => line(n)).join('');
    const block = new TextEncoder().encode(text);
    const BATCH = 65536;
    const total = megabytes * 1024 * 1024;
    const data = new Uint8Array(total);
    for (let at = 0; at < total; at += block.length) data.set(block.subarray(0, Math.min(block.length, total - at)), at);
    window.batches = [];
    for (let at = 0; at < total; at += BATCH) window.batches.push(data.subarray(at, at + BATCH));

    // The reference sits in a pane of its own on the same stage, styled as the view's; whichever
    // terminal is not being measured is hidden.
    const pane = document.createElement('div');
    pane.className = 'pane';
    pane.style.visibility = 'hidden';
    const host = document.createElement('div');
    host.className = 'termhost';
    pane.appendChild(host);
    document.querySelector('.stage').appendChild(pane);
    window.panes = { view: document.querySelector('.termhost').parentElement, reference: pane };
    window.show = (which) => {
      window.panes.view.style.visibility = which === 'view' ? 'visible' : 'hidden';
      window.panes.reference.style.visibility = which === 'reference' ? 'visible' : 'hidden';
    };
    // The same size, drawing options and Unicode version as the view's terminal without a look.
  const { cols, rows } = window.bench.spec;
  const reference = new window.Terminal({
    cols, rows, scrollback: 10000, fontSize: 13, lineHeight: 1.2, allowTransparency: true, minimumContrastRatio: 4.5,
    fontFamily: '"Cascadia Mono","JetBrains Mono",Consolas,monospace', allowProposedApi: true, cursorBlink: true,
    theme: { background: '#00000000', foreground: '#E6E6E6', cursor: '#FF6700' },
  });
  reference.loadAddon(new window.Unicode11Addon.Unicode11Addon());
  reference.unicode.activeVersion = '11';
    reference.open(host);
    if (window.WebglAddon) reference.loadAddon(new window.WebglAddon.WebglAddon());
    window.reference = { term: reference, host };

    // Feeds every batch, at most 512 KiB ahead of acknowledgements; resolves with the seconds taken.
    window.feed = (write, ackedSoFar, onAck) =>
      new Promise((resolve) => {
        const WINDOW = 524288;
        const start = performance.now();
        const base = ackedSoFar();
        let sent = 0;
        let next = 0;
        const pump = () => {
          const acked = ackedSoFar() - base;
          if (acked >= total) return resolve((performance.now() - start) / 1000);
          while (next < window.batches.length && sent - acked < WINDOW) {
            const batch = window.batches[next++];
            sent += batch.length;
            write(batch);
          }
        };
        onAck(pump);
        pump();
      });
  }, MEGABYTES);
  const referenceRenderer = await page.evaluate(() => (window.reference.host.querySelector('.xterm-rows') ? 'dom' : 'webgl'));

  const runView = () =>
    page.evaluate(() => {
      const b = window.bench;
      window.show('view');
      return window.feed((batch) => b.channel(batch), () => b.acked, (fn) => (b.onAck = fn));
    });
  const runReference = () =>
    page.evaluate(() => {
      let acked = 0;
      let onAck = () => {};
      const term = window.reference.term;
      window.show('reference');
      return window.feed(
        (batch) =>
          term.write(batch, () => {
            acked += batch.length;
            onAck();
          }),
        () => acked,
        (fn) => (onAck = fn),
      );
    });

  const view = [];
  const reference = [];

  for (let round = 0; round < ROUNDS; round++) {
    // Alternate which goes first, so neither always inherits the other's garbage.
    if (round % 2 === 0) {
      view.push(await runView());
      reference.push(await runReference());
    } else {
      reference.push(await runReference());
      view.push(await runView());
    }
  }
  await page.close();
  return { renderer, referenceRenderer, view, reference };
}

const results = process.env.DOM_ONLY ? [await measure(false)] : [await measure(false), await measure(true)];
await browser.close();
server.close();

const best = (s) => Math.min(...s);
const mbps = (s) => MEGABYTES / s;
for (const { renderer, referenceRenderer, view, reference } of results) {
  const v = mbps(best(view));
  const r = mbps(best(reference));
  const runs = (list) => list.map((s) => s.toFixed(2)).join(' ');
  console.log(`terminal view  (${renderer}): ${v.toFixed(1)} MB/s   (runs: ${runs(view)} s)`);
  console.log(`xterm.js alone (${referenceRenderer}): ${r.toFixed(1)} MB/s   (runs: ${runs(reference)} s)`);
  console.log(`ratio view / xterm.js: ${(v / r).toFixed(2)}   (${MEGABYTES} MB of coloured log lines, best of ${ROUNDS})`);
}
