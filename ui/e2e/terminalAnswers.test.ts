// The terminal's answers to a program's queries reach the session that asked, as they are, whatever
// the look does to typing: never held by local line editing, echoed or broadcast to other tiles.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { fakeBridge, installFakeBridge } from './fakeBridge';
import { usePage } from './harness';
import { openTerminal, screenText, withoutWebgl } from './terminalPage';

const t = usePage();
const poll = { timeout: 10_000 };

/** What a program such as vim, tmux or vttest asks on start, and what the terminal answers, in order. */
const queries = [
  ['\x1b[c', '\x1b[?1;2c'], // primary device attributes
  ['\x1b[>c', '\x1b[>0;276;0c'], // secondary device attributes
  ['\x1b[5n', '\x1b[0n'], // status
  ['\x1b[6n', '\x1b[3;5R'], // cursor position, after the prompt below
  ['\x1b[?6n', '\x1b[?3;5R'],
  ['\x1b[?2004$p', '\x1b[?2004;2$y'], // a mode
  ['\x1bP$qm\x1b\\', '\x1bP1$r0m\x1b\\'], // a setting: the graphic rendition
  ['\x1b[=c', '\x1bP!|00000000\x1b\\'], // tertiary device attributes (vttest waits for them)
] as const;
const program = `one\r\ntwo\r\n$ ab${queries.map(([q]) => q).join('')}`;
const answers = queries.map(([, a]) => a);

const writes = async (page: Page) => (await fakeBridge(page).calls('session_write')).map(([, a]) => a as { id: string; data: string });

async function newPage(look: object | null) {
  const page = await t.newPage();
  await withoutWebgl(page);
  await installFakeBridge(page, { replies: { appearance_get: look ?? { windowTitle: 'ready' } } });
  await page.goto(t.url);
  return page;
}

describe('the terminal’s answers', () => {
  it.each([
    ['local line editing', { localLineEditing: true, windowTitle: 'ready' }],
    ['local echo', { localEcho: true, windowTitle: 'ready' }],
  ])('go to the session as they are under %s, and typing after them is unchanged', async (_, look) => {
    const page = await newPage(look);
    await openTerminal(page);
    await expect.poll(() => page.locator('.tab.on .tablabel').textContent(), poll).toBe('ready');
    await fakeBridge(page).push(1, program);
    await expect.poll(async () => (await writes(page)).map((w) => w.data), poll).toEqual(answers);
    expect((await writes(page)).every((w) => w.id === 's1')).toBe(true);
    // Nothing of the answers is drawn: the screen still ends in the prompt.
    expect((await screenText(page)).split('\n').filter((l) => l)).toEqual(['one', 'two', '$ ab']);

    await page.keyboard.type('ls');
    await page.keyboard.press('Enter');
    const typed = 'localLineEditing' in look ? ['ls\r'] : ['l', 's', '\r'];
    await expect.poll(async () => (await writes(page)).slice(answers.length).map((w) => w.data), poll).toEqual(typed);
    expect(t.problems).toEqual([]);
  });

  it('go to the tile that asked only while broadcasting', async () => {
    const page = await newPage(null);
    for (const host of ['a', 'b']) {
      await page.fill('input[name="t"]', host);
      await page.press('input[name="t"]', 'Enter');
    }
    await expect.poll(async () => (await fakeBridge(page).calls('session_open')).length, poll).toBe(2);
    await page.click('text=⿴ Split all');
    await page.click('text=Broadcast');
    await page.click('.pane.focused .termhost');
    for (const channel of [1, 2]) await fakeBridge(page).push(channel, program);
    const of = async (id: string) => (await writes(page)).filter((w) => w.id === id).map((w) => w.data);
    await expect.poll(async () => [await of('s1'), await of('s2')], poll).toEqual([answers, answers]);

    // Typing still goes to both.
    await page.keyboard.type('w');
    await expect.poll(async () => [(await of('s1')).at(-1), (await of('s2')).at(-1)], poll).toEqual(['w', 'w']);
  });
});
