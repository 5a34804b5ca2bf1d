import fontLists from './fontLists.json';

/**
 * The page's three font lists (text, display, monospace) as the CSS variables --font-ui,
 * --font-display and --font-mono. Where the program says which of the named families this machine
 * has, the others are left out: the engine would pass over them anyway, but only after looking each
 * one up for every style of text, which slowed the first drawing of the window. Generic families
 * and keywords always stay.
 */
export type FontListName = keyof typeof fontLists;

const keywords = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'system-ui', 'ui-monospace']);
const isKeyword = (name: string) => keywords.has(name) || name.startsWith('-');

/** One list as CSS text, without the families not in `found` (all of them when `found` is unknown). */
export function fontListText(names: readonly string[], found?: readonly string[]): string {
  const have = found && new Set(found.map((f) => f.toLowerCase()));
  return names
    .filter((n) => isKeyword(n) || !have || have.has(n.toLowerCase()))
    .map((n) => (isKeyword(n) ? n : `'${n}'`))
    .join(', ');
}

/** Sets the three variables on the document's root, before the page's first drawing. */
export function applyFontLists(root: HTMLElement, found = window.__VRLQ_IPC__?.fontFamilies): void {
  for (const [name, names] of Object.entries(fontLists)) root.style.setProperty(`--font-${name}`, fontListText(names, found));
}
