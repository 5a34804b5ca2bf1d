// @vitest-environment jsdom
import { describe, expect, it } from 'vitest';
import { applyFontLists, fontListText } from './fontLists';

describe('font lists', () => {
  const names = ['Segoe UI', 'JetBrains Mono', 'system-ui', '-apple-system', 'sans-serif'];

  it.each<[string, string[] | undefined, string | undefined, string]>([
    ['the program did not say: every family', undefined, undefined, "'Segoe UI', 'JetBrains Mono', system-ui, -apple-system, sans-serif"],
    ['none found: only the generic families', [], undefined, 'system-ui, -apple-system, sans-serif'],
    ['found, in any case', ['jetbrains mono'], undefined, "'JetBrains Mono', system-ui, -apple-system, sans-serif"],
    ['system-ui known: its family in its place, no other engine keyword', [], 'DejaVu Sans', "'DejaVu Sans', sans-serif"],
    ['system-ui drawn with a family already named: named once', ['Segoe UI'], 'Segoe UI', "'Segoe UI', sans-serif"],
    ['system-ui unknown (empty): the keywords stay', [], '', 'system-ui, -apple-system, sans-serif'],
    ["a family with a quote in its name", [], "Bob's Sans", "'Bob\\'s Sans', sans-serif"],
  ])('%s', (_, found, systemUi, text) => {
    expect(fontListText(names, found, systemUi)).toBe(text);
  });

  it('sets the three variables on the root', () => {
    const root = document.createElement('html');
    applyFontLists(root, ['Consolas'], 'Cantarell');
    expect(root.style.getPropertyValue('--font-ui')).toBe("'Cantarell', sans-serif");
    expect(root.style.getPropertyValue('--font-display')).toBe("'Cantarell', sans-serif");
    expect(root.style.getPropertyValue('--font-mono')).toBe("'Consolas', monospace");
  });
});
