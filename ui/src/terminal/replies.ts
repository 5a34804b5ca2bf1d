// Tells the emulator's own answers from typing. xterm.js hands both out through `onData`: what the
// user types, pastes or clicks, and its answers to a program's queries (device attributes, cursor
// position, status, modes, settings, colours) and its focus reports. An answer belongs to the
// session that asked, as it is: line editing would hold it back and show it, local echo would draw
// it, and broadcast would type it into every tile.
//
// The emulator answers while it parses output, or while its text field takes or loses the focus;
// no key, paste or click is handled in that task. A parser hook on every sequence it answers, and a
// capture listener on the focus events (which runs before the emulator's own) while a program has
// asked for focus reports, mark the task; what `onData` gives before the task ends is an answer.
// The one query a program waits on that xterm.js leaves unanswered, tertiary device attributes,
// is answered here, to the same session alone.
import type { IDisposable, IFunctionIdentifier, Terminal } from '@xterm/xterm';

/** The control sequences (CSI) xterm.js answers. */
export const answeredControlSequences: IFunctionIdentifier[] = [
  { final: 'c' }, // primary device attributes
  { prefix: '>', final: 'c' }, // secondary device attributes
  { final: 'n' }, // status and cursor position reports
  { prefix: '?', final: 'n' },
  { intermediates: '$', final: 'p' }, // mode requests
  { prefix: '?', intermediates: '$', final: 'p' },
  { final: 't' }, // window reports
];
/** The device control strings (DCS) it answers: setting requests. */
export const answeredDeviceStrings: IFunctionIdentifier[] = [{ intermediates: '$', final: 'q' }];
/** The operating system commands (OSC) whose queries it answers: colours. */
export const answeredColourCommands = [4, 10, 11, 12];

/**
 * Tertiary device attributes (CSI = c), which xterm.js leaves unanswered: the unit id xterm gives,
 * all zeros. A program that asks (vttest) waits for it.
 */
export const TERTIARY_ATTRIBUTES_ANSWER = '\x1bP!|00000000\x1b\\';

export class ReplyWatch implements IDisposable {
  private answering = false;
  private readonly hooks: IDisposable[] = [];

  /** `answer`: writes an answer of the view's own to the session that asked. */
  constructor(
    private readonly term: Pick<Terminal, 'parser' | 'modes'>,
    private readonly host: HTMLElement,
    answer: (data: string) => void,
  ) {
    // Each hook lets the emulator's own handler run after it (false: not handled here).
    const mark = () => {
      this.markTask();
      return false;
    };
    for (const id of answeredControlSequences) this.hooks.push(term.parser.registerCsiHandler(id, mark));
    for (const id of answeredDeviceStrings) this.hooks.push(term.parser.registerDcsHandler(id, mark));
    for (const n of answeredColourCommands) this.hooks.push(term.parser.registerOscHandler(n, mark));
    this.hooks.push(
      term.parser.registerCsiHandler({ prefix: '=', final: 'c' }, (params) => {
        if (params.length > 1 || (params[0] ?? 0) !== 0) return false;
        answer(TERTIARY_ATTRIBUTES_ANSWER);
        return true;
      }),
    );
    host.addEventListener('focus', this.markFocus, true);
    host.addEventListener('blur', this.markFocus, true);
  }

  /** True while the emulator may be answering: data it gives now is not typing. */
  get replying(): boolean {
    return this.answering;
  }

  private readonly markTask = () => {
    if (this.answering) return;
    this.answering = true;
    queueMicrotask(() => (this.answering = false));
  };

  /** A focus change is reported only in the mode a program asked for. */
  private readonly markFocus = () => {
    if (this.term.modes.sendFocusMode) this.markTask();
  };

  dispose(): void {
    this.hooks.forEach((h) => h.dispose());
    this.host.removeEventListener('focus', this.markFocus, true);
    this.host.removeEventListener('blur', this.markFocus, true);
  }
}
