// The files panel on the real back end (build/vrlq-bridge-host) beside an SSH session to OpenSSH's sshd on
// loopback, started here with its own host key, a password user and the sftp subsystem (OpenSSH's, or
// the scripted server of tests/tools for names no real server lists).
import type { ChildProcess } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { chmodSync, copyFileSync, existsSync, lstatSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync, symlinkSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, describe, expect, it } from 'vitest';
import { attachBackend, type Backend } from './backend';
import { usePage } from './harness';
import { addSshHost, connectSshHost, SSH_HOME, startSshd } from './sshd';
import { withoutWebgl } from './terminalPage';

const t = usePage();
const REMOTE_HOME = SSH_HOME;
const home = mkdtempSync(join(tmpdir(), 'vrlq-files-'));
const serverDir = mkdtempSync(join(tmpdir(), 'vrlq-files-sshd-'));
const tag = `e2e-${process.pid}`;
const backends: Backend[] = [];
const sshds: ChildProcess[] = [];
afterAll(async () => {
  for (const backend of backends) await backend.close();
  for (const sshd of sshds) sshd.kill();
  rmSync(home, { recursive: true, force: true });
  rmSync(serverDir, { recursive: true, force: true });
  for (const name of ['down.bin', 'up.bin', 'huge.bin', 'dir', 'linked', 'link']) rmSync(join(REMOTE_HOME, `${tag}-${name}`), { recursive: true, force: true });
});

const poll = { timeout: 30_000 };
const sha256 = (path: string) => createHash('sha256').update(readFileSync(path)).digest('hex');

/** sshd on a free loopback port in a folder of its own, with `sftp` as its sftp subsystem. */
async function startServer(sftp?: string): Promise<number> {
  const server = await startSshd(mkdtempSync(join(serverDir, 'sshd-')), sftp);
  sshds.push(server.process);
  return server.port;
}

/** A file of random bytes for the server's user. */
function serverFile(name: string, size: number) {
  const path = join(REMOTE_HOME, name);
  writeFileSync(path, randomBytes(size));
  chmodSync(path, 0o644);
  return path;
}

const rows = (page: Page) =>
  page.locator('.stage .xterm-rows').first().evaluate((r) => [...r.children].map((c) => (c.textContent ?? '').replace(/\u00a0/g, ' ').trimEnd()));
const pane = (page: Page, side: 'local' | 'remote') => page.locator(`[data-side="${side}"]`);
const row = (page: Page, side: 'local' | 'remote', name: string) =>
  pane(page, side).locator('.frow', { has: page.locator(`.fname:text-is("${name}")`) });
const queueStates = (page: Page) => page.locator('.qrow .qstate').allTextContents();

/** A page on a back end of its own with `folder` as home, and an SSH session to 127.0.0.1:`port` in it. */
async function openSession(folder: string, port: number): Promise<Page> {
  const page = await t.newPage();
  await withoutWebgl(page);
  backends.push(await attachBackend(page, { SSH_AUTH_SOCK: '' }, folder));
  await page.goto(t.url);
  await page.locator('.shells .host').first().waitFor();
  await addSshHost(page, 'sftp-lo', port);
  await connectSshHost(page, 'sftp-lo');
  return page;
}

