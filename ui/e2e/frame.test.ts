import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { fakeBridge, installFakeBridge, type FakeBridgeOptions } from './fakeBridge';
import { usePage } from './harness';
import { withoutWebgl } from './terminalPage';

const t = usePage();

async function open(options: FakeBridgeOptions = {}) {
  const page = await t.newPage();
  await withoutWebgl(page);
  await installFakeBridge(page, { ...options, replies: { flash_taskbar: null, ...options.replies } });
  await page.goto(t.url);
  await page.locator('footer .status').waitFor();
  return page;
}

const count = async (page: Page, cmd: string) => (await fakeBridge(page).calls(cmd)).length;
const argsOf = async (page: Page, cmd: string) => (await fakeBridge(page).calls(cmd)).map(([, a]) => a);
const writes = async (page: Page, id: string) => (await argsOf(page, 'session_write')).filter((a) => a.id === id).map((a) => a.data);

async function quickConnect(page: Page, text: string) {
  await page.fill('input[name="t"]', text);
  await page.press('input[name="t"]', 'Enter');
}

const status = (page: Page) => page.locator('footer .status').textContent();
const tabLabels = (page: Page) => page.locator('.tab .tablabel').allTextContents();
const activeLabel = (page: Page) => page.locator('.tab.on .tablabel').textContent();
const emit = (page: Page, event: string, payload: unknown) => fakeBridge(page).emit(event, payload);

describe('tabs', () => {
  it('opens quick-connect tabs by SSH with the typed user, host and port', async () => {
    const page = await open();
    await quickConnect(page, 'admin@db1:2222');
    expect(await tabLabels(page)).toEqual(['db1']);
    expect(await page.locator('footer .addr').textContent()).toBe('admin@db1:2222');
    expect(await page.inputValue('input[name="t"]')).toBe('');
    await quickConnect(page, 'db1');
    expect(await page.locator('footer .addr').textContent()).toBe('root@db1:22');
    expect(await page.locator('footer .r').textContent()).toContain('2 sessions');
    await expect.poll(async () => (await argsOf(page, 'session_open')).map((a) => a.spec)).toEqual([
      { host: 'db1', port: 2222, username: 'admin', cols: expect.any(Number), rows: expect.any(Number) },
      { host: 'db1', port: 22, username: 'root', cols: expect.any(Number), rows: expect.any(Number) },
    ]);
    // The terminal's size reaches the status bar.
    await expect.poll(() => page.locator('footer .size').textContent()).toMatch(/^\d+×\d+$/);
  });

  it('asks before closing an open session, closes a closed one at once, and activates the right neighbour', async () => {
    const page = await open();
    for (const host of ['a', 'b', 'c']) await quickConnect(page, host);
    await expect.poll(() => count(page, 'session_open')).toBe(3);
    await page.click('.tab:has-text("b")');
    await emit(page, 'session_state', { id: 's2', state: 'open' });
    await expect.poll(() => status(page)).toBe('Connected');

    await page.click('.tab.on .x');
    const dialog = page.locator('[role="dialog"]');
    expect(await dialog.locator('h2').textContent()).toBe('Close this session?');
    expect(await dialog.locator('p').textContent()).toBe('b is still connected. Anything running in it will be interrupted.');
    expect(await dialog.locator('button').allTextContents()).toEqual(['Keep it open', 'Close']);
    await page.click('text=Keep it open');
    expect(await tabLabels(page)).toEqual(['a', 'b', 'c']);

    await page.click('.tab.on .x');
    await page.click('[role="dialog"] button.danger');
    expect(await tabLabels(page)).toEqual(['a', 'c']);
    expect(await activeLabel(page)).toBe('c');
    await expect.poll(async () => (await argsOf(page, 'session_close')).some((a) => a.id === 's2')).toBe(true);

    // A closed session closes without asking (the default close-on-exit keeps a tab that closed uncleanly).
    await emit(page, 'session_state', { id: 's3', state: 'closed' });
    await expect.poll(() => status(page)).toBe('Closed');
    await page.click('.tab.on .x');
    expect(await tabLabels(page)).toEqual(['a']);
    expect(await page.locator('[role="dialog"]').count()).toBe(0);
  });

  it('closes a tab whose session ended cleanly, by default', async () => {
    const page = await open();
    await quickConnect(page, 'a');
    await expect.poll(() => count(page, 'session_open')).toBe(1);
    await emit(page, 'session_state', { id: 's1', state: 'closed_clean' });
    await expect.poll(() => tabLabels(page)).toEqual([]);
    expect(await status(page)).toBe('No session');
  });

  it('records a session that cannot be opened as closed', async () => {
    const page = await open({ openError: 'connection failed: connection refused' });
    await quickConnect(page, 'db1:1');
    await expect.poll(() => status(page)).toBe('Closed');
    await expect.poll(() => page.locator('.xterm-rows').textContent()).toContain('connection failed: connection refused');
  });
});

