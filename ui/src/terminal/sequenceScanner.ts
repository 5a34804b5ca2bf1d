// Where terminal output may be cut: the stream is followed byte by byte as the emulator reads it
// (UTF-8 first, then escape sequences), and a boundary is a place where no character and no escape
// sequence (CSI, OSC, DCS and the other strings, or a plain ESC with its intermediates) is open.
// The back end cuts by the same rules (proto/sequence_scanner.h).

const ESC = 0x1b;
const CR = 0x0d;
const LF = 0x0a;
const GROUND = 0;
const ESCAPE = 1;
const ESCAPE_INTERMEDIATE = 2;
const CSI = 3;
const OSC = 4;
const STRING = 5; // DCS, SOS, PM, APC: they end only with ST (ESC \), CAN or SUB

export class SequenceScanner {
  private state = GROUND;
  private utf8Left = 0;
  private code = 0;

  atBoundary(): boolean {
    return this.state === GROUND && this.utf8Left === 0;
  }

  copy(): SequenceScanner {
    const c = new SequenceScanner();
    c.state = this.state;
    c.utf8Left = this.utf8Left;
    c.code = this.code;
    return c;
  }

  /**
   * Follows the stream to the end of `bytes`. Every byte of the page's output comes through here,
   * so the common case skips what cannot matter, with the engine's native searches: only what
   * follows the last ESC counts (an ESC starts a sequence wherever it comes), and once on the
   * ground, only a character whose lead byte is C2, E0 or F0 (a C1 control, or an over-long form
   * of one or of ESC) can start a sequence; without those, only the last character can be unfinished.
   */
  feed(bytes: Uint8Array): void {
    const n = bytes.length;
    let i = 0;
    const esc = bytes.lastIndexOf(ESC);
    if (esc >= 0) {
      this.utf8Left = 0;
      this.state = ESCAPE;
      i = esc + 1;
    }
    while (i < n && !this.atBoundary()) this.step(bytes[i++]);
    if (i >= n) return;
    if (bytes.indexOf(0xc2, i) < 0 && bytes.indexOf(0xe0, i) < 0 && bytes.indexOf(0xf0, i) < 0) {
      // The last byte that is not a continuation starts the last character afresh.
      let last = n - 1;
      while (last >= i && last >= n - 4 && (bytes[last] & 0xc0) === 0x80) last--;
      if (last >= i && (bytes[last] & 0xc0) !== 0x80) i = last;
    }
    for (; i < n; i++) this.step(bytes[i]);
  }

  /** Feeds bytes up to the first boundary; how many it took (bytes.length when none came). */
  feedToBoundary(bytes: Uint8Array): number {
    let i = 0;
    while (!this.atBoundary() && i < bytes.length) this.step(bytes[i++]);
    return i;
  }

  /**
   * Takes what belongs to what is open from the front of output that follows a cut; how many bytes
   * that is. Output after a cut may not continue what was cut (the terminal's driver discards what
   * it holds on an interrupt), so the rest ends early, with nothing open, at a byte that breaks an
   * open character and before a line end, which no sequence carries in practice: the echo of ^C and
   * the prompt after it are never taken for the rest of a sequence.
   */
  restOfOpen(bytes: Uint8Array): number {
    let i = 0;
    for (; !this.atBoundary() && i < bytes.length; i++) {
      const b = bytes[i];
      if (b === CR || b === LF || (this.state === GROUND && (b & 0xc0) !== 0x80)) {
        this.state = GROUND;
        this.utf8Left = 0;
        break;
      }
      this.step(b);
    }
    return i;
  }

  private step(b: number): void {
    if (this.utf8Left > 0) {
      if ((b & 0xc0) === 0x80) {
        this.code = (this.code << 6) | (b & 0x3f);
        if (--this.utf8Left === 0) this.codePoint(this.code);
        return;
      }
      this.utf8Left = 0; // a broken character: the decoder starts again at this byte
    }
    if (b >= 0xc2 && b <= 0xf4) {
      this.utf8Left = b >= 0xf0 ? 3 : b >= 0xe0 ? 2 : 1;
      this.code = b & (b >= 0xf0 ? 0x07 : b >= 0xe0 ? 0x0f : 0x1f);
      return;
    }
    if (b >= 0x80) return; // a stray byte the decoder drops
    this.codePoint(b);
  }

  private codePoint(c: number): void {
    // Anywhere: ESC starts a sequence (ending an open string), CAN and SUB cancel one, and the
    // 8-bit controls act as their 7-bit forms.
    if (c === 0x1b) return void (this.state = ESCAPE);
    if (c === 0x18 || c === 0x1a) return void (this.state = GROUND);
    if (c >= 0x80 && c <= 0x9f) {
      this.state = c === 0x9b ? CSI : c === 0x9d ? OSC : c === 0x90 || c === 0x98 || c === 0x9e || c === 0x9f ? STRING : GROUND;
      return;
    }
    switch (this.state) {
      case ESCAPE:
        if (c < 0x20 || c === 0x7f) return; // a control inside a sequence is carried out, DEL ignored
        if (c === 0x5b) this.state = CSI;
        else if (c === 0x5d) this.state = OSC;
        else if (c === 0x50 || c === 0x58 || c === 0x5e || c === 0x5f) this.state = STRING;
        else this.state = c <= 0x2f ? ESCAPE_INTERMEDIATE : GROUND;
        return;
      case ESCAPE_INTERMEDIATE:
        if (c > 0x2f && c !== 0x7f) this.state = GROUND;
        return;
      case CSI:
        if (c >= 0x40 && c !== 0x7f) this.state = GROUND; // the final byte, or a character that breaks it
        return;
      case OSC:
        if (c === 0x07) this.state = GROUND;
        return;
    }
  }
}
