// Where the page may cut output: never inside a character or an escape sequence, and at once after
// one ends. Each token is one whole unit as the emulator reads it (the back end's scanner is held to
// the same table in tests/sequence_scanner_test.cpp).
import { describe, expect, it } from 'vitest';
import { SequenceScanner } from './sequenceScanner';

const bytes = (s: string) => Uint8Array.from(s, (c) => c.charCodeAt(0));

const tokens = [
  'a',
  '\n',
  '\x1b[1;31m',
  '\x1b[?25h',
  '\x1b[1\n2m',
  '\x1b[1\x18',
  '\x1b(B',
  '\x1b7',
  '\xe2\x82\xac',
  '\xf0\x9f\x98\x80',
  '\xc2\x9b31m',
  '\x1b]0;t\xc3\xa9tle\x07',
  '\x1b]8;;http://x/\x1b\\',
  '\x1bP1$r0m\x07more\x1b\\',
  '\x1b_apc\x1b\\',
];

describe('SequenceScanner', () => {
  it('cuts only between characters and sequences', () => {
    for (const before of tokens)
      for (const token of tokens)
        for (let k = 1; k < token.length; k++) {
          const scan = new SequenceScanner();
          scan.feed(bytes(before));
          expect(scan.atBoundary()).toBe(true);
          scan.feed(bytes(token.slice(0, k)));
          expect(scan.atBoundary(), `inside ${JSON.stringify(token)} at ${k}`).toBe(false);
          expect(scan.feedToBoundary(bytes(token.slice(k) + 'after'))).toBe(token.length - k);
        }
  });

  it('finds no boundary in a string that never ends, and none is held by a broken character', () => {
    const scan = new SequenceScanner();
    scan.feed(bytes('\x1bP'));
    expect(scan.feedToBoundary(new Uint8Array(100_000).fill(0x71))).toBe(100_000);
    const broken = new SequenceScanner();
    broken.feed(bytes('\xe2\x82'));
    expect(broken.feedToBoundary(bytes('ab'))).toBe(1);
  });
});
