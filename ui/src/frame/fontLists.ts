import { isGenericFamily } from '../fontNames';
import fontLists from './fontLists.json';

/**
 * The page's three font lists (text, display, monospace) as the CSS variables --font-ui,
 * --font-display and --font-mono. Where the program says which of the named families this machine
 * has, the others are left out: the engine would pass over them anyway, but only after looking each
 * one up for every style of text, which slowed the first drawing of the window. Where it also says
 * which family `system-ui` is drawn with, that family is named in its place and the other engines'
 * keywords (`-apple-system`) go: the engine resolved both names anew for every style of text, about
 * a third of the first layout. Other generic families always stay.
 */
export type FontListName = keyof typeof fontLists;

const quoted = (family: string) => `'${family.replace(/[\\']/g, '\\$&')}'`;

/**
 * One list as CSS text, without the families not in `found` (all of them when `found` is unknown),
 * and with `systemUi` in place of `system-ui` when it is known.
 */
export function fontListText(names: readonly string[], found?: readonly string[], systemUi?: string): string {
  const have = found && new Set(found.map((f) => f.toLowerCase()));
  const out: string[] = [];
  for (const name of names) {
    if (!isGenericFamily(name)) {
      if (!have || have.has(name.toLowerCase())) out.push(quoted(name));
    } else if (!systemUi) {
      out.push(name);
    } else if (name === 'system-ui') {
      if (!out.includes(quoted(systemUi))) out.push(quoted(systemUi));
    } else if (!name.startsWith('-')) {
      out.push(name);
    }
  }
  return out.join(', ');
}

/** Sets the three variables on the document's root, before the page's first drawing. */
export function applyFontLists(
  root: HTMLElement,
  found = window.__VRLQ_IPC__?.fontFamilies,
  systemUi = window.__VRLQ_IPC__?.systemUiFont,
): void {
  for (const [name, names] of Object.entries(fontLists))
    root.style.setProperty(`--font-${name}`, fontListText(names, found, systemUi));
}
