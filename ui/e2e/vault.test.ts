// The vault and key dialogs against a scripted bridge: what the page sends, and what it shows for
// each answer; the status bar's vault button follows every change.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { fakeBridge, installFakeBridge } from './fakeBridge';
import { usePage } from './harness';

const t = usePage();

const dialog = (page: Page) => page.getByRole('dialog');
const vaultLabel = (page: Page) => page.locator('.vaultbtn').textContent();

async function openPage(replies: Record<string, unknown>) {
  const page = await t.newPage();
  await installFakeBridge(page, { replies });
  await page.goto(t.url);
  return { page, bridge: fakeBridge(page) };
}

describe('vault dialog', () => {
  it('creates, locks, unlocks, forgets and changes the passphrase with a confirmation', async () => {
    const { page, bridge } = await openPage({ vault_status: { exists: false, unlocked: false }, tree_load: { groups: [], hosts: [], warning: null } });
    await expect.poll(() => vaultLabel(page)).toBe('Vault locked');
    await page.click('.vaultbtn');
    await expect.poll(() => dialog(page).locator('h2').textContent()).toBe('Create the vault');

    // Create: both fields alike, then the vault is open.
    await page.getByLabel('Master passphrase').fill('first pass');
    await page.getByLabel('Confirm', { exact: true }).fill('first pas');
    expect(await dialog(page).locator('.warn').textContent()).toBe('The two passphrases do not match.');
    expect(await dialog(page).getByRole('button', { name: 'Create', exact: true }).isDisabled()).toBe(true);
    await page.getByLabel('Confirm', { exact: true }).fill('first pass');
    await bridge.reply('vault_create', null);
    await bridge.reply('vault_status', { exists: true, unlocked: true });
    await bridge.reply('vault_list', []);
    await dialog(page).getByRole('button', { name: 'Create', exact: true }).click();
    await expect.poll(() => dialog(page).locator('.note').first().textContent()).toBe('Unlocked. Nothing stored yet — tick “remember” when a password is asked for.');
    await expect.poll(() => vaultLabel(page)).toBe('Vault unlocked');
    expect((await bridge.calls('vault_create'))[0][1]).toEqual({ master: 'first pass' });

    // Lock.
    await bridge.reply('vault_lock', null);
    await bridge.reply('vault_status', { exists: true, unlocked: false });
    await dialog(page).getByRole('button', { name: 'Lock', exact: true }).click();
    await expect.poll(() => dialog(page).locator('h2').textContent()).toBe('Unlock the vault');
    await expect.poll(() => vaultLabel(page)).toBe('Vault locked');

    // A refused unlock shows the back end's text and keeps the view; then the right one.
    await page.getByLabel('Master passphrase').fill('wrong');
    await dialog(page).getByRole('button', { name: 'Unlock', exact: true }).click();
    await expect.poll(() => dialog(page).locator('.warn').textContent()).toBe('Command vault_unlock not found');
    await bridge.reply('vault_unlock', null);
    await bridge.reply('vault_status', { exists: true, unlocked: true });
    await bridge.reply('vault_list', [
      { secret_ref: 'ask:passphrase:/home/me/.ssh/id_ed25519', updated_at: 1_700_000_000 },
      { secret_ref: 'ask:password:root@db1', updated_at: 1_700_000_000 },
    ]);
    await page.getByLabel('Master passphrase').press('Enter');
    await expect.poll(() => dialog(page).locator('.vref').allTextContents()).toEqual([
      'Key passphrase for /home/me/.ssh/id_ed25519',
      'Password for root@db1',
    ]);
    expect(await dialog(page).locator('.note').first().textContent()).toBe('Unlocked. 2 secrets stored.');
    await expect.poll(() => vaultLabel(page)).toBe('Vault unlocked');

    // Forget one.
    await bridge.reply('vault_forget', true);
    await bridge.reply('vault_list', [{ secret_ref: 'ask:password:root@db1', updated_at: 1_700_000_000 }]);
    await dialog(page).getByRole('button', { name: 'Forget ask:passphrase:/home/me/.ssh/id_ed25519', exact: true }).click();
    await expect.poll(() => dialog(page).locator('.vref').allTextContents()).toEqual(['Password for root@db1']);
    expect((await bridge.calls('vault_forget'))[0][1]).toEqual({ secretRef: 'ask:passphrase:/home/me/.ssh/id_ed25519' });

    // Change the passphrase: refused while the new one and its confirmation differ.
    await dialog(page).getByRole('button', { name: 'Change the master passphrase', exact: true }).click();
    await page.getByLabel('Current passphrase').fill('first pass');
    await page.getByLabel('New passphrase', { exact: true }).fill('second pass');
    await page.getByLabel('Confirm new passphrase').fill('second pas');
    expect(await dialog(page).getByRole('button', { name: 'Change it', exact: true }).isDisabled()).toBe(true);
    await page.getByLabel('Confirm new passphrase').press('Enter');
    expect(await bridge.calls('vault_rekey')).toEqual([]);
    await page.getByLabel('Confirm new passphrase').fill('second pass');
    await bridge.reply('vault_rekey', 1);
    await bridge.reply('vault_status', { exists: true, unlocked: false });
    await dialog(page).getByRole('button', { name: 'Change it', exact: true }).click();
    await expect.poll(() => dialog(page).locator('h2').textContent()).toBe('Unlock the vault');
    await expect.poll(() => vaultLabel(page)).toBe('Vault locked');
    expect((await bridge.calls('vault_rekey'))[0][1]).toEqual({ old: 'first pass', new: 'second pass' });

    await page.keyboard.press('Escape');
    expect(await dialog(page).count()).toBe(0);
    expect(t.problems).toEqual([]);
  });
});

