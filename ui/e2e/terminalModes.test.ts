// Keys and modes a terminal test suite (vttest) checks beside xterm: the keypad in application mode,
// Ctrl+; and Ctrl+., 132 and 80 columns, and reverse video in both schemes.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { fakeBridge, installFakeBridge } from './fakeBridge';
import { usePage } from './harness';
import { openTerminal, withoutWebgl } from './terminalPage';

const t = usePage();
const poll = { timeout: 10_000 };

async function start(mode: 'light' | 'dark' = 'dark', { lang = 'en', look = {} } = {}) {
  const page = await t.newPage();
  await withoutWebgl(page);
  await installFakeBridge(page, { replies: { appearance_get: look } });
  await page.addInitScript(([m, l]) => localStorage.setItem('vrlq.prefs', JSON.stringify({ mode: m, lang: l })), [mode, lang]);
  await page.goto(t.url);
  await openTerminal(page);
  await expect.poll(async () => (await fakeBridge(page).calls('session_open')).length, poll).toBe(1);
  return page;
}

const writes = async (page: Page) => (await fakeBridge(page).calls('session_write')).map(([, a]) => a.data);
const sizes = async (page: Page) => (await fakeBridge(page).calls('session_resize')).map(([, a]) => `${a.cols}x${a.rows}`);
const drawn = (page: Page, text: string) => page.locator('.xterm-rows span', { hasText: text }).first();

describe('terminal keys and modes', () => {
  it('sends the keypad’s application sequences once a program asks for the mode, and its characters again after', async () => {
    const page = await start();
    const keys = ['NumpadEnter', 'NumpadAdd', 'NumpadSubtract', 'NumpadMultiply', 'NumpadDivide'];
    await fakeBridge(page).push(1, '\x1b=');
    await drawn(page, '').waitFor();
    for (const k of keys) await page.keyboard.press(k);
    await expect.poll(() => writes(page), poll).toEqual(['\x1bOM', '\x1bOk', '\x1bOm', '\x1bOj', '\x1bOo']);
    await fakeBridge(page).push(1, '\x1b>');
    await expect.poll(async () => {
      await page.keyboard.press('NumpadAdd');
      return (await writes(page)).at(-1);
    }, poll).toBe('+');
  });

  it('types ; and . for Ctrl+; and Ctrl+.', async () => {
    const page = await start();
    await page.keyboard.press('Control+Semicolon');
    await page.keyboard.press('Control+Period');
    await expect.poll(() => writes(page), poll).toEqual([';', '.']);
  });

  it('stays fitted to its pane when a program switches to 132 or 80 columns', async () => {
    const page = await start();
    const [[, open]] = await fakeBridge(page).calls('session_open');
    const fitted = `${(open.spec as { cols: number }).cols}x${(open.spec as { rows: number }).rows}`;
    for (const switchTo of ['\x1b[?3h', '\x1b[?3l']) {
      await fakeBridge(page).push(1, `${switchTo}after\r\n`);
      await drawn(page, 'after').waitFor();
      // The emulator may pass through the program's width; it ends at the pane's.
      await expect.poll(async () => (await sizes(page)).at(-1) ?? fitted, poll).toBe(fitted);
      expect(await page.locator('footer .size').textContent()).toBe(fitted.replace('x', '×'));
      await fakeBridge(page).push(1, '\x1b[2J');
    }
  });

  it.each([
    ['light', 'rgb(255, 255, 255)', 'rgb(26, 26, 26)'],
    ['dark', 'rgb(0, 0, 0)', 'rgb(230, 230, 230)'],
  ] as const)('draws reversed text in the %s scheme’s background on its foreground', async (mode, text, back) => {
    const page = await start(mode);
    await fakeBridge(page).push(1, 'plain \x1b[7mREVERSED\x1b[0m\r\n');
    const span = drawn(page, 'REVERSED');
    await span.waitFor();
    expect(await span.evaluate((s) => [getComputedStyle(s).color, getComputedStyle(s).backgroundColor])).toEqual([text, back]);
  });

  it.each([
    ['en', ['Copy', 'Paste', 'Select all']],
    ['ar', ['نسخ', 'لصق', 'تحديد الكل']],
  ])('opens its own small menu on a right-click while right-click does not paste (%s)', async (lang, items) => {
    const page = await start('light', { lang, look: { pasteOnRightClick: false, windowTitle: 'ready' } });
    await expect.poll(() => page.locator('.tab.on .tablabel').textContent(), poll).toBe('ready');
    await fakeBridge(page).push(1, 'alpha beta\r\n');
    await drawn(page, 'alpha').waitFor();
    const menu = page.getByRole('menu');
    const entries = menu.getByRole('menuitem');
    await page.locator('.termhost').click({ button: 'right' });
    expect(await entries.allTextContents()).toEqual(items);
    expect(await entries.evaluateAll((b) => b.map((e) => (e as HTMLButtonElement).disabled))).toEqual([true, false, false]);
    // Escape closes it without reaching the session.
    await page.keyboard.press('Escape');
    await expect.poll(() => menu.count(), poll).toBe(0);
    await page.locator('.termhost').click({ button: 'right' });
    await entries.nth(2).click();
    await expect.poll(() => menu.count(), poll).toBe(0);
    await page.locator('.termhost').click({ button: 'right' });
    expect(await entries.first().isDisabled()).toBe(false);
    await t.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: t.url });
    await entries.first().click();
    await expect.poll(() => page.evaluate(() => navigator.clipboard.readText()), poll).toContain('alpha beta');
    expect(await writes(page)).toEqual([]);
  });
});
