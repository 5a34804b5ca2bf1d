// The settings dialog on the real back end (build/vrlq-bridge-host): a setting written one entry per
// line keeps its lines, and each line acts, beside an SSH session to OpenSSH's sshd on loopback.
import type { ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { createConnection } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { attachBackend, type Backend } from './backend';
import { usePage } from './harness';
import { freePort } from './loopback';
import { addSshHost, connectSshHost, startSshd } from './sshd';
import { withoutWebgl } from './terminalPage';

const t = usePage();
const serverDir = mkdtempSync(join(tmpdir(), 'vrlq-settings-sshd-'));
let backend: Backend | undefined;
let sshd: ChildProcess | undefined;
afterAll(async () => {
  await backend?.close();
  sshd?.kill();
  rmSync(serverDir, { recursive: true, force: true });
});

const poll = { timeout: 30_000 };

/** The first line a server sends through the loopback port, or the error of connecting. */
const greeting = (port: number) =>
  new Promise<string>((resolve) => {
    const c = createConnection({ host: '127.0.0.1', port });
    c.setEncoding('latin1');
    c.on('data', (text: string) => {
      c.destroy();
      resolve(text.split('\r\n')[0]);
    });
    c.on('error', (e) => resolve(e.message));
  });

describe('the settings dialog on the real back end', () => {
  it('writes two local forwards on two lines, reads them back as two lines, and both listen', { timeout: 120_000 }, async () => {
    const server = await startSshd(serverDir);
    sshd = server.process;
    const page = await t.newPage();
    await withoutWebgl(page);
    backend = await attachBackend(page, { SSH_AUTH_SOCK: '' });
    await page.goto(t.url);
    await page.locator('.hosttree').waitFor();
    await addSshHost(page, 'tunnels', server.port);
    const host = page.locator('.host').filter({ has: page.locator('.rowname', { hasText: /^tunnels$/ }) });
    await host.waitFor();

    const [first, second] = [await freePort(), await freePort()];
    const forwards = [`${first}:127.0.0.1:${server.port}`, `${second}:127.0.0.1:${server.port}`];
    await host.hover();
    await page.getByRole('button', { name: 'Settings for tunnels' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    await dialog.getByLabel('Search settings').fill('forward');
    const field = dialog.getByRole('textbox', { name: 'Local port forwards' });
    await field.click();
    await page.keyboard.type(forwards[0]);
    await page.keyboard.press('Enter');
    await page.keyboard.type(forwards[1]);
    const read = () =>
      page.evaluate(async () => {
        const hosts = (await window.__VRLQ_IPC__!.invoke('tree_load', {})) as { hosts: { id: number }[] };
        const view = (await window.__VRLQ_IPC__!.invoke('settings_read', { scope: { kind: 'host', id: hosts.hosts[0].id } })) as {
          resolved: Record<string, unknown>;
        };
        return view.resolved.local_forwards;
      });
    await expect.poll(read, poll).toBe(forwards.join('\n'));
    // Opened again, the field shows the two lines.
    await page.keyboard.press('Escape');
    await host.hover();
    await page.getByRole('button', { name: 'Settings for tunnels' }).click();
    await dialog.getByLabel('Search settings').fill('forward');
    await expect.poll(() => field.inputValue(), poll).toBe(forwards.join('\n'));
    await page.keyboard.press('Escape');

    await connectSshHost(page, 'tunnels');
    // Each forward leads to the server's own port: the greeting of sshd comes through both.
    for (const port of [first, second]) await expect.poll(() => greeting(port), poll).toMatch(/^SSH-2\.0-OpenSSH/);
    expect(t.problems).toEqual([]);
  });
});
