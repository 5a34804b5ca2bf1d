import { describe, expect, it } from 'vitest';
import { applyFontLists, fontListText } from './fontLists';

describe('font lists', () => {
  const names = ['Segoe UI', 'JetBrains Mono', 'system-ui', '-apple-system', 'sans-serif'];

  it.each([
    ['the program did not say: every family', undefined, "'Segoe UI', 'JetBrains Mono', system-ui, -apple-system, sans-serif"],
    ['none found: only the generic families', [], 'system-ui, -apple-system, sans-serif'],
    ['found, in any case', ['jetbrains mono'], "'JetBrains Mono', system-ui, -apple-system, sans-serif"],
  ])('%s', (_, found, text) => {
    expect(fontListText(names, found)).toBe(text);
  });

  it('sets the three variables on the root', () => {
    const root = document.createElement('html');
    applyFontLists(root, ['Consolas']);
    expect(root.style.getPropertyValue('--font-ui')).toBe('system-ui, -apple-system, sans-serif');
    expect(root.style.getPropertyValue('--font-display')).toBe('system-ui, sans-serif');
    expect(root.style.getPropertyValue('--font-mono')).toBe("'Consolas', monospace");
  });
});