describe('key dialog', () => {
  it('sends the request and shows the key made', async () => {
    const made = {
      algorithm: 'ssh-ed25519',
      fingerprint: 'SHA256:ZHVtbXlmaW5nZXJwcmludGZvcnRoZXRlc3RzYWtl',
      publicLine: 'ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIExample me@box',
      privatePath: '/home/me/.ssh/work',
      publicPath: '/home/me/.ssh/work.pub',
    };
    const { page, bridge } = await openPage({ default_key_dir: '/home/me/.ssh/', key_generate: made, tree_load: { groups: [], hosts: [], warning: null } });
    await page.getByRole('button', { name: 'Keys and identities' }).click();
    await expect.poll(() => page.getByLabel('Folder').inputValue()).toBe('/home/me/.ssh/');
    await page.getByLabel('File name').fill('work');
    await page.getByLabel('Comment').fill('me@box');
    await page.getByLabel('Passphrase', { exact: true }).fill('pw');
    await page.getByLabel('Confirm', { exact: true }).fill('pX');
    await dialog(page).getByRole('button', { name: 'Generate', exact: true }).click();
    expect(await dialog(page).locator('.warn').textContent()).toBe('The two passphrases do not match.');
    await page.getByLabel('Confirm', { exact: true }).fill('pw');
    await dialog(page).getByRole('button', { name: 'Generate', exact: true }).click();
    await expect.poll(() => dialog(page).locator('h2').textContent()).toBe('Key created');
    expect(await dialog(page).locator('.facts > *').allTextContents()).toEqual([
      'Type', 'ssh-ed25519', 'Fingerprint', made.fingerprint, 'Private key', made.privatePath, 'Public key', made.publicPath,
    ]);
    expect(await dialog(page).locator('.publine').textContent()).toBe(made.publicLine);
    expect((await bridge.calls('key_generate'))[0][1]).toEqual({ keyType: 'ed25519', bits: 0, comment: 'me@box', passphrase: 'pw', path: '/home/me/.ssh/work' });
    expect(t.problems).toEqual([]);
  });
});
