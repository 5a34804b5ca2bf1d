import { describe, expect, it, vi } from 'vitest';
import type { Trigger } from '../clients/types';
import { matchLines, type EngineMatch } from '../triggers/engine';
import type { LineMatcher } from '../triggers/matcher';
import { TriggerHook, type MarkTerminal, type MatcherFactory, type TriggerActions } from './triggerHook';

const rule = (name: string, pattern: string, action = 'notify', over: Partial<Trigger> = {}): Trigger => ({
  id: 1, name, pattern, action, body: '', enabled: true, scope: '', position: 0, ...over,
});

/** A matcher whose answers the test releases one batch at a time. */
function heldMatcher() {
  const waiting: (() => void)[] = [];
  const factory: MatcherFactory = (patterns, bodies) => {
    const res = patterns.map((p) => new RegExp(p));
    return {
      match: (lines) => new Promise<EngineMatch[]>((resolve) => waiting.push(() => resolve(matchLines(res, bodies, lines.split('\n'))))),
      dispose: vi.fn(),
    } satisfies LineMatcher;
  };
  return { factory, release: () => waiting.shift()!(), waiting };
}

const noTerm = {} as MarkTerminal;
const enc = (s: string) => new TextEncoder().encode(s);
const tick = () => new Promise((r) => setTimeout(r, 0));

function actionsLog() {
  const log: string[] = [];
  const actions: TriggerActions = {
    bell: () => log.push('bell'),
    send: (m) => log.push(`send ${m.text}`),
    notify: (m) => log.push(`notify ${m.rule.name} ${m.line}`),
    stopped: (r) => log.push(`stopped ${r.name}`),
  };
  return { log, actions };
}

describe('trigger hook', () => {
  it('is not made without a usable rule, and still names the broken ones', () => {
    const { actions } = actionsLog();
    const m = heldMatcher();
    expect(TriggerHook.create([], 'h', noTerm, actions, m.factory)).toEqual({ hook: null, broken: [] });
    const made = TriggerHook.create([rule('bad', '(x'), rule('off', 'x', 'bell', { enabled: false })], 'h', noTerm, actions, m.factory);
    expect(made).toEqual({ hook: null, broken: ['bad'] });
  });

  it('acts once a chunk is both drawn and matched, chunk after chunk', async () => {
    const { log, actions } = actionsLog();
    const m = heldMatcher();
    const { hook } = TriggerHook.create(
      [rule('n', 'note'), rule('b', 'ring', 'bell'), rule('s', 'ask: (\\w+)', 'send', { body: '$1!' })],
      'h', noTerm, actions, m.factory,
    );
    const first = hook!.push(enc('note 1\nring\n'));
    const second = hook!.push(enc('ask: yes\n'));
    const third = hook!.push(enc('no line end')); // nothing to match: no batch at all
    expect(m.waiting).toHaveLength(2);

    m.release();
    m.release();
    second.drawn();
    third.drawn();
    await tick();
    expect(log).toEqual([]); // the first chunk is not drawn yet, and the later ones wait for it
    first.drawn();
    await Promise.all([first.settled, second.settled, third.settled]);
    expect(log).toEqual(['notify n note 1', 'bell', 'send yes!']);
  });

  it('lets chunks be acknowledged once drawn while the worker keeps up, and once matched when it is behind', async () => {
    const { actions } = actionsLog();
    const m = heldMatcher();
    const { hook } = TriggerHook.create([rule('n', 'never')], 'h', noTerm, actions, m.factory);
    const released: number[] = [];
    const line = 'x'.repeat(1024 * 1024) + '\n';
    const chunks = [0, 1, 2, 3, 4].map((i) => {
      const c = hook!.push(enc(line));
      void c.released.then(() => released.push(i));
      c.drawn();
      return c;
    });
    await tick();
    expect(released).toEqual([0, 1, 2, 3]); // the fifth puts more than 4 MiB in waiting
    for (const _ of chunks) m.release();
    await Promise.all(chunks.map((c) => c.released));
    expect(released).toEqual([0, 1, 2, 3, 4]);
  });

  it('decodes a character split between chunks once, in streaming mode', async () => {
    const { log, actions } = actionsLog();
    const m = heldMatcher();
    const { hook } = TriggerHook.create([rule('e', 'café')], 'h', noTerm, actions, m.factory);
    const bytes = enc('café\n');
    const a = hook!.push(bytes.slice(0, 4));
    const b = hook!.push(bytes.slice(4));
    a.drawn();
    b.drawn();
    m.release();
    await b.settled;
    expect(log).toEqual(['notify e café']);
  });
});
