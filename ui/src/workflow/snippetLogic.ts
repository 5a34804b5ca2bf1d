import type { Snippet } from '../clients/types';

/** Snippets whose name, saved body or description holds the search text, ignoring case. */
export function filterSnippets(snippets: readonly Snippet[], search: string): Snippet[] {
  const q = search.trim().toLowerCase();
  if (q === '') return [...snippets];
  return snippets.filter((s) => [s.name, s.body, s.description].some((t) => t.toLowerCase().includes(q)));
}

/** What Send writes: the text with one line feed at the end, unless it already has one. */
export const withLineFeed = (text: string) => (text.endsWith('\n') ? text : `${text}\n`);

/** How many snippets write this variable in braces in their saved body. */
export const usedBy = (snippets: readonly Snippet[], name: string) => snippets.filter((s) => s.body.includes(`{${name}}`)).length;

export const countText = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

/** Names written in literal braces, joined for a sentence. */
export const braced = (names: readonly string[]) => names.map((n) => `{${n}}`).join(', ');

/** The lines a playbook types: trimmed, without blanks and without "#" comments. */
export const playbookCommands = (commands: string) =>
  commands
    .split('\n')
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#'));

/** The list's host count: lines that are not blank and do not begin with "#" as written. */
export const targetCount = (targets: string) => targets.split('\n').filter((l) => l.trim() !== '' && !l.startsWith('#')).length;