describe('navigation items', () => {
  it('gates SFTP on a connected session and opens tunnels of the global layer for a quick-connect tab', async () => {
    const page = await open();
    await page.click('text=SFTP');
    const dialog = page.locator('[role="dialog"]');
    expect(await dialog.locator('h2').textContent()).toBe('Files need a connected session');
    expect(await dialog.locator('p').first().textContent()).toBe(
      'Nothing is open. SFTP runs as a second channel on an SSH session, so open one first — double-click a host, or type user@host in the box above.',
    );
    await page.click('[role="dialog"] button.primary');

    await quickConnect(page, 'db1');
    await expect.poll(() => count(page, 'session_open')).toBe(1);
    await emit(page, 'session_state', { id: 's1', state: 'authenticating' });
    await page.click('text=SFTP');
    expect(await dialog.locator('p').first().textContent()).toBe(
      'db1 is still authenticating — answer any prompt first. Files travel over the session itself, so it has to be open first.',
    );
    await page.keyboard.press('Escape');

    await page.click('text=Port forwarding');
    expect([await dialog.locator('h2').textContent(), await dialog.locator('.scope').textContent()]).toEqual(['Settings', 'Global defaults · tunnels']);
    expect(await status(page)).toBe('Search “forward” to find local, remote and SOCKS tunnels.');
  });
});

describe('reconnection', () => {
  const reconnecting = { appearance_get: { autoReconnect: true, reconnectAttempts: 2, closeOnExit: 'clean' } };

  it('tries again twice, after 2 s and 4 s, when the host key is rejected, then stops', async () => {
    const page = await open({ replies: reconnecting, openError: 'host key rejected: the key of db1 changed' });
    await page.dblclick('.shells .host');
    await expect.poll(() => status(page)).toBe('Reconnecting to bash — attempt 1 of 2…');
    await expect.poll(() => status(page), { timeout: 10_000 }).toBe('Reconnecting to bash — attempt 2 of 2…');
    await expect.poll(() => count(page, 'session_open'), { timeout: 10_000 }).toBe(3);
    await expect.poll(() => status(page), { timeout: 10_000 }).toBe('Closed');
    expect(await count(page, 'session_open')).toBe(3);
    expect(await tabLabels(page)).toEqual(['bash']);
  });

  it('closes the tab instead when close on exit is "always"', async () => {
    const page = await open({
      replies: { ...reconnecting, appearance_get: { ...reconnecting.appearance_get, closeOnExit: 'always' } },
      openError: 'host key rejected: the key of db1 changed',
    });
    await page.dblclick('.shells .host');
    await expect.poll(() => tabLabels(page)).toEqual([]);
    expect(await status(page)).toBe('No session');
    expect(await count(page, 'session_open')).toBe(1);
  });
});

