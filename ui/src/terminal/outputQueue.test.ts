// Ctrl+C into a flood drops the output the page has not parsed: the cut falls only where no escape
// sequence or character is open, every byte is either parsed or counted as dropped, and the output
// that follows the interrupt reaches the emulator whole.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { DROP_FROM_BYTES, OutputQueue, PIECE_BYTES, SLICE_MS } from './outputQueue';
import { SequenceScanner } from './sequenceScanner';

const encoder = new TextEncoder();

/** A flood whose every line opens and closes sequences and wide characters. */
function flood(bytes: number): Uint8Array {
  let text = '';
  for (let i = 0; text.length < bytes; i++)
    text += `\x1b[48;2;${i % 256};0;255m${String(i).padStart(8, '0')} é€😀\x1b[0m\x1b]0;title ${i}\x07\x1bP1$r0m\x1b\\\r\n`;
  return encoder.encode(text);
}

function concat(parts: Uint8Array[]): Uint8Array {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

/** A sink that parses nothing until told: what the emulator got, and what was dropped. */
function rig() {
  const written: Uint8Array[] = [];
  const pending: (() => void)[] = [];
  let dropped = 0;
  const queue = new OutputQueue({
    write: (bytes, parsed) => {
      written.push(bytes);
      pending.push(parsed);
    },
    dropped: (n) => void (dropped += n),
  });
  const parseAll = () => {
    while (pending.length) pending.shift()!();
  };
  return { queue, written, pending, parseAll, dropped: () => dropped };
}

function equal(a: Uint8Array, b: Uint8Array): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (a[i] !== b[i]) return false;
  return true;
}

/** Whether `at` is a boundary of the stream: nothing open there. */
function boundaryAt(stream: Uint8Array, at: number): boolean {
  const scan = new SequenceScanner();
  scan.feed(stream.subarray(0, at));
  return scan.atBoundary();
}

