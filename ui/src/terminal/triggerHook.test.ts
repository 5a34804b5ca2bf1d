import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Trigger } from '../clients/types';
import { installTriggerEngine, TriggerHook, type TriggerEngineLike } from './triggerHook';

const rule = (name: string, action: string, body = ''): Trigger => ({
  id: 1, name, pattern: name, action, body, enabled: true, scope: '', position: 1,
});

/** An engine that matches every complete line against each rule's name. */
function lineEngine(rules: Trigger[], seen: string[]): TriggerEngineLike {
  let pending = '';
  return {
    broken: ['bad'],
    idle: false,
    push(text) {
      seen.push(text);
      const lines = (pending + text).split('\n');
      pending = lines.pop()!;
      return lines.flatMap((line) => rules.filter((r) => line.includes(r.name)).map((r) => ({ rule: r, line, text: `${r.body}!` })));
    },
  };
}

const actions = () => ({ bell: vi.fn(), send: vi.fn(), highlight: vi.fn(), notify: vi.fn() });

afterEach(() => installTriggerEngine(null));

describe('the trigger hook', () => {
  it('costs nothing without rules or without an engine', () => {
    const make = vi.fn();
    installTriggerEngine(make);
    expect(TriggerHook.create([], 'h', actions())).toEqual({ hook: null, broken: [] });
    expect(make).not.toHaveBeenCalled();
    installTriggerEngine(null);
    expect(TriggerHook.create([rule('x', 'bell')], 'h', actions()).hook).toBeNull();
    installTriggerEngine(() => ({ broken: ['y'], idle: true, push: () => [] }));
    expect(TriggerHook.create([rule('y', 'bell')], 'h', actions())).toEqual({ hook: null, broken: ['y'] });
  });

  it('decodes output once, joining characters split across chunks, and acts on each match', () => {
    const seen: string[] = [];
    const rules = [rule('ring', 'bell'), rule('ask', 'send', 'yes'), rule('mark', 'highlight'), rule('paint', 'highlight', '#123456'), rule('tell', 'notify')];
    const make = vi.fn((r: Trigger[]) => lineEngine(r, seen));
    installTriggerEngine(make);
    const a = actions();
    const { hook, broken } = TriggerHook.create(rules, 'db1', a);
    expect(make).toHaveBeenCalledWith(rules, 'db1');
    expect(broken).toEqual(['bad']);
    const bytes = new TextEncoder().encode('ring é\nask\nmark paint\ntell €\n');
    for (let i = 0; i < bytes.length; i += 3) hook!.push(bytes.subarray(i, i + 3));
    expect(seen.join('')).toBe('ring é\nask\nmark paint\ntell €\n');
    expect(a.bell).toHaveBeenCalledTimes(1);
    expect(a.send).toHaveBeenCalledWith({ rule: rules[1], line: 'ask', text: 'yes!' });
    expect(a.highlight.mock.calls).toEqual([['#FF6700'], ['#123456']]);
    expect(a.notify).toHaveBeenCalledWith({ rule: rules[4], line: 'tell €', text: '!' });
  });
});
