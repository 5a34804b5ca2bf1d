// SFTP throughput of the back end (bridge host, sftp_upload / sftp_download on an open SSH session) beside
// OpenSSH's own sftp client in batch mode, on the same loopback sshd with the same cipher in the same run:
// a 512 MiB file up and down, directly, through a relay that delays each direction by about 10 ms
// (a round trip of about 20 ms), and to Dropbear with its default 24 KiB receive window (both clients
// with their default ciphers there). Rounds alternate the two clients; each figure is the median of the
// ratios within each round (OpenSSH's time over ours) with their spread (target ≥ 1.0 on sshd, ≥ 0.77 on Dropbear),
// against OpenSSH flushing each file to disk as the back end does (`put -f`, `get -f`); OpenSSH
// without the flush is printed beside it. Then the memory one directory listing takes: the back end's
// peak growth while it lists 120,000 names, against the size of the reply it sends (target ≤ 4).
// Runs as root (it starts sshd with a user of its own).
//   node bench/sftp_bench.mjs [build/vrlq-bridge-host] [MiB, default 512] [rounds, default 3]
import { execFileSync, spawn } from 'node:child_process';
import { chmodSync, closeSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync, writeSync } from 'node:fs';
import { createConnection, createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createInterface } from 'node:readline';
import { createHash, randomFillSync } from 'node:crypto';
import { freePort, waitForPort } from './loopback.mjs';

const HOST = resolve(process.argv[2] ?? new URL('../build/vrlq-bridge-host', import.meta.url).pathname);
const MIB = Number(process.argv[3] ?? 512);
const ROUNDS = Number(process.argv[4] ?? 3);
const USER = 'vrlqbench';
const PASSWORD = 'Loopback-bench-16';
const CIPHER = 'aes128-gcm@openssh.com';
const DELAY_MS = 10;

const work = mkdtempSync(join(tmpdir(), 'vrlq-sftp-bench-'));
chmodSync(work, 0o755);
const remoteDir = join(work, 'remote');
const cleanups = [];
const sh = (cmd) => execFileSync('sh', ['-c', cmd], { stdio: ['ignore', 'pipe', 'inherit'] }).toString();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const digest = (path) => createHash('sha256').update(readFileSync(path)).digest('hex');

// sshd with a password user (for the back end) whose key OpenSSH's sftp uses, one cipher only.
async function startSshd() {
  sh('id sshd >/dev/null 2>&1 || useradd -r -M -d /run/sshd -s /usr/sbin/nologin sshd; mkdir -p /run/sshd && chmod 755 /run/sshd');
  sh(`id ${USER} >/dev/null 2>&1 || useradd -m -s /bin/sh ${USER}; echo '${USER}:${PASSWORD}' | chpasswd`);
  sh(`mkdir -p ${remoteDir} && chown ${USER} ${remoteDir}`);
  sh(`ssh-keygen -q -t ed25519 -N '' -f ${work}/host_key && ssh-keygen -q -t ed25519 -N '' -f ${work}/client_key`);
  sh(`cp ${work}/client_key.pub ${work}/authorized_keys && chmod 644 ${work}/authorized_keys`);
  const port = await freePort();
  writeFileSync(
    join(work, 'sshd_config'),
    `Port ${port}\nListenAddress 127.0.0.1\nHostKey ${work}/host_key\nPidFile none\nUsePAM no\nPasswordAuthentication yes\n` +
      `KbdInteractiveAuthentication no\nPubkeyAuthentication yes\nAuthorizedKeysFile ${work}/authorized_keys\nStrictModes no\n` +
      `Ciphers ${CIPHER}\nSubsystem sftp /usr/lib/openssh/sftp-server\nLogLevel ERROR\n`,
  );
  const sshd = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', join(work, 'sshd_config')], { stdio: 'ignore' });
  cleanups.push(() => sshd.kill());
  await waitForPort(port);
  return port;
}

// Dropbear with host keys of its own, letting in the same user by password and by the client key.
async function startDropbear() {
  for (const type of ['ed25519', 'ecdsa', 'rsa']) sh(`dropbearkey -t ${type} -f ${work}/dropbear_${type} >/dev/null 2>&1`);
  const home = sh(`getent passwd ${USER} | cut -d: -f6`).trim();
  sh(`mkdir -p ${home}/.ssh && cp ${work}/client_key.pub ${home}/.ssh/authorized_keys && chown -R ${USER} ${home}/.ssh && ` +
     `chmod 700 ${home}/.ssh && chmod 600 ${home}/.ssh/authorized_keys`);
  const port = await freePort();
  const keys = ['ed25519', 'ecdsa', 'rsa'].flatMap((type) => ['-r', `${work}/dropbear_${type}`]);
  const dropbear = spawn('dropbear', ['-F', '-E', '-m', '-P', join(work, 'dropbear.pid'), ...keys, '-p', `127.0.0.1:${port}`],
    { stdio: 'ignore' });
  cleanups.push(() => dropbear.kill());
  await waitForPort(port);
  return port;
}

