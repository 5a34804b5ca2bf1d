import type { Page } from 'playwright-core';
import { afterEach, describe, expect, it } from 'vitest';
import { attachBackend, type Backend } from './backend';
import { usePage } from './harness';
import { screenText, withoutWebgl } from './terminalPage';

const t = usePage();
let backend: Backend | undefined;
afterEach(async () => {
  await backend?.close();
  backend = undefined;
});

const poll = { timeout: 20_000 };
const status = (page: Page) => page.locator('footer .status').textContent();

async function start() {
  const page = await t.newPage();
  await withoutWebgl(page);
  backend = await attachBackend(page);
  await page.goto(t.url);
  await page.locator('.shellrow').first().waitFor();
  return page;
}

describe('the frame on the real back end', () => {
  it('opens a local shell from the sidebar, describes it in the status bar, and closes its tab when it exits', { timeout: 60_000 }, async () => {
    const page = await start();
    const shell = page.locator('.shellrow').first();
    const label = (await shell.locator('.shellname').textContent())!;
    await shell.dblclick();

    await expect.poll(() => page.locator('.tab.on .tablabel').textContent()).toBe(label);
    await expect.poll(() => status(page), poll).toBe('Connected');
    expect(await page.locator('footer .addr').textContent()).toMatch(/^[\w.-]+:0$/);
    expect(await page.locator('footer .size').textContent()).toMatch(/^\d+×\d+$/);
    expect(await page.locator('footer .connect').textContent()).toMatch(/^\d+ ms to connect$/);
    expect(await page.locator('footer .count').textContent()).toBe('1 session');

    await page.keyboard.type('echo $((6*7))');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await screenText(page)).split('\n').includes('42'), poll).toBe(true);

    // A clean exit closes the tab by default.
    await page.keyboard.type('exit');
    await page.keyboard.press('Enter');
    await expect.poll(() => page.locator('.tab').count(), poll).toBe(0);
    expect(await status(page)).toBe('No session');
    expect(t.problems).toEqual([]);
  });

  it('records a quick-connect session that cannot be opened as closed, and keeps its tab', { timeout: 60_000 }, async () => {
    const page = await start();
    // Port 1 on loopback: nothing listens there.
    await page.fill('input[name="t"]', 'root@127.0.0.1:1');
    await page.press('input[name="t"]', 'Enter');
    await expect.poll(() => status(page), poll).toBe('Closed');
    expect(await screenText(page)).toContain('connection failed: ');
    expect(await page.locator('.tab .tablabel').allTextContents()).toEqual(['127.0.0.1']);
    expect(await page.locator('footer .addr').textContent()).toBe('root@127.0.0.1:1');
  });
});
