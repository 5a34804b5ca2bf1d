// One user's way through the program, on the real back end (build/vrlq-bridge-host) with a home and
// data folder of its own: a local shell, its size, the host tree across a restart, a setting and where
// its value comes from, an OpenSSH config import, Telnet and raw TCP through a SOCKS5 proxy on loopback,
// SSH with a password to a loopback OpenSSH server, split view with broadcast, and closing it all.
// Later features add their steps here.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer, type AddressInfo, type Server } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, describe, expect, it } from 'vitest';
import { attachBackend, type Backend } from './backend';
import { usePage } from './harness';
import { freePort, waitForPort } from './loopback';
import { withoutWebgl } from './terminalPage';

const t = usePage();
const home = mkdtempSync(join(tmpdir(), 'vrlq-journey-'));
/** The loopback sshd's own folder: configuration and host key. */
const sshdDir = mkdtempSync(join(tmpdir(), 'vrlq-journey-sshd-'));
let backend: Backend | undefined;
/** The loopback servers this test started. */
const spawned: ChildProcess[] = [];
const servers: Server[] = [];
afterAll(async () => {
  await backend?.close();
  for (const child of spawned) child.kill();
  for (const server of servers) server.close();
  rmSync(home, { recursive: true, force: true });
  rmSync(sshdDir, { recursive: true, force: true });
});

/** One query against the program's own database file. */
const sql = (query: string) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(home, 'data', 'com.qarn.vorlantique', 'inventory.db'), query], { encoding: 'utf8' }).trim();

