// Many sessions at once through the bridge host: 50 local shells print without end while a reader
// acknowledges every batch as it arrives; prints the slowest session's rate against the fastest's
// (target ≥ 0.5) and how long a keystroke takes to echo in one more shell meanwhile (target < 100 ms);
// first, the back end's memory per extra shell (target < 2 MB).
//   node bench/sessions_bench.mjs [build/vrlq-bridge-host] [sessions, default 50]
import { spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';

const HOST = resolve(process.argv[2] ?? new URL('../build/vrlq-bridge-host', import.meta.url).pathname);
const SESSIONS = Number(process.argv[3] ?? 50);
const WARMUP_MS = 1000;
const MEASURE_MS = 5000;
const ECHO_TRIES = 20;
const SETTLE_MS = 2000;

const home = mkdtempSync(join(tmpdir(), 'vrlq-sessions-bench-'));
const host = spawn(HOST, [], {
  cwd: home,
  env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), SHELL: '/bin/sh' },
  stdio: ['pipe', 'pipe', 'inherit'],
});
let nextId = 1;
const pending = new Map();
const received = new Map(); // channel → bytes since the measurement started
const onChannel = new Map(); // channel → (text) => void
const sessionOf = new Map(); // channel → session id
let counting = false;

const call = (cmd, args) =>
  new Promise((resolve, reject) => {
    const id = nextId++;
    pending.set(id, { resolve, reject });
    host.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
  });
createInterface({ input: host.stdout }).on('line', (line) => {
  const msg = JSON.parse(line);
  if (typeof msg.channel === 'number') {
    const bytes = Buffer.from(msg.data, 'base64');
    if (counting) received.set(msg.channel, (received.get(msg.channel) ?? 0) + bytes.length);
    onChannel.get(msg.channel)?.(bytes.toString('latin1'));
    const id = sessionOf.get(msg.channel);
    if (id) host.stdin.write(`${JSON.stringify({ id: nextId++, cmd: 'session_ack', args: { id, bytes: bytes.length } })}\n`);
  } else if (typeof msg.id === 'number' && pending.has(msg.id)) {
    const p = pending.get(msg.id);
    pending.delete(msg.id);
    if ('err' in msg) p.reject(new Error(String(msg.err)));
    else p.resolve(msg.ok);
  }
});

async function open(channel) {
  const spec = { protocol: 'local', host: 'sh', port: 0, username: '', cols: 120, rows: 40 };
  const id = await call('session_open', { spec, channel: `__CHANNEL__:${channel}` });
  sessionOf.set(channel, id);
  return id;
}
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

try {
  // The back end's own memory (proportional set size) with one shell and with ten more.
  const pss = () => Number(/Pss:\s+(\d+)/.exec(readFileSync(`/proc/${host.pid}/smaps_rollup`, 'utf8'))[1]) / 1024;
  const ids = [await open(1)];
  await sleep(SETTLE_MS);
  const oneTab = pss();
  for (let c = 2; c <= 11; c++) ids.push(await open(c));
  await sleep(SETTLE_MS);
  const perTab = (pss() - oneTab) / 10;
  console.log(`back end (bridge host) memory: ${oneTab.toFixed(1)} MiB with one shell, ${perTab.toFixed(2)} MiB per extra shell (target < 2; ratio ${(perTab / 2).toFixed(2)})`);
  for (let c = 12; c <= SESSIONS; c++) ids.push(await open(c));
  const quiet = SESSIONS + 1;
  const quietId = await open(quiet);
  for (const id of ids) await call('session_write', { id, data: 'yes "$(printf %070d 0)"\r' });
  await sleep(WARMUP_MS);
  counting = true;
  const started = Date.now();

  // Keystrokes into the quiet shell while the others stream: each one's echo.
  const echoes = [];
  for (let i = 0; i < ECHO_TRIES; i++) {
    const key = String.fromCharCode(97 + (i % 26));
    const seen = new Promise((resolve) => onChannel.set(quiet, (text) => text.includes(key) && resolve()));
    const t0 = performance.now();
    await call('session_write', { id: quietId, data: key });
    await seen;
    echoes.push(performance.now() - t0);
    await sleep(MEASURE_MS / ECHO_TRIES / 2);
  }
  await sleep(Math.max(0, MEASURE_MS - (Date.now() - started)));
  counting = false;
  const seconds = (Date.now() - started) / 1000;

  const rates = ids.map((_, i) => (received.get(i + 1) ?? 0) / seconds / 1e6);
  const slowest = Math.min(...rates);
  const fastest = Math.max(...rates);
  const total = rates.reduce((a, b) => a + b, 0);
  echoes.sort((a, b) => a - b);
  const median = echoes[Math.floor(echoes.length / 2)];
  const worst = echoes.at(-1);
  console.log(`${SESSIONS} sessions streaming: ${total.toFixed(1)} MB/s together, slowest ${slowest.toFixed(2)} MB/s, fastest ${fastest.toFixed(2)} MB/s`);
  console.log(`ratio slowest / fastest: ${(slowest / fastest).toFixed(2)}   (target >= 0.5)`);
  console.log(`keystroke echo meanwhile: median ${median.toFixed(1)} ms, worst ${worst.toFixed(1)} ms   (target < 100 ms; ratio worst / 100 ms: ${(worst / 100).toFixed(2)})`);
  for (const id of [...ids, quietId]) await call('session_close', { id });
} finally {
  host.stdin.end();
  await new Promise((r) => host.once('exit', r));
  rmSync(home, { recursive: true, force: true });
}