describe('session status', () => {
  it('applies an "open" that came before the session id, then shows cipher and latency', async () => {
    const page = await open({ holdOpen: true });
    await quickConnect(page, 'db1');
    await expect.poll(() => fakeBridge(page).heldOpens()).toBe(1);
    await emit(page, 'session_state', { id: 's1', state: 'connecting' });
    await emit(page, 'session_state', { id: 's1', state: 'open' });
    expect(await status(page)).toMatch(/^Connecting…/);
    await fakeBridge(page).openSession('s1');
    await expect.poll(() => status(page)).toBe('Connected');
    await expect.poll(() => page.locator('footer .connect').textContent()).toMatch(/^\d+ ms to connect$/);
    await emit(page, 'session_crypto', { id: 's1', kex: 'curve25519-sha256', cipher: 'aes256-gcm@openssh.com', mac: 'hmac-sha2-256', hostKey: 'ssh-ed25519' });
    await emit(page, 'session_latency', { id: 's1', ms: 12 });
    await expect.poll(() => page.locator('footer .crypto').textContent()).toBe('aes256-gcm@openssh.com');
    expect(await page.locator('footer .crypto').getAttribute('title')).toBe(
      'key exchange: curve25519-sha256\nhost key: ssh-ed25519\ncipher: aes256-gcm@openssh.com\nMAC: hmac-sha2-256',
    );
    expect(await page.locator('footer .latency').textContent()).toBe('12 ms');
    // Facts of a session the page does not know are dropped.
    await emit(page, 'session_latency', { id: 's9', ms: 99 });
    expect(await page.locator('footer .latency').textContent()).toBe('12 ms');
  });

  it('counts seconds while connecting and shows a session note for a while', async () => {
    const page = await open();
    await quickConnect(page, 'db1');
    expect(await page.locator('footer .status.settling').count()).toBe(1);
    await expect.poll(() => status(page), { timeout: 5_000 }).toMatch(/^Connecting… · [1-9]\d*s$/);
    await expect.poll(() => count(page, 'session_open')).toBe(1);
    await emit(page, 'session_note', { id: 's1', state: 'logging to /tmp/x.log' });
    expect(await status(page)).toBe('logging to /tmp/x.log');
  });

  it('flashes the taskbar for a bell in a background tab, unless its look says not to', async () => {
    const page = await open({ replies: { appearance_get: { bellTaskbarFlash: false } } });
    await quickConnect(page, 'a');
    await quickConnect(page, 'b');
    await expect.poll(() => count(page, 'session_open')).toBe(2);
    await fakeBridge(page).push(2, '\x07');
    await page.waitForTimeout(300); // the bell of the active tab of a visible page: nothing to wait for
    expect(await count(page, 'flash_taskbar')).toBe(0);
    await fakeBridge(page).push(1, '\x07');
    await expect.poll(() => count(page, 'flash_taskbar')).toBe(1);

    await page.dblclick('.shells .host');
    await expect.poll(() => count(page, 'appearance_get')).toBe(1);
    await quickConnect(page, 'c');
    await expect.poll(() => count(page, 'session_open')).toBe(4);
    await fakeBridge(page).push(3, '\x07');
    await fakeBridge(page).push(1, '\x07');
    await expect.poll(() => count(page, 'flash_taskbar')).toBe(2);
  });
});

