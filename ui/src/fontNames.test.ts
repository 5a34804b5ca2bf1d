// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { withoutMissingFamilies } from './fontNames';

describe('a font list without the families the machine lacks', () => {
  const terminal = '"Cascadia Mono","JetBrains Mono",Consolas,monospace';
  it.each<[string, string, string[] | undefined, string]>([
    ['the program did not say: the list as it is', terminal, undefined, terminal],
    ['the missing families go, whatever their case or quotes', terminal, ['cascadia mono', 'Consolas'], '"JetBrains Mono",monospace'],
    ['a generic family stays even when reported', '"Go Mono", monospace', ['monospace'], '"Go Mono", monospace'],
    ['a family not reported stays as written', `"Go Mono", 'Cascadia Mono', monospace`, ['Cascadia Mono'], '"Go Mono", monospace'],
    ['nothing left: the list as it is', "'Consolas'", ['Consolas'], "'Consolas'"],
  ])('%s', (_, list, missing, text) => {
    expect(withoutMissingFamilies(list, missing)).toBe(text);
  });
});
