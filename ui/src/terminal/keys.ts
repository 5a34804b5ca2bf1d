// Which key presses the terminal view handles itself (copy, paste, function keys in the chosen
// style, Alt, Backspace, the keypad in application mode, the keys the window would take for its
// emoji chooser) and which it leaves to the emulator's own encoding.
import type { Look } from '../clients/types';

export const functionKeyCodes = [11, 12, 13, 14, 15, 17, 18, 19, 20, 21, 23, 24] as const;
export const scoFunctionKeyLetters = 'MNOPQRSTUVWX';

export interface Modifiers {
  shift: boolean;
  alt: boolean;
  ctrl: boolean;
}

export const modifierCode = (m: Modifiers) => 1 + (m.shift ? 1 : 0) + (m.alt ? 2 : 0) + (m.ctrl ? 4 : 0);

/** The text a function key sends in the given mode, or null when the emulator's encoding applies. */
export function encodeFunctionKey(n: number, mode: string, m: Modifiers): string | null {
  if (n < 1 || n > 12) return null;
  const mod = modifierCode(m);
  const code = functionKeyCodes[n - 1];
  const codeForm = mod === 1 ? `\x1b[${code}~` : `\x1b[${code};${mod}~`;
  switch (mode) {
    case 'esc-bracket':
      return codeForm;
    case 'linux':
      return n <= 5 ? `\x1b[[${'ABCDE'[n - 1]}` : codeForm;
    case 'sco':
      return mod === 1 ? `\x1b[${scoFunctionKeyLetters[n - 1]}` : null;
    default:
      return null;
  }
}

/**
 * What the keypad's keys send in application keypad mode (a program's ESC =, or the look's
 * `applicationKeypad`), as xterm sends them while Num Lock is off; with Num Lock on they type
 * their characters, as in xterm. The emulator itself has no encoding for the mode.
 */
export const applicationKeypadKeys: Record<string, string> = {
  NumpadEnter: '\x1bOM',
  NumpadMultiply: '\x1bOj',
  NumpadAdd: '\x1bOk',
  NumpadComma: '\x1bOl',
  NumpadSubtract: '\x1bOm',
  NumpadDivide: '\x1bOo',
  NumpadEqual: '\x1bOX',
};

/** The parts of a keyboard event the decision reads. */
export interface KeyPress {
  type: string;
  key: string;
  /** The physical key, which tells the keypad's keys from the others. */
  code?: string;
  ctrlKey: boolean;
  altKey: boolean;
  shiftKey: boolean;
  metaKey: boolean;
  getModifierState?(key: string): boolean;
}

export type KeyAction =
  /** The emulator encodes the key. */
  | { kind: 'pass' }
  /** Copy the selection and clear it. */
  | { kind: 'copy' }
  | { kind: 'paste' }
  /** Typed data: it takes the input path of the emulator's own keys (line editing, echo, broadcast). */
  | { kind: 'type'; data: string }
  /** Swallow the key. */
  | { kind: 'consume' };

const PASS: KeyAction = { kind: 'pass' };

export function keyAction(ev: KeyPress, look: Partial<Look> | null | undefined, hasSelection: boolean, keypadApplication = false): KeyAction {
  if (ev.type !== 'keydown') return PASS;
  const { ctrlKey: ctrl, altKey: alt, shiftKey: shift, metaKey: meta } = ev;
  const key = ev.key;
  const lower = key.length === 1 ? key.toLowerCase() : key;

  const copyKey =
    (ctrl && shift && !alt && lower === 'c') ||
    (ctrl && !shift && !alt && key === 'Insert') ||
    (ctrl && !shift && !alt && lower === 'c' && hasSelection);
  // Without a selection Ctrl+C interrupts as usual.
  if (copyKey) return hasSelection ? { kind: 'copy' } : PASS;

  if ((ctrl && !shift && !alt && lower === 'v') || (shift && !ctrl && !alt && key === 'Insert')) return { kind: 'paste' };

  const fn = /^F([1-9]|1[0-2])$/.exec(key);
  if (fn) {
    const data = encodeFunctionKey(Number(fn[1]), look?.functionKeyMode || 'xterm', { shift, alt, ctrl });
    return data === null ? PASS : { kind: 'type', data };
  }

  if (ctrl && alt && !meta && key.length === 1 && look?.ctrlAltIsAltgr) return PASS;

  if (alt && !ctrl && !meta && look?.altSendsEscape === false) return { kind: 'consume' };

  if (key === 'Backspace' && !ctrl && !alt && !meta) {
    return { kind: 'type', data: look?.backspaceIsDelete === false ? '\x08' : '\x7f' };
  }

  const keypad = ev.code !== undefined ? applicationKeypadKeys[ev.code] : undefined;
  if (keypad && keypadApplication && !ctrl && !alt && !meta && !ev.getModifierState?.('NumLock')) return { kind: 'type', data: keypad };

  // Ctrl+; and Ctrl+. type their characters, as in xterm: left to the emulator, which sends
  // nothing for them, the window would open its emoji chooser over the terminal.
  if (ctrl && !alt && !meta && (key === ';' || key === '.')) return { kind: 'type', data: key };
  return PASS;
}
