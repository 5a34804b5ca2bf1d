// The output path fed random bytes cut at random places: the filter and the UTF-8 decoder must give
// what they give for the whole stream at once, and never throw. A failure names its seed.
import { describe, expect, it } from 'vitest';
import type { Look } from '../clients/types';
import { filterModes, OutputFilter } from './outputFilter';
import { Utf8Stream } from './utf8';

/** A small seeded generator (mulberry32), so that a failing run can be repeated. */
function generator(seed: number) {
  let s = seed >>> 0;
  const next = () => {
    s = (s + 0x6d2b79f5) >>> 0;
    let t = s;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return { below: (n: number) => Math.floor(next() * n) };
}

type Random = ReturnType<typeof generator>;

/** Bytes that the filter and decoder look at, mixed with any byte at all. */
const interesting = [0x1b, 0x5b, 0x3f, 0x3b, 0x05, 0x0d, 0x0a, 0x68, 0x6c, 0x4a, 0x32, 0x31, 0x30, 0x34, 0x39, 0xc3, 0xe2, 0xf0, 0x80, 0xbf];

function randomBytes(r: Random, max: number): Uint8Array {
  const out = new Uint8Array(r.below(max));
  for (let i = 0; i < out.length; i++) out[i] = r.below(2) ? interesting[r.below(interesting.length)] : r.below(256);
  return out;
}

function randomCuts(r: Random, bytes: Uint8Array): Uint8Array[] {
  const parts: Uint8Array[] = [];
  let at = 0;
  while (at < bytes.length) {
    const size = 1 + r.below(Math.min(80, bytes.length - at));
    parts.push(bytes.subarray(at, at + size));
    at += size;
  }
  return parts;
}

function join(parts: Uint8Array[]): number[] {
  return parts.flatMap((p) => Array.from(p));
}

/** What the filter hands on for each message, and how often it answered ENQ. */
function filtered(look: Partial<Look>, messages: Uint8Array[]) {
  let answers = 0;
  const filter = new OutputFilter(filterModes(look, 30), () => answers++);
  return { bytes: join(messages.map((m) => filter.push(m))), answers };
}

const runs = 300;
const looks: Partial<Look>[] = [
  {},
  { disableAltScreen: true, disableMouseReporting: true, answerback: 'vt' },
  { eraseToScrollback: false },
];

describe('the output filter with random bytes', () => {
  it('gives the same output wherever the messages are cut', () => {
    for (let seed = 1; seed <= runs; seed++) {
      const r = generator(seed);
      const input = randomBytes(r, 600);
      for (const look of looks) {
        const whole = filtered(look, [input]);
        expect(filtered(look, randomCuts(r, input)), `seed ${seed}, look ${JSON.stringify(look)}`).toEqual(whole);
      }
    }
  });

  it('with nothing to rewrite, passes every byte but ENQ; an implicit LF only adds LFs', () => {
    const withoutLf = (bytes: number[]) => bytes.filter((b) => b !== 0x0a);
    // The output is the expected bytes, less an unfinished control sequence kept for the next message.
    const expectHeldBack = (out: number[], expected: number[], seed: number) => {
      expect(out, `seed ${seed}`).toEqual(expected.slice(0, out.length));
      const held = expected.slice(out.length);
      if (held.length) expect(held[0] === 0x1b && held.length <= 65, `seed ${seed}: held ${held}`).toBe(true);
    };
    for (let seed = 1; seed <= runs; seed++) {
      const r = generator(seed);
      const input = Array.from(randomBytes(r, 600)).filter((b) => b !== 0x05);
      const messages = randomCuts(r, Uint8Array.from(input));
      expectHeldBack(filtered({ eraseToScrollback: false }, messages).bytes, input, seed);
      const lf = filtered({ eraseToScrollback: false, implicitLfInCr: true }, messages).bytes;
      expectHeldBack(withoutLf(lf), withoutLf(input), seed);
    }
  });
});

describe('the streaming UTF-8 decoder with random bytes', () => {
  it('decodes the same text wherever the stream is cut', () => {
    for (let seed = 1; seed <= runs; seed++) {
      const r = generator(seed);
      const input = randomBytes(r, 600);
      const whole = new Utf8Stream().decode(input);
      const stream = new Utf8Stream();
      const pieces = randomCuts(r, input).map((p) => stream.decode(p));
      expect(pieces.join(''), `seed ${seed}`).toBe(whole);
    }
  });

  it('gives back any text it was sent, cut anywhere, even inside a character', () => {
    const points = [0x41, 0x7f, 0x80, 0xe9, 0x7ff, 0x800, 0x20ac, 0xfffd, 0xffff, 0x10000, 0x1d11e, 0x10ffff];
    for (let seed = 1; seed <= runs; seed++) {
      const r = generator(seed);
      let text = '';
      for (let n = r.below(80); n > 0; n--) text += String.fromCodePoint(points[r.below(points.length)]);
      const stream = new Utf8Stream();
      const decoded = randomCuts(r, new TextEncoder().encode(text)).map((p) => stream.decode(p));
      expect(decoded.join(''), `seed ${seed}`).toBe(text);
    }
  });
});
