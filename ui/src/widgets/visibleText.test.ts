import { describe, expect, it } from 'vitest';
import { visibleText } from './visibleText';

describe('visibleText', () => {
  it.each([
    ['invoice\u202efdp.exe', 'invoice⟨U+202E⟩fdp.exe'],
    ['\u202a\u202b\u202c\u202d', '⟨U+202A⟩⟨U+202B⟩⟨U+202C⟩⟨U+202D⟩'],
    ['a\u2066b\u2067c\u2068d\u2069', 'a⟨U+2066⟩b⟨U+2067⟩c⟨U+2068⟩d⟨U+2069⟩'],
    ['.bash_login\0 (copy).txt', '.bash_login␀ (copy).txt'],
    ['a\x1b[2Jb\r\n\t', 'a␛[2Jb␍␊␉'],
    ['del\x7f', 'del␡'],
    ['c1\x9b2J', 'c1⟨U+009B⟩2J'],
    ['a\u061cb\u200ec\u200f', 'a⟨U+061C⟩b⟨U+200E⟩c⟨U+200F⟩'],
    // Letters of right-to-left scripts stay as they are.
    ['\u05d0\u05d1.txt', '\u05d0\u05d1.txt'],
    ['\u0645\u0644\u0641.txt', '\u0645\u0644\u0641.txt'],
    ['plain name.txt', 'plain name.txt'],
  ])('%j shows as %j', (text, shown) => {
    expect(visibleText(text)).toBe(shown);
  });
});
