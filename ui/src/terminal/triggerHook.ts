// The terminal's side of the trigger rules: output is decoded once, in streaming mode, for the
// engine, and each match becomes an action. The engine itself is plugged in with
// `installTriggerEngine`; with no rules, or no usable rule, nothing is decoded at all.
import type { Trigger } from '../clients/types';
import { Utf8Stream } from './utf8';

export interface TriggerMatch {
  rule: Trigger;
  line: string;
  /** The rule's body with the match's groups filled in. */
  text: string;
}

export interface TriggerEngineLike {
  /** Names of the rules whose pattern does not compile. */
  readonly broken: string[];
  /** True when no usable rule is left. */
  readonly idle: boolean;
  push(text: string): TriggerMatch[];
}

export type TriggerEngineFactory = (rules: Trigger[], host: string) => TriggerEngineLike;

let factory: TriggerEngineFactory | null = null;

/** Installs the engine that terminals build from their trigger rules. */
export function installTriggerEngine(make: TriggerEngineFactory | null): void {
  factory = make;
}

export interface TriggerActions {
  bell(): void;
  send(match: TriggerMatch): void;
  highlight(colour: string): void;
  notify(match: TriggerMatch): void;
}

export class TriggerHook {
  private readonly decoder = new Utf8Stream();

  private constructor(
    private readonly engine: TriggerEngineLike,
    private readonly actions: TriggerActions,
  ) {}

  /** A hook for the rules, or null when there is nothing to watch for. */
  static create(rules: Trigger[] | undefined, host: string, actions: TriggerActions): { hook: TriggerHook | null; broken: string[] } {
    if (!rules?.length || !factory) return { hook: null, broken: [] };
    const engine = factory(rules, host);
    return { hook: engine.idle ? null : new TriggerHook(engine, actions), broken: engine.broken };
  }

  push(bytes: Uint8Array): void {
    for (const match of this.engine.push(this.decoder.decode(bytes))) {
      switch (match.rule.action) {
        case 'bell':
          this.actions.bell();
          break;
        case 'send':
          this.actions.send(match);
          break;
        case 'highlight':
          this.actions.highlight(match.rule.body || '#FF6700');
          break;
        default:
          this.actions.notify(match);
      }
    }
  }
}
