// Trigger rules applied to a terminal's output, line by line. Pure: the same engine runs in the
// matching worker (see matcher.ts) and in tests. Patterns are the page's own regular expressions.
import type { Trigger } from '../clients/types';

/**
 * Escape sequences removed before matching, tried in this order at each position: a control
 * sequence (CSI), an operating-system command ended by BEL or ESC \, and a two-character escape.
 */
export const ansiPattern = /\x1b\[[0-9;?]*[\x20-\x2f]*[\x40-\x7e]|\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)|\x1b[\x40-\x5a\x5c-\x5f]/g;

/** The longest unterminated tail kept while waiting for its line feed, in string units. */
export const MAX_PARTIAL = 8192;

export function stripAnsi(text: string): string {
  return text.replace(ansiPattern, '');
}

/** The rule's pattern as a regular expression with no flags, or null when it does not compile. */
export function compileTrigger(rule: Pick<Trigger, 'pattern'>): RegExp | null {
  try {
    return new RegExp(rule.pattern);
  } catch {
    return null;
  }
}

/** C0 and C1 control characters and DEL. */
const controls = /[\x00-\x1f\x7f-\x9f]/g;

/**
 * "$$" gives "$", "$1"–"$9" the group's text (empty when it did not take part); the rest stays.
 * Text copied from the output loses its control characters: a reply is typed into a shell, and
 * whatever can write to the output must not be able to type Ctrl+C, a tab or an escape there.
 */
export function expandTriggerBody(body: string, match: RegExpExecArray): string {
  return body.replace(/\$([$1-9])/g, (_, c: string) => (c === '$' ? '$' : (match[Number(c)] ?? '').replace(controls, '')));
}

export interface EngineMatch {
  /** Index of the rule in the engine's `rules`. */
  rule: number;
  /** The cleaned line that matched. */
  line: string;
  /** The rule's body expanded against this match. */
  text: string;
  /** How many line feeds of the same push come after this line's own (0 for the last line). */
  linesAfter: number;
}

/** The rules that apply to a session: enabled, scoped to no host or exactly to this one. */
export function selectRules(rules: readonly Trigger[], host: string): { rules: Trigger[]; patterns: RegExp[]; broken: string[] } {
  const out = { rules: [] as Trigger[], patterns: [] as RegExp[], broken: [] as string[] };
  for (const rule of rules) {
    if (!rule.enabled || (rule.scope !== '' && rule.scope !== host)) continue;
    const re = compileTrigger(rule);
    if (re) {
      out.rules.push(rule);
      out.patterns.push(re);
    } else {
      out.broken.push(rule.name);
    }
  }
  return out;
}

/** Cleans output and keeps the unterminated tail until its line feed comes. */
export class LineSplitter {
  partial = '';

  /**
   * The lines this text completes, joined by line feeds (split them with `.split('\n')`; empty
   * lines included), or null when it completes none. One string, so that handing the lines to the
   * worker copies one string rather than one per line.
   */
  push(text: string): string | null {
    const cleaned = text.includes('\x1b') ? stripAnsi(text) : text;
    const all = this.partial + (cleaned.includes('\r') ? cleaned.replace(/\r/g, '') : cleaned);
    const end = all.lastIndexOf('\n');
    const tail = end < 0 ? all : all.slice(end + 1);
    // An overlong tail is dropped: its beginning never reaches matching.
    this.partial = tail.length > MAX_PARTIAL ? '' : tail;
    return end < 0 ? null : all.slice(0, end);
  }
}

/**
 * Runs each rule over the lines and gives the matches in line order, then rule order. Rules run
 * one after the other over all the lines (null for a rule that was stopped) (`onRule` is told which one starts, so a watcher can name
 * a rule that never finishes); `onLine` is called every few lines.
 */
export function matchLines(
  patterns: readonly (RegExp | null)[],
  bodies: readonly string[],
  lines: readonly string[],
  hooks: { onRule?: (rule: number) => void; onLine?: () => void } = {},
): EngineMatch[] {
  const found: EngineMatch[][] = lines.map(() => []);
  patterns.forEach((re, rule) => {
    if (!re) return; // a stopped rule
    hooks.onRule?.(rule);
    lines.forEach((line, i) => {
      if ((i & 7) === 7) hooks.onLine?.();
      if (line === '') return;
      const m = re.exec(line);
      if (m) found[i].push({ rule, line, text: expandTriggerBody(bodies[rule], m), linesAfter: lines.length - 1 - i });
    });
  });
  return found.flat();
}

/** The whole engine of one terminal: selection, cleaning, splitting and matching. */
export class TriggerEngine {
  readonly rules: Trigger[];
  readonly broken: string[];
  private readonly patterns: RegExp[];
  private readonly splitter = new LineSplitter();

  constructor(rules: readonly Trigger[], host: string) {
    ({ rules: this.rules, patterns: this.patterns, broken: this.broken } = selectRules(rules, host));
  }

  get idle(): boolean {
    return this.rules.length === 0;
  }

  get partial(): string {
    return this.splitter.partial;
  }

  push(text: string): EngineMatch[] {
    if (this.idle) return [];
    const lines = this.splitter.push(text);
    return lines === null ? [] : matchLines(this.patterns, this.rules.map((r) => r.body), lines.split('\n'));
  }
}
