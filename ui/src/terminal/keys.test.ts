import { describe, expect, it } from 'vitest';
import type { Look } from '../clients/types';
import { encodeFunctionKey, keyAction, type KeyAction } from './keys';

const none = { shift: false, alt: false, ctrl: false };

describe('function keys', () => {
  it.each<[number, string, Partial<typeof none>, string | null]>([
    [5, 'linux', { shift: true }, '\x1b[[E'],
    [1, 'linux', {}, '\x1b[[A'],
    [6, 'linux', { shift: true }, '\x1b[17;2~'],
    [1, 'sco', { ctrl: true }, null],
    [1, 'sco', {}, '\x1b[M'],
    [12, 'sco', {}, '\x1b[X'],
    [12, 'esc-bracket', { ctrl: true, alt: true }, '\x1b[24;7~'],
    [1, 'esc-bracket', {}, '\x1b[11~'],
    [11, 'esc-bracket', { shift: true, alt: true, ctrl: true }, '\x1b[23;8~'],
    [5, 'xterm', {}, null],
    [5, 'vt400', { shift: true }, null],
  ])('F%i in %s mode %o', (n, mode, mods, expected) => {
    expect(encodeFunctionKey(n, mode, { ...none, ...mods })).toBe(expected);
  });
});

const press = (key: string, mods: Partial<{ ctrlKey: boolean; altKey: boolean; shiftKey: boolean; metaKey: boolean; code: string }> = {}, type = 'keydown') => ({
  type,
  key,
  ctrlKey: false,
  altKey: false,
  shiftKey: false,
  metaKey: false,
  ...mods,
});

describe('key handling', () => {
  const pass: KeyAction = { kind: 'pass' };
  it.each<[string, ReturnType<typeof press>, Partial<Look>, boolean, KeyAction]>([
    ['Ctrl+Shift+C copies a selection', press('C', { ctrlKey: true, shiftKey: true }), {}, true, { kind: 'copy' }],
    ['Ctrl+Insert copies a selection', press('Insert', { ctrlKey: true }), {}, true, { kind: 'copy' }],
    ['Ctrl+C copies a selection', press('c', { ctrlKey: true }), {}, true, { kind: 'copy' }],
    ['Ctrl+C without a selection interrupts', press('c', { ctrlKey: true }), {}, false, pass],
    ['Ctrl+Shift+C without a selection goes on', press('C', { ctrlKey: true, shiftKey: true }), {}, false, pass],
    ['Ctrl+V pastes', press('v', { ctrlKey: true }), {}, false, { kind: 'paste' }],
    ['Shift+Insert pastes', press('Insert', { shiftKey: true }), {}, false, { kind: 'paste' }],
    ['Shift+F5 in linux mode', press('F5', { shiftKey: true }), { functionKeyMode: 'linux' }, false, { kind: 'type', data: '\x1b[[E' }],
    ['Ctrl+Alt+F12 in esc-bracket mode', press('F12', { ctrlKey: true, altKey: true }), { functionKeyMode: 'esc-bracket' }, false, { kind: 'type', data: '\x1b[24;7~' }],
    ['F5 without a look is the emulator’s', press('F5'), {}, false, pass],
    ['Alt+x with altSendsEscape off is swallowed', press('x', { altKey: true }), { altSendsEscape: false }, false, { kind: 'consume' }],
    ['Alt+x by default is the emulator’s', press('x', { altKey: true }), {}, false, pass],
    ['Ctrl+Alt+q as AltGr is the emulator’s', press('q', { ctrlKey: true, altKey: true }), { ctrlAltIsAltgr: true, altSendsEscape: false }, false, pass],
    ['Backspace sends DEL', press('Backspace'), {}, false, { kind: 'type', data: '\x7f' }],
    ['Backspace sends BS when asked', press('Backspace'), { backspaceIsDelete: false }, false, { kind: 'type', data: '\x08' }],
    ['Backspace goes to the local line editor', press('Backspace'), { localLineEditing: true }, false, { kind: 'type', data: '\x7f' }],
    ['Ctrl+Backspace is the emulator’s', press('Backspace', { ctrlKey: true }), {}, false, pass],
    ['key-up passes', press('Backspace', {}, 'keyup'), {}, false, pass],
    ['letters pass', press('a'), {}, false, pass],
    ['Ctrl+; types ;, never opening an emoji chooser', press(';', { ctrlKey: true }), {}, false, { kind: 'type', data: ';' }],
    ['Ctrl+. types .', press('.', { ctrlKey: true }), {}, false, { kind: 'type', data: '.' }],
    ['Ctrl+Alt+; is the emulator’s', press(';', { ctrlKey: true, altKey: true }), {}, false, pass],
  ])('%s', (_name, ev, look, selection, expected) => {
    expect(keyAction(ev, look, selection)).toEqual(expected);
  });
});

describe('the keypad', () => {
  const keypad = (key: string, code: string, numLock = false) => ({ ...press(key, { code }), getModifierState: (m: string) => m === 'NumLock' && numLock });
  it.each<[string, string, string | null]>([
    ['Enter', 'NumpadEnter', '\x1bOM'],
    ['*', 'NumpadMultiply', '\x1bOj'],
    ['+', 'NumpadAdd', '\x1bOk'],
    ['-', 'NumpadSubtract', '\x1bOm'],
    ['/', 'NumpadDivide', '\x1bOo'],
    ['Enter', 'Enter', null],
    ['+', 'Equal', null],
    ['-', 'Minus', null],
  ])('%s (%s) in application mode', (key, code, expected) => {
    expect(keyAction(keypad(key, code), {}, false, true)).toEqual(expected === null ? { kind: 'pass' } : { kind: 'type', data: expected });
    // In normal mode, and with Num Lock on, the emulator types the key.
    expect(keyAction(keypad(key, code), {}, false, false)).toEqual({ kind: 'pass' });
    expect(keyAction(keypad(key, code, true), {}, false, true)).toEqual({ kind: 'pass' });
  });
});
