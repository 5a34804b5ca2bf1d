// Font family names as the engine reads them, for every layer that builds a font list.

const generic = new Set(['serif', 'sans-serif', 'monospace', 'cursive', 'fantasy', 'system-ui', 'ui-monospace']);

/** CSS's generic families and the engines' own keywords (`-apple-system`): never a family to look up. */
export const isGenericFamily = (name: string) => generic.has(name) || name.startsWith('-');

/**
 * A CSS font list (`"A", B, monospace`) without the families the program looked for on this
 * machine and did not find (the engine passes over a missing family only after looking it up for
 * every style of text: about a third of opening a terminal). Every other family stays as written;
 * the list stays whole when the program did not say or nothing would be left.
 */
export function withoutMissingFamilies(list: string, missing = window.__VRLQ_IPC__?.missingFontFamilies): string {
  if (!missing?.length) return list;
  const gone = new Set(missing.map((f) => f.toLowerCase()));
  const isMissing = (piece: string) => {
    const name = piece.trim().replace(/^(["'])(.*)\1$/, '$2').toLowerCase();
    return gone.has(name) && !isGenericFamily(name);
  };
  const kept = list.split(',').filter((piece) => !isMissing(piece));
  return kept.length > 0 ? kept.join(',').trim() : list;
}
