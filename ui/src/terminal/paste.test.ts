import { describe, expect, it } from 'vitest';
import { cleanPaste, pasteLines, pastePreview } from './paste';

describe('a paste', () => {
  it.each<[string, number]>([
    ['a\nb\n', 2],
    ['a\n', 1],
    ['a\r\nb\r\nc', 3],
    ['one line  \n \t', 1],
  ])('a paste of %j has %i lines', (text, lines) => {
    expect(pasteLines(text)).toBe(lines);
  });

  // What the clipboard held; the lines the question counts (more than one asks); what goes to the
  // session before the emulator turns line ends into CR and brackets it.
  it.each<[string, string, number, string]>([
    ['a bare CR', 'echo a\rtouch Y\r', 2, 'echo a\rtouch Y\r'],
    ['CR LF', 'echo a\r\ntouch Y\r\n', 2, 'echo a\r\ntouch Y\r\n'],
    ['the end of bracketed paste', 'echo harmless \x1b[201~\rtouch X\r', 2, 'echo harmless [201~\rtouch X\r'],
    ['C1 CSI', 'echo \u009b201~ a\ttab', 1, 'echo 201~ a\ttab'],
    ['NEL', 'echo a\u0085touch Y', 1, 'echo atouch Y'],
    ['other controls and DEL', 'ls\x00\x03\x04\x07\x08\x7f -l\n', 1, 'ls -l\n'],
  ])('%s', (_name, copied, lines, sent) => {
    const text = cleanPaste(copied);
    expect(text).toBe(sent);
    expect(pasteLines(text)).toBe(lines);
  });

  it('shows line ends as line breaks and other controls visibly', () => {
    expect(pastePreview('a\rb\r\nc\nd\te\x1b[201~\x7f\u009b')).toBe('a\nb\nc\nd\te\u241b[201~\u2421\ufffd');
  });
});