// A TCP relay that hands each chunk on DELAY_MS after it arrived, in both directions.
async function startDelayRelay(target) {
  const relay = createServer((client) => {
    const server = createConnection({ host: '127.0.0.1', port: target });
    const pipe = (from, to) => {
      from.on('data', (chunk) => setTimeout(() => to.write(chunk), DELAY_MS));
      from.on('end', () => setTimeout(() => to.end(), DELAY_MS));
      from.on('error', () => to.destroy());
    };
    pipe(client, server);
    pipe(server, client);
  });
  await new Promise((done) => relay.listen(0, '127.0.0.1', done));
  cleanups.push(() => relay.close());
  return relay.address().port;
}

// The bridge host with one SSH session open on `port`, and its process id.
async function openBackend(port) {
  const home = join(work, `home-${port}`);
  sh(`mkdir -p ${home}`);
  const host = spawn(HOST, [], {
    cwd: home,
    env: { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), SSH_AUTH_SOCK: '' },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  cleanups.push(() => host.kill('SIGKILL'));
  let nextId = 1;
  const pending = new Map();
  const call = (cmd, args) =>
    new Promise((done, fail) => {
      const id = nextId++;
      pending.set(id, { done, fail });
      host.stdin.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  createInterface({ input: host.stdout }).on('line', (line) => {
    const msg = JSON.parse(line);
    if (msg.event === 'prompt') {
      const p = msg.payload;
      const response = p.kind === 'host_key' ? { kind: 'accept_host_key', store: false } : { kind: 'text', value: PASSWORD, remember: false };
      call('prompt_respond', { nonce: p.nonce, response });
    } else if (typeof msg.channel === 'number') {
      call('session_ack', { id: 's1', bytes: Buffer.from(msg.data, 'base64').length });
    } else if (typeof msg.id === 'number' && pending.has(msg.id)) {
      const p = pending.get(msg.id);
      pending.delete(msg.id);
      if ('err' in msg) p.fail(new Error(String(msg.err)));
      else p.done(msg.ok);
    }
  });
  const spec = { host: '127.0.0.1', port, username: USER, cols: 80, rows: 24 };
  const id = await call('session_open', { spec, channel: '__CHANNEL__:1' });
  return { id, call, pid: host.pid };
}

// The peak resident memory of a process so far, in bytes.
const peakMemory = (pid) => Number(/VmHWM:\s*(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]) * 1024;

const LISTED = 120_000;

// A folder of LISTED empty files; each round lists it in a back end of its own (the peak only grows).
async function measureListing(port) {
  const dir = join(remoteDir, 'many');
  sh(`mkdir -p ${dir} && cd ${dir} && seq -f 'listed-file-%06g.txt' 1 ${LISTED} | xargs touch && chown -R ${USER} ${dir}`);
  const ratios = [];
  let failure = '';
  try {
    for (let round = 0; round < ROUNDS; round++) {
      const { id, call, pid } = await openBackend(port);
      const before = peakMemory(pid);
      const listing = await call('sftp_list', { id, path: dir });
      const growth = peakMemory(pid) - before;
      const bytes = Buffer.byteLength(JSON.stringify(listing));
      if (listing.entries.length !== LISTED) throw new Error(`listed ${listing.entries.length} names`);
      console.log(`listing of ${LISTED} names: a reply of ${(bytes / 1e6).toFixed(1)} MB, peak memory up by ${(growth / 1e6).toFixed(1)} MB`);
      ratios.push(growth / bytes);
    }
  } catch (e) {
    failure = `a round failed: ${e.message ?? e}`;
  }
  figure(`SFTP listing of ${LISTED} names, peak memory growth against the reply's size`, ratios, '<= 4', failure);
}

function makeSource(path) {
  const fd = openSync(path, 'w');
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < MIB; i++) writeSync(fd, randomFillSync(block));
  closeSync(fd);
}

const mbps = (ms) => (MIB * 1048576) / 1e6 / (ms / 1000);

// Each measurement starts with no dirty pages left: writeback of the last file (or of the source
// just made) would otherwise slow whichever transfer comes next.
async function timed(fn) {
  execFileSync('sync');
  const started = process.hrtime.bigint();
  await fn();
  return Number(process.hrtime.bigint() - started) / 1e6;
}

// Asynchronous: the relay runs in this process.
function openssh(port, batch, cipher) {
  writeFileSync(join(work, 'batch'), batch);
  const child = spawn('sftp', [
    '-q', '-b', join(work, 'batch'), '-F', '/dev/null', '-i', join(work, 'client_key'), '-P', String(port),
    '-o', 'IdentitiesOnly=yes', '-o', 'IdentityAgent=none', '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null',
    ...(cipher ? ['-o', `Ciphers=${cipher}`] : []), '-o', 'LogLevel=ERROR', `${USER}@127.0.0.1`,
  ], { stdio: ['ignore', 'ignore', 'inherit'] });
  return new Promise((done, fail) => child.on('exit', (code) => (code === 0 ? done() : fail(new Error(`sftp failed (${code})`)))));
}

const median = (v) => {
  const s = [...v].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
};

// One figure as a person and bench/run's summary read it (see bench/figure.h).
function figure(name, ratios, target, why) {
  if (ratios.length === 0) {
    const text = `not measured: ${why || 'no round ran'}`;
    console.log(`${name}: ${text}; target ${target}`);
    console.log(`FIGURE\t${name}\t${text}\t\t\t${target}`);
    return;
  }
  const [lo, hi] = [Math.min(...ratios), Math.max(...ratios)];
  console.log(`${name}: ${median(ratios).toFixed(2)} (${lo.toFixed(2)} to ${hi.toFixed(2)}, ${ratios.length} rounds); target ${target}`);
  console.log(`FIGURE\t${name}\t${median(ratios).toFixed(3)}\t${lo.toFixed(3)}\t${hi.toFixed(3)}\t${target}`);
}

async function measure(label, port, cipher = CIPHER, target = '>= 1.0') {
  const source = join(work, 'source.bin');
  const remote = join(remoteDir, `up-${port}.bin`);
  const back = join(work, `back-${port}.bin`);
  const { id, call } = await openBackend(port);
  // Per direction: our times, OpenSSH's with the flush (-f) and without, in milliseconds.
  const times = { up: { ours: [], f: [], plain: [] }, down: { ours: [], f: [], plain: [] } };
  let failure = '';
  try {
    for (let round = 0; round < ROUNDS; round++) {
      // The back end flushes every finished file to disk (the server's copy through
      // fsync@openssh.com, a download with fsync) before it renames the part; OpenSSH's `-f` does
      // the same, so that is the like-for-like figure. Without it, OpenSSH's timing ends while the
      // file may still be in memory.
      times.up.ours.push(await timed(() => call('sftp_upload', { id, local: source, remote, transfer: 'bench' })));
      times.down.ours.push(await timed(() => call('sftp_download', { id, remote, local: back, transfer: 'bench' })));
      if (digest(back) !== digest(source)) throw new Error('the back end copied different bytes');
      rmSync(back);
      rmSync(remote);
      for (const [flush, key] of [['-f ', 'f'], ['', 'plain']]) {
        times.up[key].push(await timed(() => openssh(port, `put ${flush}${source} ${remote}\n`, cipher)));
        times.down[key].push(await timed(() => openssh(port, `get ${flush}${remote} ${back}\n`, cipher)));
        rmSync(back);
        rmSync(remote);
      }
    }
  } catch (e) {
    failure = `a round failed: ${e.message ?? e}`;
  }
  for (const [what, key, verb] of [['upload', 'up', 'put'], ['download', 'down', 'get']]) {
    const t = times[key];
    const n = Math.min(t.ours.length, t.f.length);
    if (n > 0)
      console.log(
        `${label} ${what} of ${MIB} MiB: ${mbps(median(t.ours)).toFixed(1)} MB/s against OpenSSH sftp ${verb} -f ` +
          `${mbps(median(t.f)).toFixed(1)} MB/s; OpenSSH without -f ${mbps(median(t.plain)).toFixed(1)} MB/s`,
      );
    const ratios = t.f.slice(0, n).map((theirs, i) => theirs / t.ours[i]);
    figure(`SFTP ${what} of ${MIB} MiB, ${label}, against sftp ${verb} -f`, ratios, target, failure);
  }
}

try {
  const port = await startSshd();
  makeSource(join(work, 'source.bin'));
  await measure('loopback', port);
  await measure(`${2 * DELAY_MS} ms round trip (relay)`, await startDelayRelay(port));
  await measure('Dropbear, 24 KiB window', await startDropbear(), '', '>= 0.77');
  await measureListing(port);
} finally {
  for (const c of cleanups.reverse()) c();
  rmSync(work, { recursive: true, force: true });
}
