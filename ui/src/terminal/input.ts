// Pure pieces of the terminal's input and bell handling.

/** Bells in a run, each within this many ms of the previous one, are counted together. */
export const BELL_RUN_GAP_MS = 2000;
/** Bells of one run beyond this count are silent. */
export const BELLS_PER_RUN = 5;

/** Silences bell storms: the sixth and later bells of a run without a 2-second pause. */
export class BellLimiter {
  private last = -Infinity;
  private run = 0;

  /** True when this bell may ring. Suppressed bells keep the run going. */
  ring(now: number): boolean {
    this.run = now - this.last < BELL_RUN_GAP_MS ? this.run + 1 : 1;
    this.last = now;
    return this.run <= BELLS_PER_RUN;
  }
}

export interface LineEdit {
  /** Text to send to the session (a finished line with its CR), if any. */
  send: string;
  /** Text to write into the emulator as the local echo. */
  echo: string;
}

const ERASE = '\b \b';
const INTERRUPT = '\x03';
/**
 * Controls a line-based device acts on at once, which go to it past the buffer: Ctrl+C, Ctrl+D,
 * Ctrl+Z and Ctrl+\ (an interrupt that waited for Enter could never stop a running command).
 */
const IMMEDIATE = new Set([INTERRUPT, '\x04', '\x1a', '\x1c']);

/**
 * The index of the last character of the escape sequence that starts at `at`: a control sequence
 * (ESC [ … final: arrows, function keys and their modifiers), ESC O and one character (keys in
 * application mode), or ESC and one character (Alt).
 */
function escapeEnd(chars: string[], at: number): number {
  let end = at + 1;
  if (chars[end] === '[') {
    end++;
    if (chars[end] === '[') end++; // the Linux console's F1 to F5: ESC [ [ A to E
    // Parameters and intermediates run from 0x20 to 0x3f; the final character ends it.
    while (end < chars.length && chars[end] >= ' ' && chars[end] <= '?') end++;
  } else if (chars[end] === 'O') end++;
  return Math.min(end, chars.length - 1);
}

/** Lines edited locally and sent whole. */
export class LineEditor {
  private line: string[] = [];

  take(data: string): LineEdit {
    let send = '';
    let echo = '';
    const chars = [...data];
    for (let i = 0; i < chars.length; i++) {
      const ch = chars[i];
      if (ch === '\r' || ch === '\n') {
        send += this.line.join('') + '\r';
        this.line = [];
        echo += '\r\n';
      } else if (ch === '\x7f' || ch === '\b') {
        if (this.line.pop() !== undefined) echo += ERASE;
      } else if (ch === '\x15' || ch === INTERRUPT) {
        echo += ERASE.repeat(this.line.length);
        this.line = [];
        if (ch === INTERRUPT) send += ch;
      } else if (IMMEDIATE.has(ch)) {
        send += ch;
      } else if (ch === '\x1b') {
        // Keys that send sequences have no place in the line: none of it is kept.
        i = escapeEnd(chars, i);
      } else if (ch >= ' ') {
        this.line.push(ch);
        echo += ch;
      }
    }
    return { send, echo };
  }
}

/** Local echo of typed data: a lone CR shows as CR LF. */
export const echoOf = (data: string) => (data === '\r' ? '\r\n' : data);

/**
 * The error of a failed open as the terminal shows it, without doubling the prefix. Its text may
 * carry a server's words: C0 and C1 controls and DEL become U+FFFD, so it can never drive the
 * terminal.
 */
export function connectFailure(error: unknown): string {
  const raw = typeof error === 'string' ? error : error instanceof Error ? error.message : String(error);
  // eslint-disable-next-line no-control-regex
  const text = raw.replace(/[\u0000-\u001f\u007f-\u009f]/g, '\ufffd');
  return text.startsWith('connection failed: ') ? text : `connection failed: ${text}`;
}
