import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { attachBackend, useBackend } from './backend';
import { usePage } from './harness';
import { addSshHost, startSshd } from './sshd';
import { screenText, withoutWebgl } from './terminalPage';

const t = usePage();
const live = useBackend();

const poll = { timeout: 20_000 };
const status = (page: Page) => page.locator('footer .status').textContent();

async function start(env: Record<string, string> = {}) {
  const page = await t.newPage();
  await withoutWebgl(page);
  live.backend = await attachBackend(page, env);
  await page.goto(t.url);
  await page.locator('.shells .host').first().waitFor();
  return page;
}

// Every row and column the terminal is fitted to is on screen: at every font size and in every split
// layout, the emulator's drawn screen lies inside its host's padding and inside its pane.
/** For every shown terminal: how far its drawn screen reaches past the room it was given (px). */
function overflows(page: Page) {
  return page.evaluate(() =>
    [...document.querySelectorAll<HTMLElement>('.termhost')]
      .filter((host) => host.getClientRects().length > 0 && host.offsetParent !== null)
      .map((host) => {
        const style = getComputedStyle(host);
        const box = host.getBoundingClientRect();
        const pane = host.closest('.pane')!.getBoundingClientRect();
        const screen = host.querySelector('.xterm-screen')!.getBoundingClientRect();
        const room = {
          right: Math.min(box.right - parseFloat(style.paddingRight), pane.right),
          bottom: Math.min(box.bottom - parseFloat(style.paddingBottom), pane.bottom),
        };
        return { right: Math.max(0, screen.right - room.right), bottom: Math.max(0, screen.bottom - room.bottom), rows: host.querySelectorAll('.xterm-rows > div').length };
      }),
  );
}

/** The answers of `stty size` on the screen so far, in order. */
const sizes = async (page: Page) => (await screenText(page)).split('\n').filter((line) => /^\d+ \d+$/.test(line));

async function run(page: Page, command: string) {
  await page.keyboard.type(command);
  await page.keyboard.press('Enter');
}

async function openShell(page: Page) {
  const before = await page.locator('.tab').count();
  await page.locator('.shells .host').first().dblclick();
  await expect.poll(() => page.locator('.tab').count(), poll).toBe(before + 1);
}