describe('the tab strip with many tabs', () => {
  /** Whether the element lies wholly inside the strip's visible rectangle. */
  const inStrip = (page: Page, selector: string) =>
    page.evaluate((sel) => {
      const strip = document.querySelector('.tabs')!.getBoundingClientRect();
      const scroller = document.querySelector('.tabscroll')!.getBoundingClientRect();
      const box = document.querySelector(sel)!.getBoundingClientRect();
      // A tab is seen through the scroller; the other controls through the strip.
      const frame = sel.startsWith('.tab.') ? scroller : strip;
      return box.left >= frame.left - 0.5 && box.right <= frame.right + 0.5 && box.top >= strip.top - 0.5 && box.bottom <= strip.bottom + 0.5;
    }, selector);

  it('keeps twelve tabs on one line at 1180 px, scrolls them, and keeps the active tab, "+" and the split controls in view', async () => {
    const page = await open();
    await page.setViewportSize({ width: 1180, height: 760 });
    for (let i = 1; i <= 12; i++) await quickConnect(page, `production-database-server-${i}.example.com`);
    expect(await activeLabel(page)).toBe('production-database-server-12.example.com');
    // One line each, cut with an ellipsis, the whole title on hover.
    const heights = await page.locator('.tab').evaluateAll((tabs) => tabs.map((t) => t.getBoundingClientRect().height));
    expect(new Set(heights).size).toBe(1);
    expect(heights[0]).toBeLessThanOrEqual(34);
    const label = page.locator('.tab.on .tablabel');
    expect(await label.evaluate((l) => l.scrollWidth > l.clientWidth)).toBe(true);
    expect(await label.getAttribute('title')).toBe('production-database-server-12.example.com');
    for (const sel of ['.tab.on', '.newtab', '.splitbar .splitbtn:last-child']) expect(await inStrip(page, sel), sel).toBe(true);
    expect(await page.locator('.splitbar .splitbtn:last-child').textContent()).toBe('⿴ Split all');

    await page.click('text=⿴ Split all');
    for (const sel of ['.tab.on', '.newtab', '.splitbar .splitbtn:last-child']) expect(await inStrip(page, sel), sel).toBe(true);
    expect(await page.locator('.splitbar .splitbtn:last-child').textContent()).toBe('Exit split');

    // The wheel over the strip scrolls it back to the first tab, which a click then activates.
    const scroller = page.locator('.tabscroll');
    const box = (await scroller.boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    for (let i = 0; i < 10; i++) await page.mouse.wheel(0, -400);
    await expect.poll(() => scroller.evaluate((s) => s.scrollLeft)).toBe(0);
    await page.locator('.tab').first().click();
    expect(await activeLabel(page)).toBe('production-database-server-1.example.com');
    expect(await inStrip(page, '.tab.on')).toBe(true);

    // A drag scrolls without activating the tab it started on.
    const start = (await page.locator('.tab').nth(2).boundingBox())!;
    await page.mouse.move(start.x + 20, start.y + 10);
    await page.mouse.down();
    await page.mouse.move(start.x - 300, start.y + 10, { steps: 6 });
    await page.mouse.up();
    expect(await scroller.evaluate((s) => s.scrollLeft)).toBeGreaterThan(200);
    expect(await activeLabel(page)).toBe('production-database-server-1.example.com');

    // A new tab comes into view as it becomes active.
    await quickConnect(page, 'thirteen');
    expect(await activeLabel(page)).toBe('thirteen');
    expect(await inStrip(page, '.tab.on')).toBe(true);

    // The other direction of writing scrolls from the other end: the active tab stays in view
    // (without a split the strip keeps its size, so only the change of direction can tell).
    await page.click('text=Exit split');
    for (const lang of ['ar', 'en']) {
      await page.selectOption('.langpick', lang);
      for (const sel of ['.tab.on', '.newtab', '.splitbar .splitbtn:last-child']) expect(await inStrip(page, sel), `${lang} ${sel}`).toBe(true);
    }
  });
});

describe('split view and broadcast', () => {
  it('tiles five tabs three by two, with dividers that keep every track above 0.15', async () => {
    const page = await open();
    for (const host of ['a', 'b', 'c', 'd', 'e']) await quickConnect(page, host);
    expect(await page.locator('.splitbtn', { hasText: 'Split all' }).getAttribute('title')).toBe('Show all 5 tabs at once');
    await page.click('text=⿴ Split all');
    const stage = page.locator('.stage.split');
    const template = () => stage.evaluate((el) => ({ cols: el.style.gridTemplateColumns, rows: el.style.gridTemplateRows }));
    expect(await template()).toEqual({ cols: '1fr 1fr 1fr', rows: '1fr 1fr' });
    expect(await page.locator('.pane.tiled').count()).toBe(5);
    expect(await page.locator('.divider.v').count()).toBe(2);
    expect(await page.locator('.divider.h').count()).toBe(1);
    expect(await page.locator('.splitcount').textContent()).toBe('5');

    // Taken a quarter of the way down: the middle is where the horizontal divider crosses it.
    const box = (await page.locator('.divider.v').first().boundingBox())!;
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 4);
    await page.mouse.down();
    expect(await page.evaluate(() => document.body.classList.contains('dragging'))).toBe(true);
    await page.mouse.move(box.x + 2000, box.y + box.height / 4, { steps: 4 });
    await page.mouse.up();
    expect(await page.evaluate(() => document.body.classList.contains('dragging'))).toBe(false);
    expect(await template()).toEqual({ cols: '1.85fr 0.15fr 1fr', rows: '1fr 1fr' });

    await page.click('button[aria-label="Stacked"]');
    expect(await template()).toEqual({ cols: '1fr', rows: '1fr 1fr 1fr 1fr 1fr' });
  });

  it('broadcasts typing to every tile once, in order, and stops with the split', async () => {
    const page = await open();
    await quickConnect(page, 'a');
    await quickConnect(page, 'b');
    await expect.poll(() => count(page, 'session_open')).toBe(2);
    await page.click('text=⿴ Split all');
    await page.click('text=Broadcast');
    expect(await page.locator('footer .flag.warn').textContent()).toBe('BROADCASTING TO 2');
    expect(await page.locator('.splitbtn[aria-pressed="true"]').textContent()).toBe('Broadcasting');
    await page.click('.pane.focused .termhost');
    await page.keyboard.type('ls');
    await page.keyboard.press('Enter');
    await expect.poll(() => Promise.all([writes(page, 's1'), writes(page, 's2')])).toEqual([
      ['l', 's', '\r'],
      ['l', 's', '\r'],
    ]);

    await page.click('text=Exit split');
    expect(await page.locator('footer .flag.warn').count()).toBe(0);
    await page.click('text=⿴ Split all');
    expect(await page.locator('.splitbtn[aria-pressed]').textContent()).toBe('Broadcast');
  });

  it('explains itself in the help dialog', async () => {
    const page = await open();
    await quickConnect(page, 'a');
    expect(await page.locator('.splitbar').count()).toBe(0);
    await quickConnect(page, 'b');
    await page.click('button[aria-label="How split view works"]');
    const help = page.locator('.dlg.help');
    expect(await help.getAttribute('aria-label')).toBe('Split view');
    expect(await help.locator('ol.steps li').first().textContent()).toBe('Open at least two tabs. Split all appears in the tab bar once there are two.');
    expect(await help.locator('h3').allTextContents()).toEqual(['Adding and removing', 'Worth knowing']);
    expect(await help.locator('ul.steps li').nth(4).textContent()).toBe(
      'Type to all of them: Broadcast in the tab bar. While it is on the status bar says so and counts the tiles, because a command that went to eight production hosts by accident is not a mistake worth being able to make.',
    );
    await page.keyboard.press('Escape');
    expect(await help.count()).toBe(0);
    await page.click('button[aria-label="How split view works"]');
    await page.click('text=Got it');
    expect(await help.count()).toBe(0);
  });
});

