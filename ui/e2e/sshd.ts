// OpenSSH's sshd on a free loopback port for end-to-end tests on the real back end: its own host
// key, a user logging in by password and the sftp subsystem.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { expect } from 'vitest';
import { freePort, waitForPort } from './loopback';

export const SSH_USER = 'vrlqtest';
export const SSH_PASSWORD = 'Loopback-pass-16';
export const SSH_HOME = `/home/${SSH_USER}`;

export interface Sshd {
  port: number;
  process: ChildProcess;
}

/** Starts sshd with its files in `dir` (the test removes it), `sftp` as its sftp subsystem and the
 * `extra` configuration lines; the caller kills the process. */
export async function startSshd(dir: string, sftp = '/usr/lib/openssh/sftp-server', extra = ''): Promise<Sshd> {
  execFileSync('flock', ['/tmp/vrlq-test-users.lock', 'sh', '-c', 'id sshd >/dev/null 2>&1 || useradd -r -M -d /run/sshd -s /usr/sbin/nologin sshd; mkdir -p /run/sshd && chmod 755 /run/sshd']);
  execFileSync('flock', ['/tmp/vrlq-test-users.lock', 'sh', '-c', `id ${SSH_USER} >/dev/null 2>&1 || useradd -m -s /bin/sh ${SSH_USER}; echo '${SSH_USER}:${SSH_PASSWORD}' | chpasswd`]);
  const key = join(dir, 'host_ed25519');
  execFileSync('ssh-keygen', ['-q', '-t', 'ed25519', '-N', '', '-f', key]);
  const port = await freePort();
  const config = join(dir, 'sshd_config');
  writeFileSync(
    config,
    `Port ${port}\nListenAddress 127.0.0.1\nHostKey ${key}\nPidFile none\nUsePAM no\nPasswordAuthentication yes\n` +
      `KbdInteractiveAuthentication no\nPubkeyAuthentication no\nStrictModes no\nSubsystem sftp ${sftp}\nLogLevel ERROR\n${extra}`,
  );
  const process = spawn('/usr/sbin/sshd', ['-D', '-e', '-f', config], { stdio: 'ignore' });
  await waitForPort(port);
  return { port, process };
}

/** Adds the SSH host `name` for the server through the New host dialog. */
export async function addSshHost(page: Page, name: string, port: number) {
  await page.getByRole('button', { name: 'Add a host or group' }).click();
  await page.getByRole('menuitem', { name: 'New host' }).click();
  const d = page.getByRole('dialog', { name: 'New host' });
  await d.locator('#hd-name').fill(name);
  await d.locator('#hd-protocol').selectOption('ssh');
  await d.locator('#hd-address').fill('127.0.0.1');
  await d.locator('#hd-port').fill(String(port));
  await d.locator('#hd-user').fill(SSH_USER);
  await d.getByRole('button', { name: 'Add host' }).click();
}

/** Opens the host's session: its key accepted and its password given, until it is connected. */
export async function connectSshHost(page: Page, name: string) {
  const poll = { timeout: 30_000 };
  await page.locator('.host').filter({ has: page.locator('.rowname', { hasText: new RegExp(`^${name}$`) }) }).dblclick();
  const prompt = page.getByRole('dialog');
  await expect.poll(() => prompt.locator('h2').textContent(), poll).toBe('Unknown host key');
  await prompt.getByRole('button', { name: 'Accept and connect' }).click();
  await expect.poll(() => prompt.locator('h2').textContent(), poll).toBe('Password required');
  await prompt.getByPlaceholder('Password').fill(SSH_PASSWORD);
  await prompt.getByRole('button', { name: 'Connect' }).click();
  await expect.poll(() => page.locator('footer .status').textContent(), poll).toBe('Connected');
}
