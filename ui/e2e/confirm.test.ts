// Confirmations open with their confirming button focused and marked: Enter confirms, Escape
// cancels, neither needs a click first, and the terminal behind takes the keyboard back.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { fakeBridge, installFakeBridge } from './fakeBridge';
import { usePage } from './harness';
import { openTerminal, withoutWebgl } from './terminalPage';

const t = usePage();
const poll = { timeout: 10_000 };

/** The page with the scripted bridge: a local shell tab whose session is open. */
async function withOpenSession(): Promise<Page> {
  const page = await t.newPage();
  await withoutWebgl(page);
  await installFakeBridge(page, { replies: { flash_taskbar: null } });
  await page.goto(t.url);
  await openTerminal(page);
  await expect.poll(async () => (await fakeBridge(page).calls('session_open')).length, poll).toBe(1);
  await fakeBridge(page).emit('session_state', { id: 's1', state: 'open' });
  await expect.poll(() => page.locator('footer .status').textContent(), poll).toBe('Connected');
  return page;
}

/** The page in an ordinary browser, with its sample host tree. */
async function inBrowser(): Promise<Page> {
  const page = await t.newPage();
  await page.goto(t.url);
  await page.locator('.host', { hasText: 'erp-db-01' }).waitFor();
  return page;
}

const writes = async (page: Page) => (await fakeBridge(page).calls('session_write')).map(([, a]) => a.data);
const hostNames = (page: Page) => page.locator('.host .rowname').allTextContents();
const overridden = (page: Page) => page.getByRole('dialog', { name: 'Settings' }).locator('.setcount').textContent();

interface Case {
  dialog: string;
  button: string;
  /** Opens the page and the confirmation. */
  open(): Promise<Page>;
  /** What confirming leaves behind. */
  confirmed(page: Page): Promise<unknown>;
  /** What cancelling leaves behind (nothing done). */
  cancelled(page: Page): Promise<unknown>;
  expectConfirmed: unknown;
  expectCancelled: unknown;
}

const cases: Case[] = [
  {
    dialog: 'Paste 2 lines?',
    button: 'Paste',
    async open() {
      const page = await withOpenSession();
      await t.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: t.url });
      await page.evaluate(() => navigator.clipboard.writeText('uptime\ndf -h\n'));
      await page.keyboard.press('Control+V');
      return page;
    },
    confirmed: writes,
    cancelled: writes,
    expectConfirmed: ['uptime\rdf -h\r'],
    expectCancelled: [],
  },
  {
    dialog: 'Close this session?',
    button: 'Close',
    async open() {
      const page = await withOpenSession();
      await page.click('.tab.on .x');
      return page;
    },
    confirmed: (page) => page.locator('.tab').count(),
    cancelled: (page) => page.locator('.tab').count(),
    expectConfirmed: 0,
    expectCancelled: 1,
  },
  {
    dialog: 'Delete this host?',
    button: 'Delete host',
    async open() {
      const page = await inBrowser();
      await page.locator('.host', { hasText: 'erp-db-01' }).hover();
      await page.getByRole('button', { name: 'Delete erp-db-01' }).click();
      return page;
    },
    confirmed: async (page) => (await hostNames(page)).includes('erp-db-01'),
    cancelled: async (page) => (await hostNames(page)).includes('erp-db-01'),
    expectConfirmed: false,
    expectCancelled: true,
  },
  {
    dialog: 'Reset every setting here?',
    button: 'Reset 1',
    async open() {
      const page = await inBrowser();
      await page.locator('.host', { hasText: 'erp-db-01' }).hover();
      await page.getByRole('button', { name: 'Settings for erp-db-01' }).click();
      await page.getByRole('dialog', { name: 'Settings' }).locator('input[type="checkbox"]').first().click();
      await expect.poll(() => overridden(page), poll).toContain('1 setting overridden here.');
      await page.getByRole('button', { name: 'Reset all to inherited' }).click();
      return page;
    },
    confirmed: overridden,
    // Escape closes the confirmation only; the settings dialog stays with its override.
    cancelled: overridden,
    expectConfirmed: 'Nothing overridden here — every value is inherited.',
    expectCancelled: '1 setting overridden here.Reset all to inherited',
  },
];

describe('confirmations', () => {
  it.each(cases)('“$dialog” confirms on Enter and cancels on Escape', async (c) => {
    for (const key of ['Enter', 'Escape'] as const) {
      const page = await c.open();
      const dialog = page.getByRole('dialog', { name: c.dialog });
      await dialog.waitFor();
      await expect.poll(() => page.evaluate(() => document.activeElement?.textContent), poll).toBe(c.button);
      // Marked as the one Enter presses, also when a click opened the dialog.
      expect(await page.evaluate(() => getComputedStyle(document.activeElement!).outlineStyle)).toBe('solid');
      await page.evaluate(() =>
        window.addEventListener('keydown', (e) => Object.assign(window, { handled: e.defaultPrevented }), { once: true }),
      );
      await page.keyboard.press(key);
      // The key counts as handled, so the engine types nothing of it into the terminal that takes
      // the keyboard back (WebKitGTK sends a key press after an Escape nobody handled).
      if (key === 'Escape') expect(await page.evaluate(() => (window as unknown as { handled: boolean }).handled)).toBe(true);
      await expect.poll(() => dialog.count(), poll).toBe(0);
      // A terminal left behind has the keyboard back.
      if ((await page.locator('.termhost').count()) > 0)
        await expect.poll(() => page.evaluate(() => document.activeElement?.closest('.termhost') != null), poll).toBe(true);
      if (key === 'Enter') await expect.poll(() => c.confirmed(page), poll).toEqual(c.expectConfirmed);
      else expect(await c.cancelled(page)).toEqual(c.expectCancelled);
      await t.context.close();
    }
    expect(t.problems).toEqual([]);
  });
});
