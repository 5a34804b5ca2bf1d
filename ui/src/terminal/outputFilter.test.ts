import { describe, expect, it, vi } from 'vitest';
import type { Look } from '../clients/types';
import { filterModes, OutputFilter } from './outputFilter';

const bytes = (s: string) => Uint8Array.from(s, (c) => c.charCodeAt(0));
const str = (b: Uint8Array) => String.fromCharCode(...b);

/** Pushes each message in turn and returns everything the emulator would get, as text. */
function run(look: Partial<Look>, messages: string[], rows = 24, answer = vi.fn()) {
  const filter = new OutputFilter(filterModes(look, rows), answer);
  return messages.map((m) => str(filter.push(bytes(m)))).join('');
}

const noAlt = { disableAltScreen: true };
const noMouse = { disableMouseReporting: true };
const lfInCr = { implicitLfInCr: true };

describe('the output filter', () => {
  it.each<[string, Partial<Look>, string[], string, number?]>([
    ['plain text passes', {}, ['hello\r\n'], 'hello\r\n'],
    ['alternate screen request removed', noAlt, ['a\x1b[?1049hb'], 'ab'],
    ['only the blocked mode is dropped', noAlt, ['\x1b[?25;1049l'], '\x1b[?25l'],
    ['every alternate-screen mode', noAlt, ['\x1b[?47h\x1b[?1047h\x1b[?1048l'], ''],
    ['alternate screen left when allowed', {}, ['\x1b[?1049h'], '\x1b[?1049h'],
    ['a sequence split across messages', noAlt, ['x\x1b[?10', '49hy'], 'xy'],
    ['mouse reporting removed', noMouse, ['\x1b[?1000;1006h'], ''],
    ['mouse modes kept without the setting', noAlt, ['\x1b[?1000h'], '\x1b[?1000h'],
    ['both sets at once', { ...noAlt, ...noMouse }, ['\x1b[?1049;1002;7h'], '\x1b[?7h'],
    ['empty parameters dropped', noAlt, ['\x1b[?;25;;1049h'], '\x1b[?25h'],
    ['non-private modes untouched', noAlt, ['\x1b[4h'], '\x1b[4h'],
    ['erase to scrollback with 30 rows', {}, ['\x1b[2J'], '\x1b[30S\x1b[2J', 30],
    ['ESC [ 3 J left alone', {}, ['\x1b[3J'], '\x1b[3J', 30],
    ['ESC [ J left alone', {}, ['\x1b[J'], '\x1b[J', 30],
    ['ESC [ ? 2 J left alone', {}, ['\x1b[?2J'], '\x1b[?2J', 30],
    ['erase to scrollback switched off', { eraseToScrollback: false }, ['\x1b[2J'], '\x1b[2J', 30],
    ['rows of at least one', {}, ['\x1b[2J'], '\x1b[1S\x1b[2J', 0],
    ['OSC passes untouched', noAlt, ['\x1b]0;title\x07'], '\x1b]0;title\x07'],
    ['ESC ESC passes', noAlt, ['\x1b\x1b'], '\x1b\x1b'],
    ['other escapes pass', noAlt, ['\x1b7\x1b(B'], '\x1b7\x1b(B'],
    ['a 70-byte unfinished sequence passes', noAlt, ['\x1b[' + '1;'.repeat(34)], '\x1b[' + '1;'.repeat(34)],
    ['ENQ without answerback disappears', {}, ['a\x05b'], 'ab'],
    ['CR LF stays CR LF', lfInCr, ['a\r\nb'], 'a\r\nb'],
    ['a lone CR gets LF', lfInCr, ['a\rb'], 'a\r\nb'],
    ['CR ending one message, LF starting the next', lfInCr, ['a\r', '\nb'], 'a\r\n\nb'],
    ['CR untouched without the setting', {}, ['a\rb'], 'a\rb'],
  ])('%s', (_name, look, messages, expected, rows = 24) => {
    expect(run(look, messages, rows)).toBe(expected);
  });

  it('answers ENQ with the answerback text', () => {
    const answer = vi.fn();
    expect(run({ answerback: 'vt100' }, ['\x05', 'x\x05'], 24, answer)).toBe('x');
    expect(answer.mock.calls).toEqual([['vt100'], ['vt100']]);
  });

  it('a 70-byte sequence is passed on once it outgrows 64 bytes, the rest as plain bytes', () => {
    const filter = new OutputFilter(filterModes(noAlt, 24));
    const long = '\x1b[' + '9'.repeat(68);
    expect(str(filter.push(bytes(long.slice(0, 64))))).toBe('');
    expect(str(filter.push(bytes(long.slice(64) + 'h')))).toBe(long + 'h');
  });

  it('takes new modes and rows', () => {
    const filter = new OutputFilter(filterModes({}, 24));
    expect(str(filter.push(bytes('\x1b[?1049h\x1b[2J')))).toBe('\x1b[?1049h\x1b[24S\x1b[2J');
    filter.update(filterModes(noAlt, 40));
    expect(str(filter.push(bytes('\x1b[?1049h\x1b[2J')))).toBe('\x1b[40S\x1b[2J');
    expect(filter.blocked()).toEqual(new Set([47, 1047, 1048, 1049]));
    filter.update(filterModes({}, 40));
    expect(filter.blocked()).toBeNull();
  });

  it('keeps bytes above 127 as they are', () => {
    const filter = new OutputFilter(filterModes(lfInCr, 24));
    const utf8 = new TextEncoder().encode('é\r€\x1b[1m');
    expect(new TextDecoder().decode(filter.push(utf8))).toBe('é\r\n€\x1b[1m');
  });
});
