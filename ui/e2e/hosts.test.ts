import { describe, expect, it } from 'vitest';
import { fakeBridge, installFakeBridge, type FakeBridgeOptions } from './fakeBridge';
import { usePage } from './harness';

const t = usePage();

/** The page in an ordinary browser, its host tree stored as `inventory` before the first script runs. */
async function openBrowserMode(inventory: object | null = { seq: 0, groups: [], hosts: [] }) {
  const page = await t.newPage();
  if (inventory) {
    await page.addInitScript((doc) => {
      if (!sessionStorage.getItem('seeded')) {
        sessionStorage.setItem('seeded', '1');
        localStorage.setItem('vrlq.inventory.v1', doc);
      }
    }, JSON.stringify(inventory));
  }
  await page.goto(t.url);
  await page.locator('.hosttree').waitFor();
  return page;
}

describe('the host tree in an ordinary browser', () => {
  it('starts empty, adds a host through the dialog and keeps it across a reload', async () => {
    const page = await openBrowserMode();
    await expect.poll(() => page.locator('.tree').textContent()).toBe(
      'No saved hosts yet. Use + above to add one, or connect from the quick-connect box and add it afterwards.',
    );
    await page.getByRole('button', { name: 'Add a host or group' }).click();
    await page.getByRole('menuitem', { name: 'New host' }).click();
    const dialog = page.getByRole('dialog', { name: 'New host' });
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('hd-name');
    await dialog.locator('#hd-address').fill('db.example');
    await dialog.locator('#hd-port').fill('70000');
    await dialog.locator('#hd-port').press('Enter');
    expect(await dialog.locator('.warn').textContent()).toBe('Port must be a whole number between 1 and 65535.');
    await dialog.locator('#hd-port').fill('22');
    await dialog.locator('#hd-protocol').selectOption('telnet');
    expect(await dialog.locator('#hd-port').inputValue()).toBe('23');
    await dialog.locator('#hd-port').fill('2222');
    await dialog.locator('#hd-protocol').selectOption('ssh');
    expect(await dialog.locator('#hd-port').inputValue()).toBe('2222');
    await dialog.getByRole('button', { name: 'Add host' }).click();
    await expect.poll(() => page.locator('.host .rowname').allTextContents()).toEqual(['db.example']);
    // A later dialog opens with its first field focused too, not only the document's first.
    await page.getByRole('button', { name: 'Add a host or group' }).click();
    await page.getByRole('menuitem', { name: 'New group' }).click();
    await expect.poll(() => page.evaluate(() => document.activeElement?.id)).toBe('gd-name');
    await page.keyboard.press('Escape');
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);

    await page.reload();
    await expect.poll(() => page.locator('.host .rowname').allTextContents()).toEqual(['db.example']);
    expect(await page.locator('.host').getAttribute('title')).toBe('db.example:2222 — double-click to connect');

    await page.locator('.host').hover();
    await page.getByRole('button', { name: 'Delete db.example' }).click();
    const confirm = page.getByRole('dialog', { name: 'Delete this host?' });
    expect(await confirm.locator('p').textContent()).toBe(
      'db.example (db.example:2222) will be removed from the tree. Nothing on the server is touched.',
    );
    await confirm.getByRole('button', { name: 'Delete host' }).click();
    await expect.poll(() => page.locator('.host').count()).toBe(0);
    expect(t.problems).toEqual([]);
  });

  it('says there is nothing to import in a browser', async () => {
    const page = await openBrowserMode(null);
    await page.getByRole('button', { name: 'Add a host or group' }).click();
    await page.getByRole('menuitem', { name: 'Import PuTTY sessions' }).click();
    const dialog = page.getByRole('dialog', { name: 'Nothing to import' });
    expect(await dialog.locator('p').first().textContent()).toBe(
      "The browser can read neither files nor the registry, so there is nothing to import here. Run the desktop app for ~/.ssh/config and PuTTY's saved sessions.",
    );
    await dialog.getByRole('button', { name: 'Done' }).click();
    await expect.poll(() => dialog.count()).toBe(0);
  });

  it('edits a host’s settings layer and resets it', async () => {
    const page = await openBrowserMode(null);
    await page.locator('.host', { hasText: 'erp-db-01' }).hover();
    await page.getByRole('button', { name: 'Settings for erp-db-01' }).click();
    const dialog = page.getByRole('dialog', { name: 'Settings' });
    expect(await dialog.locator('.scope').textContent()).toBe('Host: erp-db-01');
    const footer = dialog.locator('.setcount');
    await expect.poll(() => footer.textContent()).toBe('Nothing overridden here — every value is inherited.');
    await dialog.locator('input[type="checkbox"]').first().click();
    await expect.poll(() => footer.textContent()).toBe('1 setting overridden here.Reset all to inherited');
    await dialog.getByRole('button', { name: 'Reset all to inherited' }).click();
    await page.getByRole('dialog', { name: 'Reset every setting here?' }).getByRole('button', { name: 'Reset 1' }).click();
    await expect.poll(() => footer.textContent()).toBe('Nothing overridden here — every value is inherited.');
    await page.keyboard.press('Escape');
    await expect.poll(() => dialog.count()).toBe(0);
  });
});

