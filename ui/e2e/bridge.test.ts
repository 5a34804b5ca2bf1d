import { describe, expect, it } from 'vitest';
import { usePage } from './harness';

const t = usePage();

/** Puts a bridge like the program's on the page before any script runs; it records every call. */
async function openWithBridge() {
  const page = await t.newPage();
  await page.addInitScript(() => {
    const calls: [string, unknown][] = [];
    Object.assign(window, { bridgeCalls: calls });
    window.__VRLQ_IPC__ = Object.freeze({
      invoke: async (cmd: string, args?: Record<string, unknown>) => {
        calls.push([cmd, args]);
        if (cmd === 'vault_status') return { exists: true, unlocked: true };
        throw `Command ${cmd} not found`;
      },
      channel: () => '__CHANNEL__:1',
      listen: () => 1,
      unlisten: () => {},
    });
  });
  await page.goto(t.url);
  await page.locator('footer .status').waitFor();
  return page;
}

const calls = () => t.page.evaluate(() => (window as unknown as { bridgeCalls: [string, unknown][] }).bridgeCalls);
const fetched = (module: string) => t.requests.filter((p) => new RegExp(`^/assets/${module}-[\\w-]+\\.js$`).test(p));

describe('the page inside the program', () => {
  it('reaches the back end through the bridge, fetching its module once', async () => {
    const page = await openWithBridge();
    await expect.poll(() => page.locator('.vaultbtn').textContent(), { timeout: 10_000 }).toBe('Vault unlocked');
    for (let i = 0; i < 5; i++) await page.click('.vaultbtn');
    const vaultCalls = async () => (await calls()).filter(([cmd]) => cmd === 'vault_status');
    await expect.poll(async () => (await vaultCalls()).length, { timeout: 10_000 }).toBe(6);
    expect(await vaultCalls()).toEqual(Array(6).fill(['vault_status', {}]));
    // Besides, the host tree asked once for what it shows.
    expect((await calls()).filter(([cmd]) => cmd !== 'vault_status').map(([cmd]) => cmd).sort()).toEqual(['is_elevated', 'local_shells', 'tree_load']);
    expect(fetched('core')).toHaveLength(1);
    // Modules no client has needed yet stay unfetched.
    expect([...fetched('event'), ...fetched('window'), ...fetched('dialog')]).toEqual([]);
    // No substitute runs: no browser-mode hint and nothing in the browser's storage but the preferences.
    expect(await page.locator('.hint').count()).toBe(0);
    expect(await page.evaluate(() => Object.keys(localStorage))).toEqual(['vrlq.prefs']);
    expect(t.problems).toEqual([]);
  });
});
