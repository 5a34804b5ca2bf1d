// Trigger rules on a terminal in chromium, with the output coming from a fake byte channel: each
// action on the right line, replies without control characters, and a pattern that never
// finishes stopped without freezing the page.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { Trigger } from '../src/clients/types';
import { fakeBridge, installFakeBridge } from './fakeBridge';
import { usePage } from './harness';
import { openTerminal, screenText, withoutWebgl } from './terminalPage';

const t = usePage();
const poll = { timeout: 10_000 };

let nextId = 1;
const rule = (name: string, pattern: string, action: string, body = ''): Trigger => ({
  id: nextId, name, pattern, action, body, enabled: true, scope: '', position: nextId++,
});

const rules = [
  rule('build', 'BUILD (\\w+)', 'notify'),
  rule('ring', 'ring me', 'bell'),
  rule('answer', 'name\\? (\\S+)', 'send', 'hi $1\r'),
  rule('errors', 'ERROR', 'highlight', '#ff0000'),
  rule('slow', '^(a+)+$', 'notify'),
  rule('bad', '(', 'notify'),
];

async function start() {
  const page = await t.newPage();
  await withoutWebgl(page);
  await installFakeBridge(page, { replies: { triggers_list: rules } });
  await page.goto(t.url);
  const bridge = fakeBridge(page);
  await expect.poll(() => bridge.calls('triggers_list'), poll).toHaveLength(1);
  await openTerminal(page);
  await expect.poll(() => bridge.calls('session_open'), poll).toHaveLength(1);
  return { page, bridge };
}

const writes = async (bridge: ReturnType<typeof fakeBridge>) => (await bridge.calls('session_write')).map(([, a]) => a.data);
const status = (page: Page) => page.locator('.status').textContent();

/** Top edges (px) of the highlight decorations and of the rows holding `text`. */
async function marksAndRows(page: Page, text: string) {
  return page.evaluate((needle) => {
    const tops = (els: Element[]) => els.map((e) => Math.round(e.getBoundingClientRect().top));
    const rows = [...document.querySelectorAll('.termhost .xterm-rows > div')].filter((r) => r.textContent?.includes(needle));
    return { marks: tops([...document.querySelectorAll('.termhost .xterm-decoration')]), rows: tops(rows) };
  }, text);
}

describe('trigger rules on a terminal', () => {
  it('notifies, rings, replies and highlights on the right line', async () => {
    const { page, bridge } = await start();
    await expect.poll(() => screenText(page), poll).toContain('[trigger] `bad` has a pattern that will not compile');

    await bridge.push(1, 'compiling\r\n\x1b[32mBUILD passed\x1b[0m\r\nmore\r\n');
    await expect.poll(() => status(page), poll).toBe('build: BUILD passed');

    await bridge.push(1, 'please ring me\r\n');
    await expect.poll(() => page.locator('.termhost.belling').count(), poll).toBe(1);

    // The name is copied from the output without the Ctrl+C, escape and tab around it.
    await bridge.push(1, 'name? bo\x03b\x1b\t\r\n');
    await expect.poll(() => writes(bridge), poll).toEqual(['hi bob\r']);
    await expect.poll(() => status(page), poll).toBe('answer: name? bo\x03b\x1b\t');

    // The mark lands on the matched line though more lines, one of them wrapped, follow it in the
    // same chunk and the terminal draws the chunk only later.
    const wide = 'w'.repeat(300);
    await bridge.push(1, `one\r\nan ERROR here\r\n${wide}\r\ntwo\r\nthree\r\nprompt$ `);
    await expect.poll(() => marksAndRows(page, 'an ERROR here'), poll).toMatchObject({ marks: [expect.any(Number)] });
    const { marks, rows } = await marksAndRows(page, 'an ERROR here');
    expect(marks).toEqual(rows);
    expect(t.problems).toEqual([]);
  });

  it('stops a pattern that never finishes once, while typing and the other rules go on', async () => {
    const { page, bridge } = await start();
    await expect.poll(() => writes(bridge), poll).toEqual([]);
    // 2^40 ways to split the a's: this run would not end in a lifetime.
    await bridge.push(1, `${'a'.repeat(40)}!\r\n`);
    await page.keyboard.type('ls');
    await expect.poll(() => writes(bridge), poll).toEqual(['l', 's']);
    await bridge.push(1, 'BUILD after\r\n');
    await expect.poll(() => screenText(page), poll).toContain('[trigger] `slow` was stopped');
    await expect.poll(() => status(page), poll).toBe('build: BUILD after');

    await bridge.push(1, `${'a'.repeat(40)}!\r\n`);
    await bridge.push(1, 'BUILD again\r\n');
    await expect.poll(() => status(page), poll).toBe('build: BUILD again');
    expect((await screenText(page)).split('was stopped').length - 1).toBe(1);
    // Every chunk was acknowledged, the one the stopped rule held up included.
    const acked = (await bridge.calls('session_ack')).reduce((n, [, a]) => n + (a.bytes as number), 0);
    expect(acked).toBe(2 * 43 + 'BUILD after\r\n'.length + 'BUILD again\r\n'.length);
  });
});
