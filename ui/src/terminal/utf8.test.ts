import { describe, expect, it } from 'vitest';
import { Utf8Stream } from './utf8';

const text = 'a é € 𝄞 日本 z';
const bytes = new TextEncoder().encode(text);

describe('the streaming UTF-8 decoder', () => {
  it('joins characters split at every byte boundary', () => {
    for (let cut = 0; cut <= bytes.length; cut++) {
      const stream = new Utf8Stream();
      expect(stream.decode(bytes.subarray(0, cut)) + stream.decode(bytes.subarray(cut)), `cut at ${cut}`).toBe(text);
    }
  });

  it('joins characters fed one byte at a time', () => {
    const stream = new Utf8Stream();
    let out = '';
    for (const b of bytes) out += stream.decode(Uint8Array.of(b));
    expect(out).toBe(text);
  });

  it('turns a malformed byte into one replacement character and goes on', () => {
    const stream = new Utf8Stream();
    expect(stream.decode(Uint8Array.of(0x61, 0xff, 0x62))).toBe('a\uFFFDb');
  });
});
