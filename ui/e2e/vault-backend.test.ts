// The vault and key dialogs on the real back end: a real vault in a real database file, and a key
// file that OpenSSH's own tools read.
import { execFileSync } from 'node:child_process';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { attachBackend, useBackend } from './backend';
import { usePage } from './harness';

const t = usePage();
const live = useBackend();

const dialog = (page: Page) => page.getByRole('dialog');
const title = (page: Page) => dialog(page).locator('h2').textContent();
const vaultLabel = (page: Page) => page.locator('.vaultbtn').textContent();
const sql = (query: string) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(live.backend!.home, 'data', 'com.qarn.vorlantique', 'inventory.db'), query], { encoding: 'utf8' }).trim();

describe('on the real back end', () => {
  it('creates, locks, unlocks, forgets, and changes the passphrase of the vault', async () => {
    const page = await t.newPage();
    live.backend = await attachBackend(page);
    await page.goto(t.url);
    await expect.poll(() => vaultLabel(page)).toBe('Vault locked');
    await page.click('.vaultbtn');
    await expect.poll(() => title(page)).toBe('Create the vault');
    await page.getByLabel('Master passphrase').fill('first pass');
    await page.getByLabel('Confirm', { exact: true }).fill('first pass');
    await dialog(page).getByRole('button', { name: 'Create', exact: true }).click();
    await expect.poll(() => vaultLabel(page), { timeout: 15_000 }).toBe('Vault unlocked');
    expect(sql('SELECT COUNT(*) FROM vault_meta')).toBe('1');

    await dialog(page).getByRole('button', { name: 'Lock', exact: true }).click();
    await expect.poll(() => title(page)).toBe('Unlock the vault');
    await expect.poll(() => vaultLabel(page)).toBe('Vault locked');
    await page.getByLabel('Master passphrase').fill('not it');
    await dialog(page).getByRole('button', { name: 'Unlock', exact: true }).click();
    await expect.poll(() => dialog(page).locator('.warn').textContent(), { timeout: 15_000 }).toBe('wrong passphrase');
    await page.getByLabel('Master passphrase').fill('first pass');
    await dialog(page).getByRole('button', { name: 'Unlock', exact: true }).click();
    await expect.poll(() => vaultLabel(page), { timeout: 15_000 }).toBe('Vault unlocked');

    // A row of the table (as a login stores one) is listed and forgotten; nothing is opened for the list.
    sql("INSERT INTO vault_secret VALUES ('ask:password:root@db1', zeroblob(12), zeroblob(20), 1700000000)");
    await page.keyboard.press('Escape');
    await page.click('.vaultbtn');
    await expect.poll(() => dialog(page).locator('.vref').allTextContents()).toEqual(['Password for root@db1']);
    await dialog(page).getByRole('button', { name: 'Forget ask:password:root@db1', exact: true }).click();
    await expect.poll(() => dialog(page).locator('.vref').count()).toBe(0);
    expect(sql('SELECT COUNT(*) FROM vault_secret')).toBe('0');

    await dialog(page).getByRole('button', { name: 'Change the master passphrase', exact: true }).click();
    await page.getByLabel('Current passphrase').fill('first pass');
    await page.getByLabel('New passphrase', { exact: true }).fill('second pass');
    await page.getByLabel('Confirm new passphrase').fill('second');
    expect(await dialog(page).getByRole('button', { name: 'Change it', exact: true }).isDisabled()).toBe(true);
    await page.getByLabel('Confirm new passphrase').fill('second pass');
    await dialog(page).getByRole('button', { name: 'Change it', exact: true }).click();
    await expect.poll(() => title(page), { timeout: 15_000 }).toBe('Unlock the vault');
    await expect.poll(() => vaultLabel(page)).toBe('Vault locked');
    await page.getByLabel('Master passphrase').fill('second pass');
    await dialog(page).getByRole('button', { name: 'Unlock', exact: true }).click();
    await expect.poll(() => vaultLabel(page), { timeout: 15_000 }).toBe('Vault unlocked');
    expect(t.problems).toEqual([]);
  });

  it('generates a key whose fingerprint ssh-keygen agrees with', async () => {
    const page = await t.newPage();
    live.backend = await attachBackend(page);
    await page.goto(t.url);
    await page.getByRole('button', { name: 'Keys and identities' }).click();
    await expect.poll(() => page.getByLabel('Folder').inputValue()).toBe(join(live.backend.home, '.ssh'));
    await page.getByLabel('Comment').fill('e2e@test');
    await page.getByLabel('Passphrase', { exact: true }).fill('pw for e2e');
    await page.getByLabel('Confirm', { exact: true }).fill('pw for e2e');
    await dialog(page).getByRole('button', { name: 'Generate', exact: true }).click();
    await expect.poll(() => title(page), { timeout: 15_000 }).toBe('Key created');
    const facts = await dialog(page).locator('.facts > *').allTextContents();
    const key = join(live.backend.home, '.ssh', 'id_ed25519');
    expect(facts.slice(4)).toEqual(['Private key', key, 'Public key', `${key}.pub`]);
    const listed = execFileSync('ssh-keygen', ['-lf', `${key}.pub`], { encoding: 'utf8' });
    expect(listed).toBe(`256 ${facts[3]} e2e@test (ED25519)\n`);
    const line = execFileSync('ssh-keygen', ['-y', '-f', key, '-P', 'pw for e2e'], { encoding: 'utf8' }).trim();
    expect(await dialog(page).locator('.publine').textContent()).toBe(line);
    expect(t.problems).toEqual([]);
  });
  it('keeps the keyboard in the dialog on top', async () => {
    const page = await t.newPage();
    live.backend = await attachBackend(page);
    await page.goto(t.url);
    await page.click('.vaultbtn');
    await expect.poll(() => title(page)).toBe('Create the vault');
    const focusInDialog = () => page.evaluate(() => !!document.activeElement?.closest('[role="dialog"]'));
    // Tab and Shift+Tab go round the dialog's own controls and never reach the sidebar behind it.
    for (const key of [...Array(12).fill('Tab'), ...Array(12).fill('Shift+Tab')]) {
      await page.keyboard.press(key);
      expect(await focusInDialog()).toBe(true);
    }
    // A key aimed at the sidebar (its focus taken by a script) opens nothing over the dialog.
    await page.evaluate(() => (document.querySelector('.navitem') as HTMLElement).focus());
    await page.keyboard.press('Enter');
    expect(await dialog(page).count()).toBe(1);
    expect(await title(page)).toBe('Create the vault');
    expect(await focusInDialog()).toBe(true);
    // Escape closes the top dialog only: the settings dialog lies above the key dialog.
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog(page).count()).toBe(0);
    await page.getByRole('button', { name: 'Keys and identities' }).click();
    await expect.poll(() => title(page)).toBe('New key pair');
    // The settings open from the header, which the key dialog's backdrop covers: a script presses it.
    await page.evaluate(() => (document.querySelector('button[aria-label="Settings"]') as HTMLElement).click());
    await expect.poll(() => dialog(page).count()).toBe(2);
    expect(await dialog(page).last().getAttribute('aria-label')).toBe('Settings');
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog(page).count()).toBe(1);
    expect(await title(page)).toBe('New key pair');
    expect(t.problems).toEqual([]);
  });
});
