// Rewrites a session's output before the emulator sees it, by the tab's look: requests for the
// alternate screen or mouse reporting can be removed, a whole-screen erase first pushes the screen
// into the scrollback, ENQ is answered with the answerback text, and CR can carry an implicit LF.
import type { Look } from '../clients/types';

const ESC = 0x1b;
const ENQ = 0x05;
const CR = 0x0d;
const LF = 0x0a;
const LEFT_BRACKET = 0x5b;
const QUESTION = 0x3f;
/** A control sequence that has not ended after this many bytes is passed on untouched. */
const MAX_SEQUENCE = 64;

export const altScreenModes: readonly number[] = [47, 1047, 1048, 1049];
export const mouseModes: readonly number[] = [9, 1000, 1001, 1002, 1003, 1004, 1005, 1006, 1015, 1016];

export interface FilterModes {
  disableAltScreen: boolean;
  disableMouseReporting: boolean;
  implicitLfInCr: boolean;
  answerback: string;
  eraseToScrollback: boolean;
  rows: number;
}

export function filterModes(look: Partial<Look> | null | undefined, rows: number): FilterModes {
  return {
    disableAltScreen: look?.disableAltScreen ?? false,
    disableMouseReporting: look?.disableMouseReporting ?? false,
    implicitLfInCr: look?.implicitLfInCr ?? false,
    answerback: look?.answerback ?? '',
    eraseToScrollback: look?.eraseToScrollback !== false,
    rows,
  };
}

export const isFinal = (byte: number) => byte >= 64 && byte <= 126;

const LF_ONLY = Uint8Array.of(LF);

/** Pieces of output joined once at the end. */
class Chunks {
  private parts: Uint8Array[] = [];
  private size = 0;
  add(part: Uint8Array) {
    if (part.length === 0) return;
    this.parts.push(part);
    this.size += part.length;
  }
  join(): Uint8Array {
    if (this.parts.length === 1) return this.parts[0];
    const all = new Uint8Array(this.size);
    let at = 0;
    for (const p of this.parts) {
      all.set(p, at);
      at += p.length;
    }
    return all;
  }
}

const ascii = (text: string) => Uint8Array.from(text, (c) => c.charCodeAt(0));
const text = (bytes: Uint8Array) => String.fromCharCode(...bytes);

export class OutputFilter {
  /** The bytes of a control sequence split across messages, gathered so far. */
  private partial: number[] = [];
  private gathering = false;
  private blockedModes: Set<number> | null = null;

  constructor(
    private modes: FilterModes,
    private readonly onAnswerback: (text: string) => void = () => {},
  ) {
    this.update(modes);
  }

  update(modes: FilterModes) {
    this.modes = modes;
    const set = new Set<number>();
    if (modes.disableAltScreen) altScreenModes.forEach((m) => set.add(m));
    if (modes.disableMouseReporting) mouseModes.forEach((m) => set.add(m));
    this.blockedModes = set.size ? set : null;
  }

  /** The DEC private modes to remove, or null when nothing is removed. */
  blocked(): Set<number> | null {
    return this.blockedModes;
  }