describe('the frame on the real back end', () => {
  it('opens a local shell from the sidebar, describes it in the status bar, and closes its tab when it exits', { timeout: 60_000 }, async () => {
    const page = await start();
    const shell = page.locator('.shells .host').first();
    const label = (await shell.locator('.rowname').textContent())!;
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

  it('shows the server’s pre-login banner while the password is asked, and above the error once the login is cancelled', { timeout: 60_000 }, async () => {
    const dir = mkdtempSync(join(tmpdir(), 'vrlq-banner-sshd-'));
    writeFileSync(join(dir, 'banner'), 'Authorised use only\n\x1b[2JPassword expires in 3 days\n');
    const server = await startSshd(dir, undefined, `Banner ${join(dir, 'banner')}\n`);
    try {
      const page = await start({ SSH_AUTH_SOCK: '' });
      await addSshHost(page, 'legal', server.port);
      await page.locator('.host').filter({ has: page.locator('.rowname', { hasText: /^legal$/ }) }).dblclick();
      const prompt = page.getByRole('dialog');
      await expect.poll(() => prompt.locator('h2').textContent(), poll).toBe('Unknown host key');
      await prompt.getByRole('button', { name: 'Accept and connect' }).click();
      await expect.poll(() => prompt.locator('h2').textContent(), poll).toBe('Password required');
      await expect.poll(() => screenText(page), poll).toContain('Password expires in 3 days');
      expect(await prompt.isVisible()).toBe(true);
      expect(await screenText(page)).toContain('\ufffd[2JPassword expires');

      await prompt.getByRole('button', { name: 'Cancel' }).click();
      await expect.poll(() => status(page), poll).toBe('Closed');
      // The status changes as the failure is answered; the terminal writes its line a moment later.
      await expect.poll(() => screenText(page), poll).toContain('connection failed: ');
      const screen = await screenText(page);
      expect(screen.indexOf('Authorised use only')).toBeGreaterThanOrEqual(0);
      expect(screen.indexOf('Authorised use only')).toBeLessThan(screen.indexOf('connection failed: '));
    } finally {
      server.process.kill();
      rmSync(dir, { recursive: true, force: true });
    }
  });

  it('offers the monospace families the machine has installed, and shows a missing one as such', { timeout: 60_000 }, async () => {
    // A font configuration of the back end's own that installs Debian's monospace face under a name
    // no list of the page knows, so only the back end's listing can offer it.
    const fonts = mkdtempSync(join(tmpdir(), 'vrlq-fonts-'));
    writeFileSync(
      join(fonts, 'fonts.conf'),
      `<?xml version="1.0"?><!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd"><fontconfig>
        <dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>${join(fonts, 'cache')}</cachedir>
        <match target="scan"><test name="family"><string>DejaVu Sans Mono</string></test>
          <edit name="family" mode="assign" binding="same"><string>Vorlantique Test Mono</string></edit></match>
      </fontconfig>`,
    );
    try {
      const page = await start({ FONTCONFIG_FILE: join(fonts, 'fonts.conf') });
      await openShell(page);
      await page.locator('.tab').first().click({ button: 'right' });
      // The default font is not installed on Debian: once the tab's look has arrived, it is named
      // so, before what is.
      const options = () => page.getByRole('dialog').getByLabel('Font').locator('option').allTextContents();
      await expect.poll(options, poll).toEqual(['Cascadia Mono (not installed)', 'Vorlantique Test Mono', 'monospace']);
    } finally {
      rmSync(fonts, { recursive: true, force: true });
    }
  });

  it('keeps the page inside the window and the terminal its size while a note longer than the window shows', { timeout: 60_000 }, async () => {
    const page = await start();
    await page.setViewportSize({ width: 1180, height: 760 });
    // A trigger's note: the rule's name, then the line it matched.
    const name = `build watcher ${'n'.repeat(290)}`;
    await page.evaluate(
      (name) => window.__VRLQ_IPC__!.invoke('trigger_save', { id: null, draft: { name, pattern: 'NOTE-ME', action: 'notify', body: '', enabled: true, scope: '' } }),
      name,
    );
    await page.reload();
    await page.locator('.shells .host').first().waitFor();
    await openShell(page);
    await expect.poll(() => status(page), poll).toBe('Connected');
    // The size the shell holds once the page's fit has reached it (a refit after the reload can
    // come after the first prompt): asked until it is the size the status bar shows.
    const shown = async () => (await page.locator('footer .size').textContent())!.split('×').reverse().join(' ');
    let first = '';
    await expect
      .poll(async () => {
        const seen = (await sizes(page)).at(-1);
        if (seen && seen === (await shown())) return (first = seen);
        await run(page, 'stty size');
        return '';
      }, { ...poll, interval: 500 })
      .not.toBe('');
    const asked = (await sizes(page)).length;
    const resizes = () => live.backend!.calls.filter((c) => c.cmd === 'session_resize').length;
    const resizesBefore = resizes();

    await run(page, 'echo NOTE-ME');
    await expect.poll(async () => (await status(page))!.startsWith(`${name}: `), poll).toBe(true);
    const layout = await page.evaluate(() => {
      const note = document.querySelector<HTMLElement>('footer .status')!;
      return {
        page: document.documentElement.scrollWidth <= window.innerWidth,
        cut: note.scrollWidth > note.clientWidth,
        whole: note.title === note.textContent,
        vault: document.querySelector('.vaultbtn')!.getBoundingClientRect().right <= window.innerWidth,
        settings: document.querySelector('[aria-label="Settings"]')!.getBoundingClientRect().right <= window.innerWidth,
      };
    });
    expect(layout).toEqual({ page: true, cut: true, whole: true, vault: true, settings: true });
    // What is cut is the note's end, in either direction of the page.
    const startShown = () =>
      page.locator('footer .status').evaluate((el) => {
        const range = document.createRange();
        range.setStart(el.firstChild!, 0);
        range.setEnd(el.firstChild!, 1);
        const first = range.getBoundingClientRect();
        const box = el.getBoundingClientRect();
        return first.left >= box.left && first.right <= box.right;
      });
    expect(await startShown()).toBe(true);

    // Still the size it had, asked while the note stands, and never told otherwise.
    await run(page, 'stty size');
    await expect.poll(() => sizes(page), poll).toHaveLength(asked + 1);
    expect((await sizes(page)).at(-1)).toBe(first);
    expect(await status(page)).toContain(name);
    expect(resizes()).toBe(resizesBefore);

    await page.selectOption('.langpick', 'ar');
    await run(page, 'echo NOTE-ME');
    await expect.poll(async () => (await status(page))!.startsWith(`${name}: `), poll).toBe(true);
    expect(await startShown()).toBe(true);
    expect(t.problems).toEqual([]);
  });

  // The keyboard comes back to the terminal however the dialog on top of it went.
  it.each([
    {
      how: 'Escape on the settings dialog',
      async close(page: Page) {
        await page.getByRole('button', { name: 'Settings', exact: true }).click();
        await page.getByRole('dialog', { name: 'Settings' }).waitFor();
        await page.keyboard.press('Escape');
      },
    },
    {
      how: 'the files gate’s Close button',
      async close(page: Page) {
        await page.locator('.navitem', { hasText: 'SFTP' }).click();
        await page.getByRole('dialog', { name: 'Files need a connected session' }).getByRole('button', { name: 'Close' }).click();
      },
    },
    {
      how: 'a snippet sent from the snippets panel',
      async close(page: Page) {
        await page.evaluate(() => window.__VRLQ_IPC__!.invoke('snippet_add', { draft: { name: 'sum', body: 'echo sum-$((2+3))', description: '' } }));
        await page.locator('.navitem', { hasText: 'Snippets' }).click();
        await page.locator('.sniprow', { hasText: 'sum' }).getByRole('button', { name: 'Send' }).click();
        await expect.poll(async () => (await screenText(page)).split('\n').includes('sum-5'), poll).toBe(true);
      },
    },
  ])('takes typing into the terminal without a click after $how', { timeout: 60_000 }, async ({ close }) => {
    const page = await start();
    await openShell(page);
    await expect.poll(() => status(page), poll).toBe('Connected');
    await close(page);
    await expect.poll(() => page.getByRole('dialog').count(), poll).toBe(0);
    await run(page, 'echo $((6*7))');
    await expect.poll(async () => (await screenText(page)).split('\n').includes('42'), poll).toBe(true);
  });

  it('never draws a row or column outside its pane, at any font size or split layout', { timeout: 120_000 }, async () => {
    const page = await start();
    await page.setViewportSize({ width: 1180, height: 760 });
    await openShell(page);

    // The size is written to the global layer, then the appearance popup's Font (switched between
    // two faces) saves and loads the look again, as a user's change does.
    for (const [i, size] of [8, 9, 12, 13, 16, 18, 20, 24, 28, 32].entries()) {
      await page.evaluate(
        (size) => window.__VRLQ_IPC__!.invoke('settings_write', { scope: { kind: 'global' }, key: 'font_size', value: size }),
        size,
      );
      await page.locator('.tab').first().click({ button: 'right' });
      const font = page.getByRole('dialog').getByLabel('Font');
      await expect.poll(() => font.isEnabled(), poll).toBe(true);
      const faces = await font.locator('option').evaluateAll((options) => options.map((o) => (o as HTMLOptionElement).value));
      await font.selectOption(faces[i % 2 ? 0 : faces.length - 1]);
      await expect.poll(() => page.getByRole('dialog').getByLabel('Size').inputValue(), poll).toBe(String(size));
      await page.keyboard.press('Escape');
      await expect.poll(async () => (await overflows(page))[0]?.bottom ?? -1, poll).toBe(0);
      expect(await overflows(page), `font size ${size}`).toEqual([{ right: 0, bottom: 0, rows: expect.any(Number) }]);
    }

    await openShell(page);
    await openShell(page);
    await page.getByTitle('Show all 3 tabs at once').click();
    for (const layout of ['Tile as a grid', 'Side by side', 'Stacked']) {
      await page.getByTitle(layout).click();
      await expect.poll(async () => (await overflows(page)).length, poll).toBe(3);
      await expect.poll(async () => (await overflows(page)).every((o) => o.right === 0 && o.bottom === 0), poll).toBe(true);
    }
    expect(t.problems).toEqual([]);
  });
});
