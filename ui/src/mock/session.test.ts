import { afterEach, describe, expect, it, vi } from 'vitest';
import type { PromptResponse, Question } from '../clients/types';
import { SessionMock } from './session';

const PROMPT = '\x1b[38;2;255;103;0mroot@erp-app-01\x1b[0m:~# ';
const spec = { host: 'db1', port: 2222, username: 'admin', cols: 80, rows: 24 };
const decoder = new TextDecoder();

/** A mock with its events, questions and each session's chunks recorded as text. */
function harness() {
  const mock = new SessionMock();
  const events: string[] = [];
  const questions: Question[] = [];
  const chunks = new Map<string, string[]>();
  mock.onState((id, state) => events.push(`${id} ${state}`));
  mock.onPrompt((q) => {
    questions.push(q);
    events.push(`question ${q.kind}`);
  });
  const open = async () => {
    const out: string[] = [];
    const id = await mock.open(spec, (bytes) => out.push(decoder.decode(bytes)));
    events.push(`id ${id}`);
    chunks.set(id, out);
    return { id, out };
  };
  const answer = async (response: PromptResponse) => {
    const ok = await mock.respondToPrompt(questions[questions.length - 1].nonce, response);
    await Promise.resolve(); // let the script take the answer
    return ok;
  };
  return { mock, events, questions, open, answer };
}

/** Opens a session and answers both questions, leaving it at the shell prompt. */
async function openSession(h = harness()) {
  const s = await h.open();
  await h.answer({ kind: 'accept_host_key', store: true });
  await h.answer({ kind: 'text', value: 'x', remember: false });
  s.out.length = 0;
  return { ...h, ...s };
}

afterEach(() => vi.restoreAllMocks());

describe('SessionMock opening script', () => {
  it('reports connecting and asks for the host key before the id is delivered', async () => {
    const h = harness();
    await h.open();
    await h.open();
    expect(h.events).toEqual([
      'mock-1 connecting', 'question host_key', 'id mock-1',
      'mock-2 connecting', 'question host_key', 'id mock-2',
    ]);
    expect(h.questions[0]).toMatchObject({
      kind: 'host_key',
      prompt: { host: 'db1', port: 2222, algorithm: 'ssh-ed25519', fingerprint_sha256: 'SHA256:9mKq2xR7vN4pL8sT1wYc3bF6dH0jG5aE', changed: false },
    });
  });

  it.each([
    [{ kind: 'accept_host_key', store: true }],
    [{ kind: 'accept_host_key', store: false }],
  ] as [PromptResponse][])('greets after both answers (%j)', async (hostKey) => {
    const h = harness();
    const { out } = await h.open();
    await h.answer(hostKey);
    expect(h.questions[1]).toMatchObject({ kind: 'password', username: 'admin', host: 'db1' });
    await h.answer({ kind: 'text', value: '', remember: true });
    expect(h.events.slice(-1)).toEqual(['mock-1 open']);
    expect(out).toEqual([
      '\x1b[90mVorlantique — mock session (no backend attached)\x1b[0m\r\n',
      'Connected to db1:2222 as admin\r\n\r\n',
      PROMPT,
    ]);
  });

  it.each([
    ['a refused host key', [{ kind: 'cancel' }], '\r\n\x1b[31mhost key rejected\x1b[0m\r\n', 1],
    ['a rejected host key', [{ kind: 'reject_host_key' }], '\r\n\x1b[31mhost key rejected\x1b[0m\r\n', 1],
    ['a cancelled password', [{ kind: 'accept_host_key', store: false }, { kind: 'cancel' }], '\r\n\x1b[31mcancelled\x1b[0m\r\n', 2],
  ] as [string, PromptResponse[], string, number][])('closes after %s', async (_, answers, line, asked) => {
    const h = harness();
    const { out } = await h.open();
    for (const a of answers) await h.answer(a);
    expect(out).toEqual([line]);
    expect(h.questions).toHaveLength(asked);
    expect(h.events.slice(-1)).toEqual(['mock-1 closed']);
  });

  it('answers each nonce once and keeps nonces unique within one millisecond', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(1_700_000_000_000);
    const h = harness();
    await h.open();
    const first = h.questions[0].nonce;
    expect(await h.mock.respondToPrompt(first, { kind: 'cancel' })).toBe(true);
    // Two questions waiting at once after the first was answered used to share a nonce.
    await h.open();
    await h.open();
    const nonces = h.questions.map((q) => q.nonce);
    expect(new Set(nonces).size).toBe(3);
    expect(nonces.every((n) => /^mock-p\d+-1700000000000$/.test(n))).toBe(true);
    expect(await h.mock.respondToPrompt(first, { kind: 'cancel' })).toBe(false);
    expect(await h.mock.respondToPrompt('unknown', { kind: 'cancel' })).toBe(false);
  });
});

