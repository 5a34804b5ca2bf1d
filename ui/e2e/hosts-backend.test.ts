import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { attachBackend, type Backend } from './backend';
import { usePage } from './harness';

const t = usePage();

/** The user's home and data folder, kept across restarts of the back end within one test. */
let home = '';
let backend: Backend | undefined;
afterEach(async () => {
  await backend?.close();
  backend = undefined;
  rmSync(home, { recursive: true, force: true });
});

/** A page on a back end started over `home`. */
async function startBackend(): Promise<Page> {
  const page = await t.newPage();
  backend = await attachBackend(page, {}, home);
  await page.goto(t.url);
  await page.locator('.hosttree').waitFor();
  return page;
}

async function openOnBackend(): Promise<Page> {
  home = mkdtempSync(join(tmpdir(), 'vrlq-e2e-'));
  return startBackend();
}

/** Ends the back end and starts it again on the same data, with a page of its own. */
async function restartBackend(page: Page): Promise<Page> {
  await backend!.close();
  await page.context().close();
  return startBackend();
}

/** One query against the program's own database file. */
const sql = (query: string) =>
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', join(home, 'data', 'com.qarn.vorlantique', 'inventory.db'), query], { encoding: 'utf8' }).trim();

const menu = async (page: Page, entry: string) => {
  await page.getByRole('button', { name: 'Add a host or group' }).click();
  await page.getByRole('menuitem', { name: entry }).click();
};
const rowButton = async (page: Page, row: string, name: string) => {
  await page.locator('.grp, .host').filter({ has: page.locator('.rowname', { hasText: new RegExp(`^${row}$`) }) }).hover();
  await page.getByRole('button', { name }).click();
};
const treeText = (page: Page) => page.locator('.tree > .grp .rowname, .tree > .host .rowname').allTextContents();

describe('the host tree on the real back end', () => {
  it('keeps hosts and groups added in the dialogs across a restart, and a renamed group inherits still', async () => {
    let page = await openOnBackend();

    await menu(page, 'New group');
    let dialog = page.getByRole('dialog', { name: 'New group' });
    await dialog.locator('#gd-name').fill('Production');
    await dialog.locator('#gd-accent').selectOption('#C4271E');
    await dialog.locator('#gd-banner').fill('PRODUCTION');
    await dialog.getByRole('button', { name: 'Add group' }).click();
    await expect.poll(() => treeText(page)).toEqual(['Production']);

    await menu(page, 'New group');
    dialog = page.getByRole('dialog', { name: 'New group' });
    await dialog.locator('#gd-name').fill('Databases');
    await dialog.locator('#gd-parent').selectOption({ label: 'Production' });
    await dialog.getByRole('button', { name: 'Add group' }).click();
    await expect.poll(() => treeText(page)).toEqual(['Production', 'Databases']);

    await rowButton(page, 'Databases', 'New host in Databases');
    dialog = page.getByRole('dialog', { name: 'New host' });
    await dialog.locator('#hd-name').fill('db-01');
    await dialog.locator('#hd-address').fill('10.0.4.22');
    await dialog.locator('#hd-port').fill('70000');
    await dialog.getByRole('button', { name: 'Add host' }).click();
    expect(await dialog.locator('.warn').textContent()).toBe('Port must be a whole number between 1 and 65535.');
    expect(sql('SELECT count(*) FROM host')).toBe('0');
    await dialog.locator('#hd-port').fill('22');
    await dialog.locator('#hd-user').fill('root');
    await dialog.getByRole('button', { name: 'Add host' }).click();
    await expect.poll(() => treeText(page)).toEqual(['Production', 'Databases', 'db-01']);

    page = await restartBackend(page);
    await expect.poll(() => treeText(page)).toEqual(['Production', 'Databases', 'db-01']);
    // The child shows the colour it inherits; its own layer is empty.
    const chip = (name: string) =>
      page.locator('.grp', { has: page.locator('.rowname', { hasText: new RegExp(`^${name}$`) }) }).locator('.gchip').evaluate((e) => getComputedStyle(e).backgroundColor);
    expect(await chip('Databases')).toBe('rgb(196, 39, 30)');

    await rowButton(page, 'Databases', 'Edit Databases');
    dialog = page.getByRole('dialog', { name: 'Edit group' });
    await expect.poll(() => dialog.locator('#gd-accent option').first().textContent()).toBe('Inherit from parent (Red — production)');
    expect(await dialog.locator('#gd-banner').getAttribute('placeholder')).toBe('PRODUCTION');
    await dialog.locator('#gd-name').fill('DBs');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => treeText(page)).toEqual(['Production', 'DBs', 'db-01']);
    expect(sql("SELECT name, profile_json FROM host_group ORDER BY id")).toBe(
      'Production|{"tab_color":"#C4271E","status_flag":"PRODUCTION"}\nDBs|{}',
    );

    // Changing the parent's colour reaches the child, which never got one of its own.
    await rowButton(page, 'Production', 'Edit Production');
    dialog = page.getByRole('dialog', { name: 'Edit group' });
    await expect.poll(() => dialog.locator('#gd-accent').inputValue()).toBe('#C4271E');
    await dialog.locator('#gd-accent').selectOption('#2D6CB5');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => chip('DBs')).toBe('rgb(45, 108, 181)');
    expect(t.problems).toEqual([]);
  });

  it('stores exactly what was typed quickly into a text setting', async () => {
    const page = await openOnBackend();
    await menu(page, 'New host');
    const hostDialog = page.getByRole('dialog', { name: 'New host' });
    await hostDialog.locator('#hd-name').fill('db-01');
    await hostDialog.locator('#hd-address').fill('10.0.4.22');
    await hostDialog.getByRole('button', { name: 'Add host' }).click();
    await rowButton(page, 'db-01', 'Settings for db-01');
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    const footer = dialog.locator('.setcount');
    await expect.poll(() => footer.textContent()).toBe('Nothing overridden here — every value is inherited.');
    const field = dialog.getByRole('textbox', { name: 'Terminal-type string' });
    await field.fill('');
    const typed = 'screen-256color-with-a-long-tail';
    await field.pressSequentially(typed);
    await expect.poll(() => sql('SELECT profile_json FROM host'), { timeout: 10_000 }).toBe(`{"term_type":"${typed}"}`);
    await expect.poll(() => footer.textContent()).toBe('1 setting overridden here.Reset all to inherited');
    expect(await field.inputValue()).toBe(typed);
  });

  it('imports the OpenSSH client configuration and reports it', async () => {
    const page = await openOnBackend();
    mkdirSync(join(home, '.ssh'), { recursive: true });
    writeFileSync(join(home, '.ssh', 'config'), 'Host web1\n  HostName 10.0.0.5\n  User deploy\n');
    await menu(page, 'Import ~/.ssh/config');
    const report = page.getByRole('dialog', { name: 'Import finished' });
    await report.waitFor();
    expect(await report.locator('p').first().textContent()).toBe(
      `Read ${join(home, '.ssh', 'config')}. 1 host added. Nothing existing was changed, so this can be run again after editing the file.`,
    );
    await report.getByRole('button', { name: 'Done' }).click();
    await expect.poll(() => treeText(page)).toEqual(['SSH config', 'web1']);
  });
});