const poll = { timeout: 20_000 };
const PROMPT = /[#$]$/;

/** A page on a back end started over `home`, once the host tree has been read. */
async function start(): Promise<Page> {
  const page = await t.newPage();
  await withoutWebgl(page);
  backend = await attachBackend(page, {}, home);
  await page.goto(t.url);
  await page.locator('.shells .host').first().waitFor();
  return page;
}

/** The rows of the terminal in `scope` (DOM renderer), trailing blanks removed, empty rows dropped. */
const rows = (scope: ReturnType<Page['locator']>) =>
  scope.locator('.xterm-rows:visible').first().evaluate((r) =>
    [...r.children].map((c) => (c.textContent ?? '').replace(/\u00a0/g, ' ').replace(/\s+$/, '')).filter((l) => l),
  );
const lastRow = async (scope: ReturnType<Page['locator']>) => (await rows(scope)).at(-1) ?? '';

/** Types a command into the focused terminal and waits for the line `expected` below it. */
async function run(page: Page, scope: ReturnType<Page['locator']>, command: string, expected: RegExp) {
  await page.keyboard.type(command);
  await page.keyboard.press('Enter');
  let found = '';
  await expect
    .poll(async () => {
      const all = await rows(scope);
      const at = all.findIndex((l) => l.endsWith(command));
      found = at >= 0 ? (all.slice(at + 1).find((l) => expected.test(l)) ?? '') : '';
      return found !== '';
    }, poll)
    .toBe(true);
  return found;
}

/** The account the loopback sshd lets in with a password (the tests run as root, so they make it). */
const SSH_USER = 'vrlqtest';
const SSH_PASSWORD = 'Loopback-pass-16';

/** OpenSSH's sshd on a free loopback port with a host key of its own; its port and key fingerprint. */
async function startSshd() {
  execFileSync('flock', ['/tmp/vrlq-test-users.lock', 'sh', '-c', [
    'id sshd >/dev/null 2>&1 || useradd -r -M -d /run/sshd -s /usr/sbin/nologin sshd',
    'mkdir -p /run/sshd && chmod 755 /run/sshd',
    `id ${SSH_USER} >/dev/null 2>&1 || useradd -m -s /bin/sh ${SSH_USER}`,
    `echo '${SSH_USER}:${SSH_PASSWORD}' | chpasswd`,
  ].join('\n')]);
  const key = join(sshdDir, 'host_ed25519');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
  const port = await freePort();
  const config = join(sshdDir, 'sshd_config');
  writeFileSync(config, [
    `Port ${port}`, 'ListenAddress 127.0.0.1', `HostKey ${key}`, 'PidFile none', 'UsePAM no', 'PasswordAuthentication yes',
    'KbdInteractiveAuthentication no', 'PubkeyAuthentication no', 'StrictModes no', '',
  ].join('\n'));
  spawned.push(spawn('/usr/sbin/sshd', ['-D', '-e', '-f', config], { stdio: 'ignore' }));
  await waitForPort(port);
  const fingerprint = execFileSync('ssh-keygen', ['-lf', `${key}.pub`], { encoding: 'utf8' }).split(' ')[1];
  return { port, fingerprint };
}

const menu = async (page: Page, entry: string) => {
  await page.getByRole('button', { name: 'Add a host or group' }).click();
  await page.getByRole('menuitem', { name: entry }).click();
};
const treeText = (page: Page) => page.locator('.tree > .grp .rowname, .tree > .host .rowname').allTextContents();
const rowButton = async (page: Page, row: string, name: string) => {
  await page.locator('.grp, .host').filter({ has: page.locator('.rowname', { hasText: new RegExp(`^${row}$`) }) }).hover();
  await page.getByRole('button', { name }).click();
};
/** Closes the first tab, confirming when its session still runs. */
async function closeFirstTab(page: Page) {
  const tabs = page.locator('.tab');
  const label = (await tabs.locator('.tablabel').first().textContent())!;
  const before = await tabs.count();
  await tabs.first().hover();
  await page.getByRole('button', { name: `Close ${label}` }).first().click();
  const confirm = page.getByRole('dialog', { name: 'Close this session?' });
  await expect.poll(async () => (await confirm.count()) + before - (await tabs.count())).toBeGreaterThan(0);
  if (await confirm.count()) await confirm.getByRole('button', { name: 'Close', exact: true }).click();
  await expect.poll(() => tabs.count()).toBe(before - 1);
}

/** The processes whose parent is `pid` (the shells a back end runs). */
const childrenOf = (pid: number) =>
  readdirSync('/proc')
    .filter((d) => /^\d+$/.test(d))
    .filter((d) => {
      try {
        const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
        const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
        return fields[0] !== 'Z' && Number(fields[1]) === pid;
      } catch {
        return false; // ended meanwhile
      }
    });
const bashRow = (page: Page) => page.locator('.shells .host').filter({ has: page.locator('.rowname', { hasText: /^bash$/ }) });

describe('a user’s journey on the real back end', () => {
  it('works a local shell, the host tree, settings, an import, Telnet, raw TCP through a proxy, SSH and split view, and closes cleanly', { timeout: 180_000 }, async () => {
    let page = await start();
    const stage = page.locator('.stage');

    // A local bash from the host tree: it answers a command.
    await bashRow(page).dblclick();
    await expect.poll(() => lastRow(stage), poll).toMatch(PROMPT);
    await run(page, stage, 'echo hello', /^hello$/);

    // The shell's terminal follows the window's size.
    const sizeNow = async () => {
      const [cols, rowsN] = (await page.locator('footer .size').textContent())!.split('×');
      return `${rowsN} ${cols}`;
    };
    const before = await sizeNow();
    expect(await run(page, stage, 'stty size', /^\d+ \d+$/)).toBe(before);
    await page.setViewportSize({ width: 900, height: 560 });
    await expect.poll(sizeNow, poll).not.toBe(before);
    const after = await sizeNow();
    await page.keyboard.press('Control+L');
    expect(await run(page, stage, 'stty size', /^\d+ \d+$/)).toBe(after);

    // A group and a host in it, still there after the back end starts again.
    await menu(page, 'New group');
    let dialog = page.getByRole('dialog', { name: 'New group' });
    await dialog.locator('#gd-name').fill('Staging');
    await dialog.getByRole('button', { name: 'Add group' }).click();
    await rowButton(page, 'Staging', 'New host in Staging');
    dialog = page.getByRole('dialog', { name: 'New host' });
    await dialog.locator('#hd-name').fill('app-01');
    await dialog.locator('#hd-address').fill('10.0.7.1');
    await dialog.getByRole('button', { name: 'Add host' }).click();
    await expect.poll(() => treeText(page)).toEqual(['Staging', 'app-01']);

    await page.keyboard.press('Escape');
    await backend!.close();
    await page.context().close();
    page = await start();
    await expect.poll(() => treeText(page)).toEqual(['Staging', 'app-01']);

    // A global setting reaches the host, which says where its value comes from.
    await page.getByRole('button', { name: 'Settings', exact: true }).click();
    dialog = page.getByRole('dialog', { name: 'Settings' });
    const termType = dialog.getByRole('textbox', { name: 'Terminal-type string' });
    await termType.fill('vt220');
    await expect.poll(() => dialog.locator('.setcount').textContent(), poll).toMatch(/^1 setting overridden here\./);
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
    await rowButton(page, 'app-01', 'Settings for app-01');
    dialog = page.getByRole('dialog', { name: 'Settings' });
    const row = dialog.locator('.setrow[data-key="term_type"]');
    await expect.poll(() => row.locator('input').inputValue(), poll).toBe('vt220');
    expect(await row.locator('.origin').first().textContent()).toBe('global');
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);

    // The user's OpenSSH client configuration, with an Include.
    mkdirSync(join(home, '.ssh'), { recursive: true });
    writeFileSync(join(home, '.ssh', 'config'), 'Include extra\nHost web1\n  HostName 10.0.0.5\n  User deploy\n');
    writeFileSync(join(home, '.ssh', 'extra'), 'Host db2\n  HostName 10.0.0.6\n  Port 2222\n');
    await menu(page, 'Import ~/.ssh/config');
    const report = page.getByRole('dialog', { name: 'Import finished' });
    await expect.poll(() => report.locator('p').first().textContent(), poll).toMatch(/ 2 hosts added\./);
    await report.getByRole('button', { name: 'Done' }).click();
    await expect.poll(() => treeText(page)).toEqual(['SSH config', 'db2', 'web1', 'Staging', 'app-01']);

    // A Telnet tab to a loopback busybox telnetd, and a raw tab to a loopback server that echoes in capitals, through a
    // SOCKS5 proxy (the target named by its number, since loopback names never take a proxy).
    const telnetPort = await freePort();
    const socksPort = await freePort();
    spawned.push(spawn('busybox', ['telnetd', '-F', '-b', `127.0.0.1:${telnetPort}`, '-l', '/bin/sh'], { stdio: 'ignore' }));
    spawned.push(spawn('microsocks', ['-i', '127.0.0.1', '-p', String(socksPort)], { stdio: 'ignore' }));
    const echo = createServer((sock) => sock.on('data', (d) => sock.write(d.toString('latin1').toUpperCase())));
    await new Promise<void>((resolve) => echo.listen(0, '127.0.0.1', resolve));
    servers.push(echo);
    await Promise.all([waitForPort(telnetPort), waitForPort(socksPort)]);

    const addHost = async (name: string, protocol: string, address: string, port: number, username = '') => {
      await menu(page, 'New host');
      const d = page.getByRole('dialog', { name: 'New host' });
      await d.locator('#hd-name').fill(name);
      await d.locator('#hd-protocol').selectOption(protocol);
      await d.locator('#hd-address').fill(address);
      await d.locator('#hd-port').fill(String(port));
      await d.locator('#hd-user').fill(username);
      await d.getByRole('button', { name: 'Add host' }).click();
      await expect.poll(async () => (await treeText(page)).includes(name)).toBe(true);
    };
    const hostRow = (name: string) => page.locator('.host').filter({ has: page.locator('.rowname', { hasText: new RegExp(`^${name}$`) }) });

    await addHost('telnet-lo', 'telnet', '127.0.0.1', telnetPort);
    await hostRow('telnet-lo').dblclick();
    await expect.poll(() => page.locator('.tab.on .tablabel').textContent()).toBe('telnet-lo');
    await expect.poll(() => lastRow(page.locator('.stage')), poll).toMatch(PROMPT);
    await run(page, page.locator('.stage'), 'echo telnet-$((40+2))', /^telnet-42$/);

    await addHost('echo-socks', 'raw', '2130706433', (echo.address() as AddressInfo).port);
    await rowButton(page, 'echo-socks', 'Settings for echo-socks');
    dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.getByRole('combobox', { name: 'Proxy type' }).selectOption('socks5');
    await dialog.getByRole('textbox', { name: 'Proxy host' }).fill('127.0.0.1');
    await dialog.locator('.setrow[data-key="proxy_port"] input').fill(String(socksPort));
    await expect.poll(() => sql('SELECT profile_json FROM host WHERE label = \'echo-socks\''), poll).toBe(
      `{"proxy_type":"socks5","proxy_host":"127.0.0.1","proxy_port":${socksPort}}`,
    );
    await page.keyboard.press('Escape');
    await hostRow('echo-socks').dblclick();
    await expect.poll(() => page.locator('.tab.on .tablabel').textContent()).toBe('echo-socks');
    await expect.poll(() => page.locator('footer .status').textContent(), poll).toBe('Connected');
    await page.keyboard.type('ping');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await rows(page.locator('.stage'))).some((l) => l.includes('PING')), poll).toBe(true);
    await closeFirstTab(page);
    await closeFirstTab(page);

    // An SSH tab to a loopback OpenSSH server: the new host key is asked about once, the password every time.
    const sshd = await startSshd();
    await addHost('sshd-lo', 'ssh', '127.0.0.1', sshd.port, SSH_USER);
    const hostKey = page.getByRole('dialog', { name: 'Unknown host key' });
    const password = page.getByRole('dialog', { name: 'Password required' });
    for (const round of [1, 2]) {
      await hostRow('sshd-lo').dblclick();
      if (round === 1) {
        await hostKey.waitFor();
        expect(await hostKey.locator('.facts').textContent()).toBe(`Host127.0.0.1:${sshd.port}Algorithmssh-ed25519SHA-256${sshd.fingerprint}`);
        await hostKey.getByRole('button', { name: 'Accept and connect' }).click();
      }
      // The key is checked before any login, so on the second round the password is the first question.
      await password.waitFor();
      expect(await page.getByRole('dialog').count()).toBe(1);
      expect(await password.locator('p').first().textContent()).toBe(`Enter the password for ${SSH_USER} on 127.0.0.1.`);
      await password.locator('input.pw').fill(SSH_PASSWORD);
      await password.getByRole('button', { name: 'Connect' }).click();
      await expect.poll(() => page.locator('footer .status').textContent(), poll).toBe('Connected');
      await expect.poll(() => lastRow(page.locator('.stage')), poll).toMatch(PROMPT);
      await run(page, page.locator('.stage'), 'id -un', new RegExp(`^${SSH_USER}$`));
      await run(page, page.locator('.stage'), `echo ssh-$((40+${round}))`, new RegExp(`^ssh-${40 + round}$`));
      const crypto = page.locator('footer .crypto');
      expect(await crypto.textContent()).toMatch(/^(chacha20-poly1305|aes(128|192|256)-(gcm|ctr))/);
      expect(await crypto.getAttribute('title')).toContain(`cipher: ${await crypto.textContent()}`);
      await expect.poll(() => page.locator('footer .latency').textContent(), poll).toMatch(/^\d+(\.\d+)? ms$/);
      await closeFirstTab(page);
    }

    // Two shells side by side; one line typed once reaches both.
    for (let i = 0; i < 2; i++) {
      await bashRow(page).dblclick();
      await expect.poll(() => page.locator('.tab').count()).toBe(i + 1);
      await expect.poll(() => lastRow(page.locator('.stage')), poll).toMatch(PROMPT);
    }
    await page.click('text=⿴ Split all');
    await page.click('text=Broadcast');
    expect(await page.locator('footer .flag.warn').textContent()).toBe('BROADCASTING TO 2');
    const panes = page.locator('.pane');
    await expect.poll(() => panes.count()).toBe(2);
    await page.click('.pane.focused .termhost');
    await page.keyboard.type('echo both-$((20+22))');
    await page.keyboard.press('Enter');
    for (const n of [0, 1]) await expect.poll(async () => (await rows(panes.nth(n))).includes('both-42'), poll).toBe(true);
    await page.click('text=Exit split');

    // Closing every tab ends every session; the back end then ends on its own without complaint.
    while ((await page.locator('.tab').count()) > 0) await closeFirstTab(page);
    expect(await page.locator('footer .status').textContent()).toBe('No session');
    await expect.poll(() => childrenOf(backend!.pid), poll).toEqual([]);
    await backend!.close();
    backend = undefined;
    expect(t.problems).toEqual([]);
  });
});
