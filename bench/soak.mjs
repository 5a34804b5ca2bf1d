// A long run of one bridge host under mixed load: 50 sessions streaming at once (20 local shells
// running `yes`, 20 raw TCP sessions reading a pattern server whose every byte is checked, 10 SSH
// sessions to a loopback sshd running `yes`), SFTP uploads and downloads back to back on one more
// SSH session (each checked against its source), and a vault re-key every minute after which the
// stored login password must still open (a new SSH session logs in from the vault without asking).
// Prints per minute the host's memory and the fairness of the streaming sessions (the slowest
// session's bytes against the fastest's, overall and per kind); fails on any lost or changed byte,
// a session that ends, or a secret that no longer opens.
// Runs as root (it starts sshd with a user of its own). Not part of `make test`: bench/run starts it
// only with VRLQ_SOAK=1.
//   node bench/soak.mjs [build/vrlq-bridge-host] [minutes, default 30]
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, closeSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { createHash, randomFillSync } from 'node:crypto';
import { freePort, waitForPort } from './loopback.mjs';

const HOST = resolve(process.argv[2] ?? new URL('../build/vrlq-bridge-host', import.meta.url).pathname);
const MINUTES = Number(process.argv[3] ?? 30);
const KINDS = { local: 20, raw: 20, ssh: 10 };
const SFTP_MIB = 64;
const USER = 'vrlqsoak';
const PASSWORD = 'Loopback-soak-16';
const MINUTE_MS = Number(process.env.VRLQ_SOAK_MINUTE_MS ?? 60_000); // shorter only to try the script

const work = mkdtempSync(join(tmpdir(), 'vrlq-soak-'));
chmodSync(work, 0o755);
const cleanups = [];
const failures = [];
const fail = (what) => {
  if (failures.length < 20) console.error(`FAILED: ${what}`);
  failures.push(what);
};
const sh = (cmd) => execFileSync('sh', ['-c', cmd], { stdio: ['ignore', 'pipe', 'inherit'] }).toString();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const digest = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

const listen = (server) => new Promise((done) => server.listen(0, '127.0.0.1', () => done(server.address().port)));

// The raw sessions' server: byte k of every connection is PATTERN[k % 251], written as fast as the
// session reads it.
const PERIOD = 251;
const PATTERN = Buffer.alloc(PERIOD * 1024, 0).map((_, i) => (i % PERIOD) * 7 % 256);
async function startPatternServer() {
  const server = createServer((socket) => {
    let offset = 0;
    const pump = () => {
      for (;;) {
        const start = offset % PERIOD;
        const chunk = PATTERN.subarray(start, start + 65536);
        offset += chunk.length;
        if (!socket.write(chunk)) return socket.once('drain', pump);
      }
    };
    socket.on('error', () => {});
    pump();
  });
  cleanups.push(() => server.close());
  return listen(server);
}

async function startSshd() {
  sh('id sshd >/dev/null 2>&1 || useradd -r -M -d /run/sshd -s /usr/sbin/nologin sshd; mkdir -p /run/sshd && chmod 755 /run/sshd');
  sh(`id ${USER} >/dev/null 2>&1 || useradd -m -s /bin/sh ${USER}; echo '${USER}:${PASSWORD}' | chpasswd`);
  sh(`mkdir -p ${work}/remote && chown ${USER} ${work}/remote`);
  sh(`ssh-keygen -q -t ed25519 -N '' -f ${work}/host_key`);
  const port = await freePort();
  writeFileSync(
    join(work, 'sshd_config'),
    `Port ${port}\nListenAddress 127.0.0.1\nHostKey ${work}/host_key\nPidFile none\nUsePAM no\nPasswordAuthentication yes\n` +
      `KbdInteractiveAuthentication no\nPubkeyAuthentication no\nStrictModes no\nMaxStartups 100\nMaxSessions 100\n` +
      `Subsystem sftp /usr/lib/openssh/sftp-server\nLogLevel ERROR\n`,
  );
  const sshd = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', join(work, 'sshd_config')], { stdio: 'ignore' });
  cleanups.push(() => sshd.kill());
  await waitForPort(port);
  return port;
}

// ---- the bridge host ------------------------------------------------------------------------------