describe('SessionMock line discipline', () => {
  it.each([
    ['letters, DEL and CR', 'ab\x7f\r', ['a', 'b', '\b \b', '\r\n', 'a: command not found\r\n', PROMPT]],
    ['DEL on an empty line', '\x7f', []],
    ['CR on an empty line', '\r', ['\r\n', PROMPT]],
    ['help with blanks around it', '  help \r', [' ', ' ', 'h', 'e', 'l', 'p', ' ', '\r\n', 'mock commands: help, bench, uname, colors, clear\r\n', PROMPT]],
    ['a capitalised command', 'Help\r', ['H', 'e', 'l', 'p', '\r\n', 'Help: command not found\r\n', PROMPT]],
    ['a line feed and an arrow key', 'x\n\x1b[A', ['x', '[', 'A']],
    ['a character outside ASCII', 'é😀\x7f\r', ['é', '😀', '\b \b', '\r\n', 'é: command not found\r\n', PROMPT]],
  ])('%s', async (_, typed, expected) => {
    const { mock, id, out } = await openSession();
    await mock.write(id, typed);
    expect(out).toEqual(expected);
  });

  it.each([
    ['uname', ['Linux erp-app-01 6.8.0 x86_64 GNU/Linux\r\n']],
    ['clear', ['\x1b[2J\x1b[H']],
    [
      'colors',
      [Array.from({ length: 16 }, (_, n) => `\x1b[48;5;${n}m  \x1b[0m`).join('') + '\r\n'],
    ],
    ...['bench', 'benchmark', 'bench status'].map((line) => [
      line,
      [
        'erpnext 15.42.1 · frappe 15.48.0\r\n',
        'Redis cache ......... \x1b[32mOK\x1b[0m\r\n',
        'Scheduler ........... \x1b[32mOK\x1b[0m\r\n',
        '\x1b[33mWarning:\x1b[0m 2 jobs queued longer than 300s\r\n',
      ],
    ]),
  ] as [string, string[]][])('runs %s', async (line, output) => {
    const { mock, id, out } = await openSession();
    await mock.write(id, line);
    out.length = 0;
    await mock.write(id, '\r');
    expect(out).toEqual(['\r\n', ...output, PROMPT]);
  });

  it('keeps a line across writes, also while the questions are still open', async () => {
    const h = harness();
    const { id, out } = await h.open();
    await h.mock.write(id, 'upt');
    await h.mock.write(id, 'ime\r');
    expect(out.join('')).toBe(`uptime\r\nuptime: command not found\r\n${PROMPT}`);
  });

  it('still answers after a refused key, and stops at close', async () => {
    const h = harness();
    const { id, out } = await h.open();
    await h.answer({ kind: 'cancel' });
    out.length = 0;
    await h.mock.write(id, 'uname\r');
    expect(out).toContain('Linux erp-app-01 6.8.0 x86_64 GNU/Linux\r\n');
    out.length = 0;
    await h.mock.close(id);
    await h.mock.write(id, 'uname\r');
    expect(out).toEqual([]);
    expect(h.events.slice(-1)).toEqual([`${id} closed`]);
  });
});