  /** The bytes to hand the emulator for one message of output. */
  push(bytes: Uint8Array): Uint8Array {
    const lfInCr = this.modes.implicitLfInCr;
    // Plain output, the common case, goes through without a copy.
    if (!this.gathering && !lfInCr && bytes.indexOf(ESC) < 0 && bytes.indexOf(ENQ) < 0) return bytes;
    const out = new Chunks();
    const n = bytes.length;
    let i = 0;
    // A sequence begun in an earlier message ends byte by byte.
    while (this.gathering && i < n) {
      const b = bytes[i++];
      this.partial.push(b);
      const len = this.partial.length;
      if (len === 2 && b !== LEFT_BRACKET) this.endGathering(out, Uint8Array.from(this.partial));
      else if (len > 2 && isFinal(b)) this.endGathering(out, this.csi(Uint8Array.from(this.partial)));
      else if (len > MAX_SEQUENCE) this.endGathering(out, Uint8Array.from(this.partial));
    }
    // Bytes from `run` on pass unchanged until something has to be cut out or rewritten. Without ENQ
    // and implicit LF only escapes need a look, and the search jumps from one to the next.
    let run = i;
    const escapesOnly = !lfInCr && bytes.indexOf(ENQ, i) < 0;
    for (; i < n; i++) {
      if (escapesOnly) {
        i = bytes.indexOf(ESC, i);
        if (i < 0) break;
      }
      const b = bytes[i];
      if (b > ESC) continue;
      if (b === ESC) {
        if (i + 1 >= n) return this.gatherRest(bytes, i, out, run);
        // Only ESC [ sequences are looked into; any other escape passes with the byte after it.
        if (bytes[i + 1] !== LEFT_BRACKET) {
          i++;
          continue;
        }
        // The sequence ends at its final byte, or passes untouched once it outgrows 64 bytes.
        const last = Math.min(n, i + MAX_SEQUENCE + 1);
        let j = i + 2;
        let f = 0;
        for (; j < last; j++) {
          f = bytes[j];
          if (f >= 64 && f <= 126) break;
        }
        if (j >= n) return this.gatherRest(bytes, i, out, run);
        if (j === last) {
          i = j - 1; // what follows is looked at as ordinary bytes
          continue;
        }
        // Only a sequence ending in J, h or l can change.
        if ((f === 0x4a || f === 0x68 || f === 0x6c) && this.mayRewrite(bytes, i, j)) {
          out.add(bytes.subarray(run, i));
          out.add(this.csi(bytes.subarray(i, j + 1)));
          run = j + 1;
        }
        i = j;
      } else if (b === ENQ) {
        out.add(bytes.subarray(run, i));
        run = i + 1;
        if (this.modes.answerback) this.onAnswerback(this.modes.answerback);
      } else if (b === CR && lfInCr && bytes[i + 1] !== LF) {
        // A CR gets its LF unless the LF follows in the same message.
        out.add(bytes.subarray(run, i + 1));
        out.add(LF_ONLY);
        run = i + 1;
      }
    }
    out.add(bytes.subarray(run, n));
    return out.join();
  }

  /** Keeps the sequence at `at`, which runs past the message, for the next one. */
  private gatherRest(bytes: Uint8Array, at: number, out: Chunks, run: number): Uint8Array {
    out.add(bytes.subarray(run, at));
    this.partial = Array.from(bytes.subarray(at));
    this.gathering = true;
    return out.join();
  }

  private endGathering(out: Chunks, bytes: Uint8Array) {
    out.add(bytes);
    this.gathering = false;
    this.partial = [];
  }

  /** Whether `csi` could change the sequence at start … final: a whole-screen erase or a private mode change. */
  private mayRewrite(bytes: Uint8Array, start: number, final: number): boolean {
    const f = bytes[final];
    const privateMode = bytes[start + 2] === QUESTION;
    if (f === 0x4a /* J */) return this.modes.eraseToScrollback && !privateMode;
    return (f === 0x68 /* h */ || f === 0x6c) /* l */ && privateMode && this.blockedModes !== null;
  }

  /** Rewrites one complete control sequence ESC [ … final. */
  csi(sequence: Uint8Array): Uint8Array {
    const final = sequence[sequence.length - 1];
    const params = text(sequence.subarray(2, sequence.length - 1));
    const privateMode = sequence[2] === QUESTION;
    if (this.modes.eraseToScrollback && final === 0x4a /* J */ && !privateMode && params === '2') {
      const rows = Math.max(1, this.modes.rows);
      return ascii(`\x1b[${rows}S${text(sequence)}`);
    }
    const blocked = this.blockedModes;
    if (!blocked) return sequence;
    if ((final === 0x68 /* h */ || final === 0x6c) /* l */ && privateMode) {
      const kept = params
        .slice(1)
        .split(';')
        .filter((p) => p !== '' && !blocked.has(Number(p)));
      if (kept.length === 0) return new Uint8Array(0);
      return ascii(`\x1b[?${kept.join(';')}${String.fromCharCode(final)}`);
    }
    return sequence;
  }
}
