// What the user's hands send, on the real back end: keys edited and function keys broadcast to
// every tiled shell, mouse reports in the first encoding as the exact bytes, and Ctrl+C while lines
// are edited locally.
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { attachBackend, useBackend } from './backend';
import { usePage } from './harness';
import { withoutWebgl } from './terminalPage';

const t = usePage();
const live = useBackend();

const poll = { timeout: 20_000 };
/** A shell prompt, whatever the system's start-up files make of it: it ends in # or $. */
const PROMPT = /[#$]$/;
const rows = (pane: Locator) =>
  pane.locator('.xterm-rows:visible').first().evaluate((r) =>
    [...r.children].map((c) => (c.textContent ?? '').replace(/\u00a0/g, ' ').replace(/\s+$/, '')).filter((l) => l),
  );
const lastRow = async (pane: Locator) => (await rows(pane)).at(-1) ?? '';
const bashRow = (page: Page) => page.locator('.shells .host').filter({ has: page.locator('.rowname', { hasText: /^bash$/ }) });

/** A page on a fresh back end whose global settings are `settings`, with `tabs` bash tabs open. */
async function start(settings: Record<string, unknown>, tabs: number, width = 1280) {
  const page = await t.newPage();
  await page.setViewportSize({ width, height: 720 });
  await withoutWebgl(page);
  live.backend = await attachBackend(page);
  await page.goto(t.url);
  for (const [key, value] of Object.entries(settings))
    await page.evaluate(([key, value]) => window.__VRLQ_IPC__!.invoke('settings_write', { scope: { kind: 'global' }, key, value }), [key, value] as const);
  for (let i = 0; i < tabs; i++) {
    await bashRow(page).dblclick();
    await expect.poll(() => page.locator('.tab').count(), poll).toBe(i + 1);
    await expect.poll(() => lastRow(page.locator('.stage')), poll).toMatch(PROMPT);
  }
  return page;
}

describe('the user’s input on the real back end', () => {
  // F1 and F12 as `cat -v` shows them in each function-key mode.
  it.each([
    ['xterm', '^[OP^[[24~'],
    ['linux', '^[[[A^[[24~'],
    ['esc-bracket', '^[[11~^[[24~'],
    ['sco', '^[[M^[[X'],
  ])('broadcasts an edited line and the function keys in %s mode to both tiles', { timeout: 90_000 }, async (mode, fkeys) => {
    const page = await start({ function_key_mode: mode }, 2);
    await page.click('text=⿴ Split all');
    await page.click('text=Broadcast');
    const panes = page.locator('.pane');
    await expect.poll(() => panes.count(), poll).toBe(2);
    await page.click('.pane.focused .termhost');

    // "eho nginxx", Backspace, Home, Right, "c", End, " ok": each tile runs `echo nginx ok`.
    await page.keyboard.type('eho nginxx');
    await page.keyboard.press('Backspace');
    await page.keyboard.press('Home');
    await page.keyboard.press('ArrowRight');
    await page.keyboard.type('c');
    await page.keyboard.press('End');
    await page.keyboard.type(' ok');
    await page.keyboard.press('Enter');
    for (const n of [0, 1]) await expect.poll(async () => (await rows(panes.nth(n))).includes('nginx ok'), poll).toBe(true);
    for (const n of [0, 1]) expect(await rows(panes.nth(n))).not.toContain('nginxx ok');

    await page.keyboard.type('cat -v');
    await page.keyboard.press('Enter');
    await page.keyboard.press('F1');
    await page.keyboard.press('F12');
    await page.keyboard.press('Enter');
    for (const n of [0, 1]) await expect.poll(async () => (await rows(panes.nth(n))).includes(fkeys), poll).toBe(true);
    await page.keyboard.press('Control+C');
    for (const n of [0, 1]) await expect.poll(() => lastRow(panes.nth(n)), poll).toMatch(PROMPT);
    expect(t.problems).toEqual([]);
  });

  it('sends a click in the first mouse encoding as its bytes, past column 95 too', { timeout: 90_000 }, async () => {
    const wide = await start({}, 1, 1800);
    // Turns the modes on, reads the press and the release (six bytes each), and shows them in hex.
    writeFileSync(
      join(live.backend!.home, 'click.sh'),
      "stty raw -echo\nprintf '\\033[?%sh' \"$@\"\nhead -c 12 > ~/click\nprintf '\\033[?1000l\\033[?1015l'\nstty sane\necho \"CLICK=$(od -An -tx1 ~/click | tr -d ' \\n')\"\n",
    );
    const pane = wide.locator('.stage');
    const screen = wide.locator('.termhost .xterm-screen');
    // The terminal's size as the session last heard it.
    const size = () => {
      const last = live.backend!.calls.filter((c) => c.cmd === 'session_resize' || c.cmd === 'session_open').at(-1)!;
      return (last.cmd === 'session_open' ? last.args.spec : last.args) as { cols: number; rows: number };
    };
    await expect.poll(() => size().cols, poll).toBeGreaterThan(150);
    const hex = (n: number) => n.toString(16).padStart(2, '0');
    for (const modes of ['1000', '1000 1015'])
      for (const [col, row] of [[10, 2], [140, 3]]) {
        const before = (await rows(pane)).length;
        await wide.keyboard.type(`bash ~/click.sh ${modes}`);
        await wide.keyboard.press('Enter');
        // The program has turned mouse reports on (and its terminal raw before that).
        await expect.poll(() => wide.locator('.xterm.enable-mouse-events').count(), poll).toBe(1);
        const box = (await screen.boundingBox())!;
        const { cols, rows: lines } = size();
        await wide.mouse.click(box.x + ((col - 0.5) * box.width) / cols, box.y + ((row - 0.5) * box.height) / lines);
        const at = `${hex(32 + col)}${hex(32 + row)}`;
        await expect.poll(async () => (await rows(pane)).slice(before - 1), poll).toContain(`CLICK=1b5b4d20${at}1b5b4d23${at}`);
        await expect.poll(() => lastRow(pane), poll).toMatch(PROMPT);
      }
    expect(t.problems).toEqual([]);
  });

  it('stops a running command on Ctrl+C while lines are edited locally', { timeout: 60_000 }, async () => {
    const page = await start({ local_line_editing: true }, 1);
    const pane = page.locator('.stage');
    await page.keyboard.type('sleep 600');
    await page.keyboard.press('Enter');
    await expect.poll(() => lastRow(pane), poll).toBe('sleep 600');
    await page.keyboard.press('Control+C');
    await expect.poll(() => lastRow(pane), poll).toMatch(PROMPT);
    // An arrow key leaves nothing of itself in the line.
    await page.keyboard.press('ArrowUp');
    await page.keyboard.type('echo after');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await rows(pane)).includes('after'), poll).toBe(true);
    expect((await rows(pane)).join('\n')).not.toContain('[A');
    expect(t.problems).toEqual([]);
  });
});