/** The page with the scripted bridge in place. */
async function openWithFakeBridge(options: FakeBridgeOptions) {
  const page = await t.newPage();
  await installFakeBridge(page, options);
  await page.goto(t.url);
  await page.locator('.hosttree').waitFor();
  return page;
}

const DB_HOST = { id: 4, group_id: 1, label: 'db', hostname: 'db.example', port: 22, protocol: 'ssh', username: 'root' };
const TREE = {
  groups: [{ id: 1, parent_id: null, name: 'Production', tab_color: '#C4271E', status_flag: 'PRODUCTION' }],
  hosts: [DB_HOST],
  warning: null,
};

describe('the host tree inside the program', () => {
  it('browses for a key file through the native dialog', async () => {
    const page = await openWithFakeBridge({
      replies: {
        tree_load: TREE,
        local_shells: [],
        is_elevated: false,
        host_auth: { method: 'key', keyFile: null, inherited: false },
        'plugin:dialog|open': '/home/u/.ssh/id_ed25519',
        host_set_auth: null,
        host_update: null,
      },
    });
    await page.locator('.host').hover();
    await page.getByRole('button', { name: 'Edit db' }).click();
    const browse = page.getByRole('button', { name: 'Browse…' });
    expect(await browse.getAttribute('title')).toBe('Browse for a key file');
    await browse.click();
    await expect.poll(() => page.locator('#hd-key').inputValue()).toBe('/home/u/.ssh/id_ed25519');
    await page.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    const calls = (await fakeBridge(page).calls()).filter(([cmd]) => cmd === 'plugin:dialog|open' || cmd === 'host_set_auth');
    expect(calls).toEqual([
      [
        'plugin:dialog|open',
        {
          options: {
            title: 'Choose a private key',
            multiple: false,
            directory: false,
            filters: [
              { name: 'Private keys', extensions: ['ppk', 'pem', 'key'] },
              { name: 'All files', extensions: ['*'] },
            ],
          },
        },
      ],
      ['host_set_auth', { id: 4, method: 'key', keyFile: '/home/u/.ssh/id_ed25519' }],
    ]);
  });

  it('opens a host in a tab with its group’s accent and flag, and refreshes the tab’s look from the popup', async () => {
    const page = await openWithFakeBridge({
      replies: { tree_load: TREE, local_shells: [], is_elevated: false, appearance_get: { fontSize: 12, tabColor: null }, settings_write: null },
    });
    await page.locator('.host').dblclick();
    const tab = page.getByRole('tab', { name: /db/ });
    await expect.poll(() => tab.evaluate((e) => getComputedStyle(e).borderTopColor)).toBe('rgb(196, 39, 30)');
    expect(await page.locator('footer .flag').allTextContents()).toContain('PRODUCTION');
    const lookFetches = async () => (await fakeBridge(page).calls('appearance_get')).length;
    await expect.poll(lookFetches).toBe(1);

    await tab.click({ button: 'right' });
    const popup = page.getByRole('dialog', { name: 'Colours for Host: db' });
    await expect.poll(() => popup.getByLabel('Size').inputValue()).toBe('12');
    // The back end's look after the change: the root view must fetch it again for this tab.
    await fakeBridge(page).reply('appearance_get', { fontSize: 16, tabColor: '#2D6CB5' });
    await popup.getByLabel('Size').selectOption('16');
    await expect.poll(() => tab.evaluate((e) => getComputedStyle(e).borderTopColor)).toBe('rgb(45, 108, 181)');
    expect(await fakeBridge(page).calls('settings_write')).toEqual([
      ['settings_write', { scope: { kind: 'host', id: 4 }, key: 'font_size', value: 16 }],
    ]);
    // Once for the tab, once for the popup, and after the change once each again.
    expect(await lookFetches()).toBe(4);
    await page.keyboard.press('Escape');
    await expect.poll(() => popup.count()).toBe(0);
  });
});
