// The terminal's side of the trigger rules. Output is decoded once, in streaming mode, cleaned and
// split into lines here; the patterns run in a worker (triggers/matcher.ts). A chunk's actions
// run once it is both drawn and matched, in chunk order. Its acknowledgement waits only for the
// drawing while the worker keeps up; once more than MAX_BACKLOG characters wait for matching it
// waits for the matching too, so a worker that falls behind slows the session instead of piling up
// output. With no usable rule there is no hook: nothing is decoded at all.
import type { IMarker, Terminal } from '@xterm/xterm';
import type { Trigger } from '../clients/types';
import { LineSplitter, selectRules, type EngineMatch } from '../triggers/engine';
import { WorkerMatcher, type LineMatcher } from '../triggers/matcher';
import { Utf8Stream } from './utf8';

/** Characters of lines waiting for the worker beyond which acknowledgements wait for matching. */
export const MAX_BACKLOG = 4 * 1024 * 1024;

/** The colour of a highlight rule without one. */
export const DEFAULT_HIGHLIGHT = '#FF6700';

export interface TriggerMatch {
  rule: Trigger;
  line: string;
  /** The rule's body with the match's groups filled in. */
  text: string;
}

export interface TriggerActions {
  bell(): void;
  send(match: TriggerMatch): void;
  notify(match: TriggerMatch): void;
  /** A rule was stopped because its pattern did not finish on a line. */
  stopped(rule: Trigger): void;
}

/** The part of the terminal a highlight needs. */
export type MarkTerminal = Pick<Terminal, 'registerMarker' | 'registerDecoration' | 'buffer' | 'cols'>;

/** One chunk of output on its way: `drawn` is called when the terminal has parsed it. */
export interface WatchedChunk {
  drawn(): void;
  /** Settles once the chunk's actions are done. */
  settled: Promise<void>;
  /** Settles when the chunk may be acknowledged: drawn, and matched too while the worker is behind. */
  released: Promise<void>;
}

export type MatcherFactory = (patterns: string[], bodies: string[], onStopped: (rule: number) => void) => LineMatcher;

const workerMatcher: MatcherFactory = (patterns, bodies, onStopped) => new WorkerMatcher(patterns, bodies, onStopped);

export class TriggerHook {
  private readonly decoder = new Utf8Stream();
  private readonly splitter = new LineSplitter();
  private readonly highlights: boolean;
  private last: Promise<void> = Promise.resolve();
  /** Characters handed to the matcher and not answered yet. */
  private backlog = 0;

  private constructor(
    private readonly rules: Trigger[],
    private readonly matcher: LineMatcher,
    private readonly term: MarkTerminal,
    private readonly actions: TriggerActions,
  ) {
    this.highlights = rules.some((r) => r.action === 'highlight');
  }

  /** A hook for the rules, or none when no rule applies; `broken` names rules that do not compile. */
  static create(
    rules: Trigger[] | undefined,
    host: string,
    term: MarkTerminal,
    actions: TriggerActions,
    makeMatcher: MatcherFactory = workerMatcher,
  ): { hook: TriggerHook | null; broken: string[] } {
    const chosen = selectRules(rules ?? [], host);
    if (chosen.rules.length === 0) return { hook: null, broken: chosen.broken };
    const { rules: usable } = chosen;
    const matcher = makeMatcher(
      usable.map((r) => r.pattern),
      usable.map((r) => r.body),
      (i) => actions.stopped(usable[i]),
    );
    return { hook: new TriggerHook(usable, matcher, term, actions), broken: chosen.broken };
  }

  push(bytes: Uint8Array): WatchedChunk {
    const lines = this.splitter.push(this.decoder.decode(bytes));
    let drawn!: () => void;
    const parsed = new Promise<void>((resolve) => (drawn = resolve));
    // The cursor's row once the chunk is parsed: the chunk's lines lie just above it.
    let anchor: IMarker | undefined;
    const onDrawn = () => {
      if (this.highlights && lines !== null) anchor = this.term.registerMarker(0);
      drawn();
    };
    const waiting = lines?.length ?? 0;
    this.backlog += waiting;
    const matched = (lines !== null ? this.matcher.match(lines) : Promise.resolve([])).then((found) => {
      this.backlog -= waiting;
      return found;
    });
    const behind = this.backlog > MAX_BACKLOG;
    const previous = this.last;
    const settled = Promise.all([matched, parsed, previous]).then(([matches]) => {
      try {
        for (const m of matches) this.act(m, anchor);
      } finally {
        anchor?.dispose();
      }
    });
    this.last = settled;
    return { drawn: onDrawn, settled, released: behind ? settled : parsed };
  }

  dispose(): void {
    this.matcher.dispose();
  }

  private act(m: EngineMatch, anchor: IMarker | undefined): void {
    const match = { rule: this.rules[m.rule], line: m.line, text: m.text };
    switch (match.rule.action) {
      case 'bell':
        this.actions.bell();
        break;
      case 'send':
        this.actions.send(match);
        break;
      case 'highlight':
        if (anchor) markLine(this.term, anchor, m.linesAfter + 1, match.rule.body || DEFAULT_HIGHLIGHT);
        break;
      default:
        this.actions.notify(match);
    }
  }
}

/**
 * Colours the line `linesUp` lines above the anchor's (lines as the output wrote them, each one or
 * more wrapped rows). Any failure of the terminal's marker or decoration calls is ignored.
 */
export function markLine(term: MarkTerminal, anchor: IMarker, linesUp: number, colour: string): void {
  try {
    if (anchor.isDisposed || anchor.line < 0) return;
    const buffer = term.buffer.active;
    const wrapped = (row: number) => buffer.getLine(row)?.isWrapped ?? false;
    const lineStart = (row: number) => {
      while (row > 0 && wrapped(row)) row--;
      return row;
    };
    let row = lineStart(anchor.line);
    for (let i = 0; i < linesUp; i++) {
      if (row === 0) return; // scrolled out of the buffer
      row = lineStart(row - 1);
    }
    let height = 1;
    while (wrapped(row + height)) height++;
    const marker = term.registerMarker(row - (buffer.baseY + buffer.cursorY));
    if (marker) term.registerDecoration({ marker, backgroundColor: colour, width: term.cols, height, layer: 'bottom' });
  } catch {
    /* decorations are best effort */
  }
}