describe('OutputQueue', () => {
  // Parsing takes no time here: every piece is handed on in the same task.
  beforeEach(() => void vi.spyOn(performance, 'now').mockReturnValue(0));
  afterEach(() => void vi.restoreAllMocks());

  it('hands the emulator one chunk at a time, the next once the last is parsed', () => {
    const r = rig();
    r.queue.push(encoder.encode('one'));
    r.queue.push(encoder.encode('two'));
    expect(r.written.length).toBe(1);
    r.pending.shift()!();
    expect(r.written.length).toBe(2);
    r.parseAll();
    expect(new TextDecoder().decode(concat(r.written))).toBe('onetwo');
  });

  it('hands a large chunk on in pieces, and waits for the next task once a slice of parsing has passed', async () => {
    let now = 0;
    vi.spyOn(performance, 'now').mockImplementation(() => now);
    const r = rig();
    const chunk = flood(3 * PIECE_BYTES);
    r.queue.push(chunk);
    expect(r.written.map((w) => w.length)).toEqual([PIECE_BYTES]);
    r.pending.shift()!(); // parsed at once: the next piece follows in the same task
    expect(r.written).toHaveLength(2);
    now += SLICE_MS;
    r.pending.shift()!(); // the slice is over: input may go first
    expect(r.written).toHaveLength(2);
    await vi.waitFor(() => expect(r.written).toHaveLength(3));
    r.parseAll();
    await vi.waitFor(() => expect(concat(r.written)).toEqual(chunk));
  });

  it('drops unparsed output on Ctrl+C, cutting only between sequences and characters', () => {
    const stream = flood(1_000_000);
    const prompt = encoder.encode('\x1b[0m$ ');
    // Chunk sizes that put the cut at many places inside lines and sequences.
    for (const chunk of [1000, 4093, 65_537, 100_003]) {
      for (const parsedChunks of [1, 2, 3]) {
        const r = rig();
        // The flood arrives; the emulator parses a few chunks of it, then Ctrl+C.
        const arrived = chunk * (parsedChunks + 1) + 2 * DROP_FROM_BYTES;
        for (let at = 0; at < arrived; at += chunk) r.queue.push(stream.subarray(at, Math.min(arrived, at + chunk)));
        for (let i = 0; i < parsedChunks; i++) r.pending.shift()!();
        const dropped = r.queue.interrupt();
        expect(dropped).toBeGreaterThan(0);
        // The rest of the flood that was on its way, the session's word that it dropped nothing it
        // held, then the prompt.
        for (let at = arrived; at < stream.length; at += chunk) r.queue.push(stream.subarray(at, Math.min(stream.length, at + chunk)));
        r.queue.resume(false);
        r.queue.push(prompt);
        r.parseAll();

        const got = concat(r.written);
        expect(got.length + r.dropped()).toBe(stream.length + prompt.length);
        // What reached the emulator is the stream up to a boundary, then the stream again from a
        // boundary to its end (lines repeat their start, so the cut is looked for where the two
        // agree), then the prompt whole.
        const d = r.dropped();
        const body = got.subarray(0, got.length - prompt.length);
        let same = 0;
        while (same < body.length && body[same] === stream[same]) same++;
        let cut = -1;
        for (let x = same; x >= Math.max(0, same - 400) && cut < 0; x--)
          if (boundaryAt(stream, x) && boundaryAt(stream, x + d) && equal(body.subarray(x), stream.subarray(x + d))) cut = x;
        expect(cut, `chunk ${chunk}, ${parsedChunks} parsed`).toBeGreaterThanOrEqual(0);
        expect(got.subarray(got.length - prompt.length)).toEqual(prompt);
      }
    }
  });

  it('holds what arrives after Ctrl+C until the session answers, and drops it after a flood', () => {
    const stream = flood(400_000);
    const prompt = encoder.encode('\x1b[0m$ ');
    for (const chunk of [4093, 65_537]) {
      const r = rig();
      // Little waits when the key goes: the rest of the flood is still on its way.
      r.queue.push(stream.subarray(0, chunk));
      r.queue.interrupt();
      for (let at = chunk; at < stream.length; at += chunk) r.queue.push(stream.subarray(at, Math.min(stream.length, at + chunk)));
      r.parseAll();
      expect(r.written.length, 'nothing more goes to the emulator before the answer').toBe(1);
      r.queue.resume(true);
      r.queue.push(prompt);
      r.parseAll();
      const got = concat(r.written);
      const kept = got.length - prompt.length;
      expect(got.length + r.dropped()).toBe(stream.length + prompt.length);
      expect(kept).toBeLessThan(chunk + 200);
      expect(boundaryAt(stream, kept)).toBe(true);
      expect(got.subarray(0, kept)).toEqual(stream.subarray(0, kept));
      expect(got.subarray(kept)).toEqual(prompt);
    }
  });

  it('takes the rest of a cut sequence from what follows only up to a line end', () => {
    // The driver discarded the rest of the flood: after the answer come the echo of ^C and the
    // prompt, which are not the rest of the sequence the cut fell in (at most the echo is taken).
    const echo = encoder.encode('^C\r\n\x1b[?2004hroot@vm:~# ');
    const line = encoder.encode('\r\n\x1b[?2004hroot@vm:~# ');
    for (const cutAfter of ['\x1b', '\x1b[', '\x1b[0', '\x1b]0;tit', '\x1bP1$r', '\xe2\x82']) {
      const r = rig();
      const text = 'red \u0639\u0631\u0628\u064a \u20ac\r\n';
      const head = encoder.encode(text.repeat(Math.ceil((2 * DROP_FROM_BYTES) / text.length)));
      const tail = Uint8Array.from(cutAfter, (c) => c.charCodeAt(0));
      r.queue.push(concat([head, tail]));
      r.queue.interrupt();
      r.queue.resume(true);
      r.queue.push(echo);
      r.parseAll();
      const got = concat(r.written);
      expect(got.subarray(got.length - line.length), JSON.stringify(cutAfter)).toEqual(line);
      expect(got.length + r.dropped()).toBe(head.length + tail.length + echo.length);
    }
    // A broken character: the rest of it is gone, and the byte that breaks it is kept.
    const r = rig();
    r.queue.push(concat([new Uint8Array(2 * DROP_FROM_BYTES).fill(0x61), Uint8Array.of(0xe2, 0x82)]));
    r.queue.interrupt();
    r.queue.resume(true);
    r.queue.push(echo);
    r.parseAll();
    expect(concat(r.written).subarray(-echo.length)).toEqual(echo);
  });

  it('acknowledges what Ctrl+C drops only once the session has answered', () => {
    // Acknowledged at once, the drop could reach the session before the key and make the page look
    // as if it kept up: the session would then keep the flood it holds.
    const r = rig();
    r.queue.push(new Uint8Array(3 * DROP_FROM_BYTES).fill(0x61));
    const dropped = r.queue.interrupt();
    expect(dropped).toBeGreaterThan(0);
    r.queue.push(new Uint8Array(1000).fill(0x62));
    expect(r.dropped()).toBe(0);
    r.queue.resume(true);
    expect(r.dropped()).toBe(dropped + 1000);
    r.parseAll();
    expect(concat(r.written).length + r.dropped()).toBe(3 * DROP_FROM_BYTES + 1000);
  });

  it('goes on once every Ctrl+C is answered', () => {
    const r = rig();
    r.queue.interrupt();
    r.queue.interrupt();
    r.queue.push(encoder.encode('one'));
    r.queue.resume(false);
    expect(r.written).toEqual([]);
    r.queue.resume(false);
    r.queue.resume(false); // an answer too many changes nothing
    r.queue.push(encoder.encode('two'));
    r.parseAll();
    expect(new TextDecoder().decode(concat(r.written))).toBe('onetwo');
  });

  it('drops nothing when little waits: a program reading the key itself, not a flood', () => {
    const r = rig();
    r.queue.push(new Uint8Array(1000).fill(0x61));
    r.queue.push(new Uint8Array(DROP_FROM_BYTES - 2000).fill(0x62));
    expect(r.queue.interrupt()).toBe(0);
    r.parseAll();
    expect(r.dropped()).toBe(0);
  });
});