describe('the files panel on the real back end', () => {
  it('uploads by dragging, downloads with the arrow, shows progress and keeps the terminal echoing', { timeout: 180_000 }, async () => {
    const port = await startServer();
    writeFileSync(join(home, `${tag}-up.bin`), randomBytes(3 << 20));
    const down = serverFile(`${tag}-down.bin`, (2 << 20) + 7);
    const huge = serverFile(`${tag}-huge.bin`, 100 << 20);
    // A folder on the server and a link to it.
    mkdirSync(join(REMOTE_HOME, `${tag}-linked`));
    writeFileSync(join(REMOTE_HOME, `${tag}-linked`, 'inside.txt'), 'inside');
    symlinkSync(`${tag}-linked`, join(REMOTE_HOME, `${tag}-link`));

    const page = await openSession(home, port);

    // The panel starts in the local home and the server's starting folder.
    await page.click('text="SFTP"');
    await row(page, 'local', `${tag}-up.bin`).waitFor();
    await row(page, 'remote', `${tag}-down.bin`).waitFor();

    // Upload by dragging a row from the local pane onto the remote one.
    await row(page, 'local', `${tag}-up.bin`).dragTo(pane(page, 'remote'));
    await expect.poll(() => queueStates(page), poll).toEqual(['done']);
    expect(sha256(join(REMOTE_HOME, `${tag}-up.bin`))).toBe(sha256(join(home, `${tag}-up.bin`)));

    // Download with the arrow.
    await row(page, 'remote', `${tag}-down.bin`).click();
    await page.click('button[title="Download the selected files"]');
    await expect.poll(() => queueStates(page), poll).toEqual(['done', 'done']);
    expect(sha256(join(home, `${tag}-down.bin`))).toBe(sha256(down));
    expect(existsSync(join(home, `${tag}-down.bin.part`))).toBe(false);

    // While 100 MiB come down, the queue shows its progress and the terminal of the same session answers.
    await page.click('text=Clear finished');
    await row(page, 'remote', `${tag}-huge.bin`).click();
    await page.click('button[title="Download the selected files"]');
    await expect.poll(async () => (await queueStates(page)).join(), poll).toMatch(/^\d+%$/);
    // The panel holds the keyboard, so the line goes to the session as a panel's write does (the
    // only session of this back end is s1).
    await page.evaluate(() => window.__VRLQ_IPC__!.invoke('session_write', { id: 's1', data: 'echo files-$((6*7))\r' }));
    await expect.poll(async () => (await rows(page)).includes('files-42'), poll).toBe(true);
    await expect.poll(() => queueStates(page), poll).toEqual(['done']);
    expect(sha256(join(home, `${tag}-huge.bin`))).toBe(sha256(huge));

    // New folder asks for the name in a dialog of the page; a name that is taken is said there.
    const folder = `${tag}-dir`;
    const newFolder = async (name: string) => {
      await page.click('button[title="New folder"]');
      const ask = page.getByRole('dialog', { name: 'New folder' });
      await ask.getByLabel('Name').fill(name);
      await ask.getByRole('button', { name: 'Create' }).click();
      return ask;
    };
    const ask = await newFolder(folder);
    await expect.poll(() => ask.count(), poll).toBe(0);
    await row(page, 'remote', folder).waitFor();
    expect(statSync(join(REMOTE_HOME, folder)).isDirectory()).toBe(true);
    const again = await newFolder(folder);
    await expect.poll(() => again.locator('.warn').count(), poll).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => again.count()).toBe(0);
    expect(await page.getByRole('dialog', { name: 'Files' }).count()).toBe(1);

    // A link to a folder opens as one; deleting it removes the link, not the folder.
    await row(page, 'remote', `${tag}-link`).dblclick();
    await row(page, 'remote', 'inside.txt').waitFor();
    await page.click('[data-side="remote"] button[title="Up one level"]');
    await row(page, 'remote', `${tag}-link`).click();
    await page.click('button[title="Delete the selected items"]');
    await expect.poll(() => row(page, 'remote', `${tag}-link`).count(), poll).toBe(0);
    expect(existsSync(join(REMOTE_HOME, `${tag}-linked`, 'inside.txt'))).toBe(true);
    expect(() => lstatSync(join(REMOTE_HOME, `${tag}-link`))).toThrow();

    // Delete removes the selected folder and file from the server.
    await row(page, 'remote', folder).click();
    await row(page, 'remote', `${tag}-up.bin`).click({ modifiers: ['Control'] });
    await page.click('button[title="Delete the selected items"]');
    await expect.poll(() => row(page, 'remote', folder).count(), poll).toBe(0);
    expect(existsSync(join(REMOTE_HOME, folder))).toBe(false);
    expect(existsSync(join(REMOTE_HOME, `${tag}-up.bin`))).toBe(false);
  });

  it('marks the names a server chose that cannot be file names, and saves them only under a name given', { timeout: 120_000 }, async () => {
    // The test user runs the scripted server from a folder it may read.
    const script = join(serverDir, 'scripted_sftp.py');
    copyFileSync(new URL('../../tests/tools/scripted_sftp.py', import.meta.url).pathname, script);
    chmodSync(script, 0o755);
    chmodSync(serverDir, 0o755);
    const port = await startServer(`${script} names`);
    const own = mkdtempSync(join(tmpdir(), 'vrlq-files-names-'));
    try {
      const page = await openSession(own, port);
      await page.click('text="SFTP"');
      await row(page, 'remote', 'plain.txt').waitFor();
      await page.check('text=Show hidden files');
      expect(await pane(page, 'remote').locator('.frow .fname').allTextContents()).toEqual(['⚠ .bash_login␀ (copy).txt', 'plain.txt', '⚠ sub/evil']);

      // "sub/evil" comes down under the name given.
      await pane(page, 'remote').locator('.frow', { hasText: 'sub/evil' }).click();
      await page.click('button[title="Download the selected files"]');
      const ask = page.getByRole('dialog', { name: 'Save under which name?' });
      await expect.poll(() => ask.locator('input').inputValue(), poll).toBe('sub_evil');
      await ask.getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => queueStates(page), poll).toEqual(['done']);
      expect(readFileSync(join(own, 'sub_evil'), 'utf8')).toBe('server bytes\n');

      // The name holding NUL cannot even be asked for: the server would cut it too. Nothing is written.
      await pane(page, 'remote').locator('.frow', { hasText: '.bash_login␀ (copy).txt' }).click();
      await page.click('button[title="Download the selected files"]');
      await expect.poll(() => ask.locator('input').inputValue(), poll).toBe('.bash_login_ (copy).txt');
      await ask.getByRole('button', { name: 'Save' }).click();
      await expect.poll(() => queueStates(page), poll).toEqual(['done', 'failed']);
      expect(await page.locator('.qrow .qerr').textContent()).toBe(
        'invalid args `remote` for command `sftp_download`: a path cannot hold a NUL character',
      );
      expect(readdirSync(own).filter((n) => n.includes('bash_login'))).toEqual([]);
    } finally {
      rmSync(own, { recursive: true, force: true });
    }
  });
});
