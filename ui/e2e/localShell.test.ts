import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { attachBackend, useBackend } from './backend';
import { usePage } from './harness';
import { openTerminal, screenText, withoutWebgl } from './terminalPage';

const t = usePage();
const live = useBackend();

/** A shell prompt, whatever the system's start-up files make of it: it ends in # or $. */
const PROMPT = /[#$]$/;
const lines = async (page: Parameters<typeof screenText>[0]) => (await screenText(page)).split('\n').filter((l) => l);
const lastLine = async (page: Parameters<typeof screenText>[0]) => (await lines(page)).at(-1) ?? '';

describe('a local shell through the real back end', () => {
  it('shows its prompt, runs a command, and gives the prompt back after Ctrl+C stops a flood', { timeout: 60_000 }, async () => {
    const page = await t.newPage();
    await withoutWebgl(page);
    live.backend = await attachBackend(page);
    await page.goto(t.url);
    // A look with the page's own font size (13 px), so that its arrival changes nothing.
    await page.evaluate(() => window.__VRLQ_IPC__!.invoke('settings_write', { scope: { kind: 'global' }, key: 'font_size', value: 13 }));
    await openTerminal(page);
    const poll = { timeout: 20_000 };

    await expect.poll(() => lastLine(page), poll).toMatch(PROMPT);
    // The shell started at the size the terminal then fitted to (it opens before the terminal is
    // built): nothing had to resize it.
    const opened = live.backend.calls.find((c) => c.cmd === 'session_open')!.args.spec as { cols: number; rows: number };
    await page.keyboard.type('stty size');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await lines(page)).includes(`${opened.rows} ${opened.cols}`), poll).toBe(true);
    expect(live.backend.calls.filter((c) => c.cmd === 'session_resize')).toEqual([]);
    await page.keyboard.type('echo hello');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await lines(page)).includes('hello'), poll).toBe(true);
    await expect.poll(() => lastLine(page), poll).toMatch(PROMPT);

    await page.keyboard.type('yes');
    await page.keyboard.press('Enter');
    await expect.poll(() => lastLine(page), poll).toBe('y');
    await page.keyboard.press('Control+C');
    await expect.poll(() => lastLine(page), poll).toMatch(PROMPT);
    await page.keyboard.type('echo after');
    await page.keyboard.press('Enter');
    await expect.poll(async () => (await lines(page)).at(-2), poll).toBe('after');
    expect(t.problems).toEqual([]);
  });

  it.each([['local_line_editing'], ['local_echo']])(
    'answers a program that asks for device attributes and the cursor position, with %s on',
    { timeout: 60_000 },
    async (setting) => {
      const page = await t.newPage();
      await withoutWebgl(page);
      live.backend = await attachBackend(page);
      // Asks as vim and shell plugins do: the answers come back on the program's input.
      writeFileSync(
        join(live.backend.home, 'ask.sh'),
        "stty -icanon -echo\nprintf '\\033[c'; IFS= read -r -d c da\nprintf '\\033[6n'; IFS= read -r -d R pos\nstty sane\necho \"DA=${da#??} POS=${pos#??}\"\n",
      );
      await page.goto(t.url);
      await page.evaluate((key) => window.__VRLQ_IPC__!.invoke('settings_write', { scope: { kind: 'global' }, key, value: true }), setting);
      await openTerminal(page);
      const poll = { timeout: 20_000 };
      await expect.poll(() => lastLine(page), poll).toMatch(PROMPT);
      await page.keyboard.type('bash ~/ask.sh');
      await page.keyboard.press('Enter');
      await expect.poll(async () => (await lines(page)).some((l) => /^DA=\?1;2 POS=\d+;1$/.test(l)), poll).toBe(true);
      expect((await lines(page)).join('\n')).not.toContain('command not found');
      expect(t.problems).toEqual([]);
    },
  );

  it('leaves the terminal sane when Ctrl+C drops a flood of sequences and wide characters', { timeout: 90_000 }, async () => {
    const page = await t.newPage();
    await withoutWebgl(page);
    live.backend = await attachBackend(page);
    await page.goto(t.url);
    await openTerminal(page);
    const poll = { timeout: 20_000 };
    await expect.poll(() => lastLine(page), poll).toMatch(PROMPT);
    // Every line is mostly open sequences (a title, colours) and characters of two to four bytes:
    // a cut inside one would swallow or garble what follows the interrupt.
    await page.keyboard.type(`yes "$(printf '\\033]0;t\\303\\251\\007\\033[48\\0732\\073255\\0730\\073255m\\342\\202\\254\\360\\237\\230\\200\\033[0m')"`);
    for (let round = 0; round < 3; round++) {
      await page.keyboard.press('Enter');
      await expect.poll(() => lastLine(page), poll).toBe('€😀');
      await page.keyboard.press('Control+C');
      await expect.poll(() => lastLine(page), poll).toMatch(PROMPT);
      await page.keyboard.type(`echo after-${round}`);
      await page.keyboard.press('Enter');
      await expect.poll(async () => (await lines(page)).at(-2), poll).toBe(`after-${round}`);
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('ArrowUp');
    }
    expect(t.problems).toEqual([]);
  });
});