const home = join(work, 'home');
sh(`mkdir -p ${home}`);
const host = spawn(HOST, [], {
  cwd: home,
  env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), SHELL: '/bin/sh', SSH_AUTH_SOCK: '' },
  stdio: ['pipe', 'pipe', 'inherit'],
});
cleanups.push(() => host.kill('SIGKILL'));
let nextId = 1;
const pending = new Map();
const sessions = new Map(); // channel → { id, kind, bytes (this minute), onData }
let passwordsAllowed = true; // after the first login the password must come from the vault
const call = (cmd, args) =>
  new Promise((done, failed) => {
    const id = nextId++;
    pending.set(id, { done, failed });
    host.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
  });
const send = (cmd, args) => host.stdin.writableEnded || host.stdin.write(`${JSON.stringify({ id: nextId++, cmd, args })}\n`);
createInterface({ input: host.stdout }).on('line', (line) => {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    // The host may be cut off mid-line once it ends; before that every line is whole.
    if (!host.stdin.writableEnded) fail(`the host wrote a line that is not JSON: ${line.slice(0, 80)}`);
    return;
  }
  if (typeof msg.channel === 'number') {
    const bytes = Buffer.from(msg.data, 'base64');
    const s = sessions.get(msg.channel);
    if (!s) return;
    s.bytes += bytes.length;
    s.onData?.(bytes);
    if (s.id) send('session_ack', { id: s.id, bytes: bytes.length });
    else s.early += bytes.length; // output before the open's answer: acknowledged once the id is known
  } else if (msg.event === 'prompt') {
    const p = msg.payload;
    let response = { kind: 'accept_host_key', store: false };
    if (p.kind !== 'host_key') {
      if (!passwordsAllowed) fail(`asked for ${p.kind} although the vault holds it: the stored secret was lost`);
      response = passwordsAllowed ? { kind: 'text', value: PASSWORD, remember: true } : { kind: 'cancel' };
    }
    send('prompt_respond', { nonce: p.nonce, response });
  } else if (msg.event === 'session_state' && /^closed/.test(msg.payload.state)) {
    for (const s of sessions.values())
      if (s.id === msg.payload.id && !s.closing) fail(`${s.kind} session ${s.id} ended: ${JSON.stringify(msg.payload)}`);
  } else if (typeof msg.id === 'number' && pending.has(msg.id)) {
    const p = pending.get(msg.id);
    pending.delete(msg.id);
    if ('err' in msg) p.failed(new Error(String(msg.err)));
    else p.done(msg.ok);
  }
});

let nextChannel = 1;
async function open(kind, spec, onData) {
  const channel = nextChannel++;
  const s = { kind, bytes: 0, early: 0, onData };
  sessions.set(channel, s);
  s.id = await call('session_open', { spec, channel: `__CHANNEL__:${channel}` });
  if (s.early) send('session_ack', { id: s.id, bytes: s.early });
  return s;
}

// Every byte of a raw session checked against the pattern.
function patternChecker(label) {
  let offset = 0;
  return (bytes) => {
    for (let at = 0; at < bytes.length; at += 65536) {
      const piece = bytes.subarray(at, at + 65536);
      const start = offset % PERIOD;
      if (!piece.equals(PATTERN.subarray(start, start + piece.length))) fail(`${label}: bytes lost or changed after ${offset}`);
      offset += piece.length;
    }
  };
}

const memory = () => {
  const status = readFileSync(`/proc/${host.pid}/status`, 'utf8');
  const rss = Number(/VmRSS:\s+(\d+)/.exec(status)[1]) / 1024;
  const pss = Number(/Pss:\s+(\d+)/.exec(readFileSync(`/proc/${host.pid}/smaps_rollup`, 'utf8'))[1]) / 1024;
  return `${rss.toFixed(0)} MiB resident, ${pss.toFixed(0)} MiB proportional`;
};

function fairness() {
  const ratio = (list) => (list.length ? Math.min(...list) / Math.max(...list, 1) : 1);
  const all = [...sessions.values()].filter((s) => s.streaming);
  const parts = Object.keys(KINDS).map((k) => `${k} ${ratio(all.filter((s) => s.kind === k).map((s) => s.bytes)).toFixed(2)}`);
  const total = all.reduce((n, s) => n + s.bytes, 0);
  if (process.env.VRLQ_SOAK_DEBUG) console.log(all.map((s) => `${s.kind}:${s.bytes}`).join(' '));
  const line = `fairness ${ratio(all.map((s) => s.bytes)).toFixed(2)} (${parts.join(', ')}), ${(total / 1e6 / (MINUTE_MS / 1000)).toFixed(1)} MB/s in all`;
  for (const s of all) s.bytes = 0;
  return line;
}