describe('the frame in Arabic', () => {
  it('mirrors right to left with the translated labels', async () => {
    const page = await open();
    await page.selectOption('.langpick', 'ar');
    const width = page.viewportSize()!.width;
    expect((await page.locator('aside').boundingBox())!.x).toBeGreaterThan(width / 2);
    expect(await page.locator('.navitem').allTextContents()).toEqual(['المفاتيح والهويات', 'Snippets', 'Port forwarding', 'SFTP']);
    expect(await status(page)).toBe('لا توجد جلسة');
    expect(await page.locator('.vaultbtn').textContent()).toBe('الخزنة مقفلة');
    await page.dblclick('.shells .host');
    await expect.poll(() => status(page)).toMatch(/^جارٍ الاتصال…/);
    // The + menu opens into the sidebar, not off its edge.
    await page.locator('.plus').click();
    const aside = (await page.locator('aside').boundingBox())!;
    const menu = (await page.locator('.menu').boundingBox())!;
    expect(menu.x).toBeGreaterThanOrEqual(aside.x);
    expect(menu.x + menu.width).toBeLessThanOrEqual(aside.x + aside.width);
    // Sizes, addresses and titles keep their own direction: 134×39 is not shown as 39×134.
    const isolated = await page.evaluate(() =>
      ['footer .size', 'footer .addr', '.tab .tablabel'].map((sel) => {
        const style = getComputedStyle(document.querySelector(sel)!);
        return [style.unicodeBidi, sel.includes('tablabel') ? 'auto' : style.direction];
      }),
    );
    expect(isolated).toEqual([['isolate', 'ltr'], ['isolate', 'ltr'], ['plaintext', 'auto']]);
  });
});
