// A placeholder is a name of letters, digits, underscores and hyphens in braces, as in {site_name}.
// It counts at the start of the text or after any character but "$", so shell variables such as
// ${HOME} stay as written. The character before it belongs to the match, which is why a placeholder
// written directly after another one ({a}{b}) is not found.
const PLACEHOLDER = /(^|[^$])\{([A-Za-z0-9_-]+)\}/g;

/** The placeholder names of a text, each once, in order of first appearance. */
export function placeholderNames(body: string): string[] {
  const names = new Set<string>();
  for (const m of body.matchAll(PLACEHOLDER)) names.add(m[2]);
  return [...names];
}

/** Fills the placeholders named in `values`; others stay as written. */
export function fillPlaceholders(body: string, values: Record<string, string>): string {
  return body.replace(PLACEHOLDER, (match, before: string, name: string) =>
    Object.hasOwn(values, name) ? before + values[name] : match,
  );
}