// SFTP up and down, back to back, each round checked.
async function transfers(sshPort, until) {
  const source = join(work, 'source.bin');
  const fd = openSync(source, 'w');
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < SFTP_MIB; i++) writeSync(fd, randomFillSync(block));
  closeSync(fd);
  const want = digest(source);
  const files = await open('sftp', { host: '127.0.0.1', port: sshPort, username: USER, cols: 80, rows: 24 });
  let rounds = 0;
  while (Date.now() < until && failures.length === 0) {
    const remote = join(work, 'remote', 'up.bin');
    const back = join(work, 'back.bin');
    await call('sftp_upload', { id: files.id, local: source, remote, transfer: 'soak' });
    await call('sftp_download', { id: files.id, remote, local: back, transfer: 'soak' });
    if (digest(back) !== want) fail(`SFTP round ${rounds + 1} brought back different bytes`);
    rmSync(back);
    rounds++;
  }
  return rounds;
}

try {
  const patternPort = await startPatternServer();
  const sshPort = await startSshd();
  await call('vault_create', { master: 'soak-0' });
  const sshSpec = { host: '127.0.0.1', port: sshPort, username: USER, cols: 120, rows: 40, remember_secret: true };
  // The first login stores the password; every later one takes it from the vault.
  const first = await open('ssh', sshSpec);
  passwordsAllowed = false;
  const stream = async (s, line) => {
    await call('session_write', { id: s.id, data: line });
    s.streaming = true;
  };
  const yes = 'yes "$(printf %070d 0)"\r';
  await stream(first, yes);
  for (let i = 1; i < KINDS.ssh; i++) await stream(await open('ssh', sshSpec), yes);
  for (let i = 0; i < KINDS.local; i++)
    await stream(await open('local', { protocol: 'local', host: 'sh', port: 0, username: '', cols: 120, rows: 40 }), yes);
  for (let i = 0; i < KINDS.raw; i++) {
    const s = await open('raw', { protocol: 'raw', host: '127.0.0.1', port: patternPort, username: '', cols: 80, rows: 24 }, patternChecker(`raw ${i + 1}`));
    s.streaming = true;
  }
  const secrets = (await call('vault_list', {})).map((s) => s.secret_ref);
  console.log(`${sessions.size} sessions streaming; the vault holds ${secrets.length} secret(s); memory at start: ${memory()}`);
  for (const s of sessions.values()) s.bytes = 0;

  const started = Date.now();
  const until = started + MINUTES * MINUTE_MS;
  const sftp = transfers(sshPort, until);
  for (let minute = 1; minute <= MINUTES && failures.length === 0; minute++) {
    await sleep(started + minute * MINUTE_MS - Date.now());
    // Re-key, then a new login must take the password from the vault unlocked with the new passphrase.
    const rekeyed = await call('vault_rekey', { old: `soak-${minute - 1}`, new: `soak-${minute}` });
    await call('vault_unlock', { master: `soak-${minute}` });
    const listed = (await call('vault_list', {})).map((s) => s.secret_ref);
    if (rekeyed !== secrets.length || JSON.stringify(listed) !== JSON.stringify(secrets))
      fail(`after the re-key of minute ${minute} the vault lists ${JSON.stringify(listed)}`);
    const probe = await open('ssh', sshSpec);
    probe.closing = true;
    await call('session_close', { id: probe.id });
    console.log(`minute ${minute}: ${memory()}; ${fairness()}; re-keyed ${rekeyed} secret(s)`);
  }
  const rounds = await sftp;
  console.log(`${rounds} SFTP rounds of ${SFTP_MIB} MiB up and down, each checked`);
  for (const s of sessions.values()) s.closing = true;
  host.stdin.end();
  await new Promise((done) => host.on('exit', done));
} catch (e) {
  fail(e.message);
} finally {
  for (const c of cleanups.reverse()) c();
  rmSync(work, { recursive: true, force: true });
}
console.log(failures.length ? `soak FAILED: ${failures.length} fault(s)` : `soak passed: ${MINUTES} minute(s), no byte or secret lost`);
process.exit(failures.length ? 1 : 0);
