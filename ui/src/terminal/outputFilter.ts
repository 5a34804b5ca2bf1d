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

const CR_ONLY = Uint8Array.of(CR);
const CR_LF = Uint8Array.of(CR, LF);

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
  private partial: number[] = [];
  private gathering = false;

  constructor(
    private modes: FilterModes,
    private readonly onAnswerback: (text: string) => void = () => {},
  ) {}

  update(modes: FilterModes) {
    this.modes = modes;
  }

  /** The DEC private modes to remove, or null when nothing is removed. */
  blocked(): Set<number> | null {
    if (!this.modes.disableAltScreen && !this.modes.disableMouseReporting) return null;
    const set = new Set<number>();
    if (this.modes.disableAltScreen) altScreenModes.forEach((m) => set.add(m));
    if (this.modes.disableMouseReporting) mouseModes.forEach((m) => set.add(m));
    return set;
  }

  /** The bytes to hand the emulator for one message of output. */
  push(bytes: Uint8Array): Uint8Array {
    const lfInCr = this.modes.implicitLfInCr;
    // Plain output, the common case, goes through without a copy.
    if (!this.gathering && !lfInCr && bytes.indexOf(ESC) < 0 && bytes.indexOf(ENQ) < 0) return bytes;
    const out = new Chunks();
    let i = 0;
    while (i < bytes.length) {
      if (this.gathering) {
        const b = bytes[i++];
        this.partial.push(b);
        if (this.partial.length === 2 && b !== LEFT_BRACKET) this.endSequence(out, Uint8Array.from(this.partial));
        else if (this.partial.length > 2 && isFinal(b)) this.endSequence(out, this.csi(Uint8Array.from(this.partial)));
        else if (this.partial.length > MAX_SEQUENCE) this.endSequence(out, Uint8Array.from(this.partial));
        continue;
      }
      // Copy the run of ordinary bytes in one piece.
      let end = i;
      while (end < bytes.length) {
        const b = bytes[end];
        if (b === ESC || b === ENQ || (b === CR && lfInCr)) break;
        end++;
      }
      if (end > i) out.add(bytes.subarray(i, end));
      if (end >= bytes.length) break;
      const b = bytes[end];
      i = end + 1;
      if (b === ESC) {
        this.gathering = true;
        this.partial = [ESC];
      } else if (b === ENQ) {
        if (this.modes.answerback) this.onAnswerback(this.modes.answerback);
      } else {
        // CR with an implicit LF, unless the LF follows in the same message.
        out.add(bytes[i] === LF ? CR_ONLY : CR_LF);
      }
    }
    return out.join();
  }

  private endSequence(out: Chunks, bytes: Uint8Array) {
    out.add(bytes);
    this.gathering = false;
    this.partial = [];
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
    const blocked = this.blocked();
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
