// What a tab's look (its appearance record) does to the emulator: colours, font, cursor, options.
import type { ITerminalOptions, ITheme } from '@xterm/xterm';
import type { Look } from '../clients/types';
import { withoutMissingFamilies } from '../fontNames';

export type LookFields = Partial<Look> | null | undefined;

const scheme = (
  background: string,
  foreground: string,
  cursorAccent: string,
  selectionBackground: string,
  ansi: string[],
): ITheme => {
  const names = ['black', 'red', 'green', 'yellow', 'blue', 'magenta', 'cyan', 'white'] as const;
  const theme: Record<string, string> = { background, foreground, cursor: '#FF6700', cursorAccent, selectionBackground };
  names.forEach((n, i) => {
    theme[n] = ansi[i];
    theme[`bright${n[0].toUpperCase()}${n.slice(1)}`] = ansi[i + 8];
  });
  return theme as ITheme;
};

export const colorSchemes: Record<string, ITheme> = {
  'Qarn Dark': scheme('#00000000', '#E6E6E6', '#000000', '#FF670055', [
    '#121212', '#E05252', '#5FAF5F', '#D79921', '#5C8FD6', '#B48EAD', '#4DB6AC', '#A0A0A0',
    '#4D4D4D', '#FF6B6B', '#87D787', '#FFB224', '#7FB4FF', '#D3A5CC', '#6FD8CE', '#FFFFFF',
  ]),
  'Qarn Light': scheme('#FFFFFF00', '#1A1A1A', '#FFFFFF', '#FFD9BF', [
    '#2B2B2B', '#C4271E', '#1F7A45', '#8A5A00', '#1F5FBF', '#9B3D9B', '#0F7B78', '#D8D8D8',
    '#555555', '#E04236', '#2F9E5C', '#B37400', '#3D7FE0', '#B85AB8', '#149E99', '#FFFFFF',
  ]),
};

/** The colour with two hex digits of opacity appended, unless fully opaque. */
export function withOpacity(colour: string, opacity: number): string {
  if (opacity >= 1) return colour;
  const alpha = Math.round(Math.min(1, Math.max(0, opacity)) * 255);
  return colour + alpha.toString(16).padStart(2, '0');
}

export function terminalTheme(name: string, look: LookFields): ITheme {
  const theme = { ...(colorSchemes[name] ?? colorSchemes['Qarn Dark']) };
  if (look?.foregroundColor) theme.foreground = look.foregroundColor;
  if (look?.backgroundColor) theme.background = withOpacity(look.backgroundColor, look.backgroundOpacity ?? 1);
  if (look?.cursorColor) theme.cursor = look.cursorColor;
  return theme;
}

export const defaultWordSeparators = ' ()[]{}\',`"';

/** Double-click word separators: the defaults without the look's word characters. */
export function wordSeparators(wordCharacters: string | undefined | null): string {
  if (!wordCharacters) return defaultWordSeparators;
  const left = [...defaultWordSeparators].filter((c) => !wordCharacters.includes(c)).join('');
  return left || ' ';
}

export const cursorStyleOf = (value: string | undefined | null): 'block' | 'underline' | 'bar' =>
  value === 'underline' || value === 'bar' ? value : 'block';

/**
 * The emulator options a look sets, over the base font given by the root view; `missing`: the
 * families the program found missing on this machine, left out of the font (withoutMissingFamilies).
 */
export function lookOptions(
  look: LookFields,
  baseFamily: string,
  baseSize: number,
  missing = window.__VRLQ_IPC__?.missingFontFamilies,
): ITerminalOptions {
  return {
    fontFamily: withoutMissingFamilies(look?.fontFamily ? `"${look.fontFamily}", ${baseFamily}` : baseFamily, missing),
    fontSize: look?.fontSize || baseSize,
    lineHeight: look?.lineHeight || 1.2,
    cursorStyle: cursorStyleOf(look?.cursorStyle),
    cursorBlink: look?.cursorBlink ?? true,
    scrollback: look?.scrollbackLines ?? 10_000,
    wordSeparator: wordSeparators(look?.wordCharacters),
    scrollOnUserInput: look?.scrollOnKeypress ?? true,
    ignoreBracketedPasteMode: look?.disableBracketedPaste ?? false,
    convertEol: look?.implicitCrInLf ?? false,
    windowOptions: { setWinLines: !(look?.disableRemoteResize ?? false) },
  };
}

/** Sequences written once into a new emulator, as the look asks. */
export function startupSequences(look: LookFields): string {
  let out = '';
  if (look?.autoWrap === false) out += '\x1b[?7l';
  if (look?.applicationCursorKeys) out += '\x1b[?1h';
  if (look?.applicationKeypad) out += '\x1b=';
  return out;
}
