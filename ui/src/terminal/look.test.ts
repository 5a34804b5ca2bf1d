// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import type { Look } from '../clients/types';
import { cursorStyleOf, lookOptions, startupSequences, terminalTheme, withOpacity, wordSeparators } from './look';

describe('the look of a terminal', () => {
  it.each<[string, number, string]>([
    ['#112233', 1, '#112233'],
    ['#112233', 1.5, '#112233'],
    ['#112233', 0, '#11223300'],
    ['#112233', 0.5, '#11223380'],
    ['#112233', -2, '#11223300'],
  ])('withOpacity(%s, %d) is %s', (colour, opacity, expected) => {
    expect(withOpacity(colour, opacity)).toBe(expected);
  });

  it.each<[string | null, string]>([
    ['()', ' []{}\',`"'],
    ['', ' ()[]{}\',`"'],
    [null, ' ()[]{}\',`"'],
    [' ()[]{}\',`"', ' '],
  ])('word characters %j leave the separators %j', (chars, expected) => {
    expect(wordSeparators(chars)).toBe(expected);
  });

  it('takes the scheme, then the look’s own colours', () => {
    const dark = terminalTheme('Qarn Dark', null);
    expect(dark).toMatchObject({ background: '#00000000', foreground: '#E6E6E6', cursor: '#FF6700', brightWhite: '#FFFFFF', blue: '#5C8FD6' });
    expect(terminalTheme('Qarn Light', null)).toMatchObject({ background: '#FFFFFF00', selectionBackground: '#FFD9BF', brightCyan: '#149E99' });
    const look: Partial<Look> = { foregroundColor: '#101010', backgroundColor: '#202020', backgroundOpacity: 0.5, cursorColor: '#00FF00' };
    expect(terminalTheme('Qarn Dark', look)).toMatchObject({ foreground: '#101010', background: '#20202080', cursor: '#00FF00', red: '#E05252' });
  });

  it('reads the emulator options from the look, with defaults before it arrives', () => {
    expect(lookOptions(null, 'mono', 13)).toEqual({
      fontFamily: 'mono',
      fontSize: 13,
      lineHeight: 1.2,
      cursorStyle: 'block',
      cursorBlink: true,
      scrollback: 10000,
      wordSeparator: ' ()[]{}\',`"',
      scrollOnUserInput: true,
      ignoreBracketedPasteMode: false,
      convertEol: false,
      windowOptions: { setWinLines: true },
    });
    const look: Partial<Look> = {
      fontFamily: 'Fira Code', fontSize: 16, lineHeight: 1, cursorStyle: 'bar', cursorBlink: false, scrollbackLines: 500,
      scrollOnKeypress: false, disableBracketedPaste: true, implicitCrInLf: true, disableRemoteResize: true,
    };
    expect(lookOptions(look, 'mono', 13)).toMatchObject({
      fontFamily: '"Fira Code", mono', fontSize: 16, lineHeight: 1, cursorStyle: 'bar', cursorBlink: false, scrollback: 500,
      scrollOnUserInput: false, ignoreBracketedPasteMode: true, convertEol: true, windowOptions: { setWinLines: false },
    });
    // The look's own family and the base list lose what the machine lacks.
    expect(lookOptions({ fontFamily: 'Cascadia Mono' }, '"Consolas", monospace', 13, ['Cascadia Mono', 'Consolas']).fontFamily).toBe('monospace');
    expect(['underline', 'bar', 'beam', ''].map(cursorStyleOf)).toEqual(['underline', 'bar', 'block', 'block']);
  });

  it('writes the start-up sequences the look asks for', () => {
    expect(startupSequences(null)).toBe('');
    expect(startupSequences({ autoWrap: true })).toBe('');
    expect(startupSequences({ autoWrap: false, applicationCursorKeys: true, applicationKeypad: true })).toBe('\x1b[?7l\x1b[?1h\x1b=');
  });
});
