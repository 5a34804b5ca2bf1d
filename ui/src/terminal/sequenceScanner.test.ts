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

  it('follows a stream fed in any pieces as it does byte by byte', () => {
    // Whole and broken characters and sequences (C1 controls and over-long forms of them and of ESC
    // among them) in plain text, cut anywhere.
    const parts = [...tokens, 'plain text ', 'x'.repeat(300), '\xe0\x80\x9b1m', '\xf0\x80\x80\x9b', '\xe0\x82\x9d0;t\x07', '\xe0\x82\x9d0;', '\xe0\x80\x9b',
      '\xc2\x90q\x1b\\', '\xe2\x82', '\x82\xac', '\xd8\xa7\xd9', '\x84', '\xc3', '\x18', '\x1a', '\x1b', '\x9b'];
    let seed = 7;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return (seed >>> 16) % n;
    };
    const stateOf = (s: SequenceScanner) => {
      const { state, utf8Left, code } = s as unknown as { state: number; utf8Left: number; code: number };
      return { state, utf8Left, code: utf8Left > 0 ? code : 0 };
    };
    for (let round = 0; round < 2000; round++) {
      const stream = bytes(Array.from({ length: 1 + random(12) }, () => parts[random(parts.length)]).join(''));
      const inPieces = new SequenceScanner();
      const byByte = new SequenceScanner();
      for (let at = 0; at < stream.length; ) {
        const piece = stream.subarray(at, at + 1 + random(60));
        inPieces.feed(piece);
        for (const b of piece) (byByte as unknown as { step(b: number): void }).step(b);
        at += piece.length;
        expect(stateOf(inPieces), `after ${at} of ${JSON.stringify(String.fromCharCode(...stream))}`).toEqual(stateOf(byByte));
      }
    }
  });
});
