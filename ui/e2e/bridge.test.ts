import { describe, expect, it } from 'vitest';
import { fakeBridge, installFakeBridge } from './fakeBridge';
import { usePage } from './harness';

const t = usePage();

const fetched = (module: string) => t.requests.filter((p) => new RegExp(`^/assets/${module}-[\\w-]+\\.js$`).test(p));

describe('the page inside the program', () => {
  it('reaches the back end through the bridge, fetching its module once', async () => {
    const page = await t.newPage();
    await installFakeBridge(page, { replies: { vault_status: { exists: true, unlocked: true }, vault_list: [] } });
    await page.goto(t.url);
    const bridge = fakeBridge(page);
    await expect.poll(() => page.locator('.vaultbtn').textContent(), { timeout: 10_000 }).toBe('Vault unlocked');
    // At start the root reads the vault and the trigger rules; the host tree its groups, hosts and local shells.
    await expect.poll(async () => (await bridge.calls()).map(([cmd]) => cmd).sort()).toEqual(['is_elevated', 'local_shells', 'tree_load', 'triggers_list', 'vault_status']);
    // The vault's dialog reads the vault when it opens, and the root reads it again for the status bar.
    for (let i = 0; i < 3; i++) {
      await page.click('.vaultbtn');
      await expect.poll(() => page.locator('.scrim .note').textContent()).toContain('Unlocked.');
      await page.click('.scrim .acts button');
    }
    await expect.poll(async () => (await bridge.calls('vault_status')).length).toBe(7);
    expect(fetched('core')).toHaveLength(1);
    // The session events module comes with the first view, once, so the first tab does not wait for it;
    // modules no client has needed yet stay unfetched.
    expect(fetched('event')).toHaveLength(1);
    expect([...fetched('window'), ...fetched('dialog')]).toEqual([]);
    // No substitute runs: no browser-mode hint and nothing in the browser's storage but the preferences.
    expect(await page.locator('.hint').count()).toBe(0);
    expect(await page.evaluate(() => Object.keys(localStorage))).toEqual(['vrlq.prefs']);
    expect(t.problems).toEqual([]);
  });
});
