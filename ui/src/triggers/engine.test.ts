import { describe, expect, it } from 'vitest';
import type { Trigger } from '../clients/types';
import { expandTriggerBody, stripAnsi, TriggerEngine } from './engine';

let nextId = 1;
const rule = (over: Partial<Trigger>): Trigger => ({
  id: nextId++,
  name: 'r',
  pattern: 'x',
  action: 'notify',
  body: '',
  enabled: true,
  scope: '',
  position: 0,
  ...over,
});

/** Pushes the chunks and lists "rule name: line → text" for every match. */
function run(rules: Trigger[], chunks: string[], host = 'web.example'): string[] {
  const engine = new TriggerEngine(rules, host);
  return chunks.flatMap((c) => engine.push(c).map((m) => `${engine.rules[m.rule].name}: ${m.line} → ${m.text}`));
}

describe('cleaning and splitting', () => {
  const word = [rule({ name: 'w', pattern: 'abcd|done|word' })];
  it.each([
    ['a carriage return inside a line is dropped', ['ab\rcd\n'], ['w: abcd → ']],
    ['SGR colours around a word', ['\x1b[31mdone\x1b[0m\n'], ['w: done → ']],
    ['two line feeds give no empty line to match', ['\n\n'], []],
    ['a line completed by a later chunk', ['do', 'ne\n'], ['w: done → ']],
    ['a last line without its line feed is never matched', ['done'], []],
    ['an OSC title ended by BEL, and one by ESC \\', ['\x1b]0;t\x07do\x1b]2;u\x1b\\ne\n'], ['w: done → ']],
    ['a two-character escape', ['\x1bMdone\x1b_\n'], ['w: done → ']],
  ])('%s', (_, chunks, found) => expect(run(word, chunks)).toEqual(found));

  it('leaves an escape sequence split between chunks in the line', () => {
    const engine = new TriggerEngine([rule({ pattern: '\\[31m' })], 'h');
    expect(engine.push('\x1b[3')).toEqual([]);
    expect(engine.push('1mred\n').map((m) => m.line)).toEqual(['\x1b[31mred']);
  });

  it.each([
    ['an OSC without its terminator loses only ESC ]', '\x1b]0;title\n', ']0;title', '0;title'],
    ['CSI with private marker and intermediates', '\x1b[?25l\x1b[2 qok', '', 'ok'],
    ['ESC [ is not a two-character escape', '\x1b[', '', '\x1b['],
    ['nor is ESC =', '\x1b=', '', '\x1b='],
  ])('%s', (_, text, __, cleaned) => expect(stripAnsi(text).replace('\n', '')).toBe(cleaned));

  it('drops an overlong unterminated tail at once and matches only what follows', () => {
    const engine = new TriggerEngine([rule({ pattern: '^word$|a' })], 'h');
    expect(engine.push('a'.repeat(10_000))).toEqual([]);
    expect(engine.partial).toBe('');
    expect(engine.push('word\n').map((m) => m.line)).toEqual(['word']);
  });
});

describe('selection', () => {
  it('keeps enabled rules scoped to no host or exactly this one, and names the broken ones', () => {
    const rules = [
      rule({ name: 'all', pattern: 'x' }),
      rule({ name: 'off', pattern: 'x', enabled: false }),
      rule({ name: 'here', pattern: 'x', scope: 'web.example' }),
      rule({ name: 'caps', pattern: 'x', scope: 'WEB.example' }),
      rule({ name: 'label', pattern: 'x', scope: 'web' }),
      rule({ name: 'bad', pattern: '(x' }),
      rule({ name: 'bad elsewhere', pattern: '(x', scope: 'db' }),
    ];
    const engine = new TriggerEngine(rules, 'web.example');
    expect(engine.rules.map((r) => r.name)).toEqual(['all', 'here']);
    expect(engine.broken).toEqual(['bad']);
    expect(new TriggerEngine([rules[1], rules[5]], 'h').idle).toBe(true);
  });

  it('does nothing at all while idle', () => {
    const engine = new TriggerEngine([], 'h');
    expect(engine.push('x\n')).toEqual([]);
    expect(engine.partial).toBe('');
  });
});

describe('matching', () => {
  it('lets several rules match one line, in list order, each at most once', () => {
    const rules = [rule({ name: 'one', pattern: 'a' }), rule({ name: 'two', pattern: 'a+' })];
    expect(run(rules, ['aa a\nb\na\n'])).toEqual(['one: aa a → ', 'two: aa a → ', 'one: a → ', 'two: a → ']);
  });

  it('runs each rule from the beginning of each line, with no state kept between lines', () => {
    const rules = [rule({ pattern: '^y' })];
    expect(run(rules, ['y1\ny2\nxy\n'])).toEqual(['r: y1 → ', 'r: y2 → ']);
  });

  it('counts the line feeds after each matched line for placing marks', () => {
    const engine = new TriggerEngine([rule({ pattern: 'hit' })], 'h');
    expect(engine.push('hit\n\nmiss\nhit\ntail').map((m) => m.linesAfter)).toEqual([3, 0]);
  });
});

describe('reply expansion', () => {
  const m = /(\w+)=(\d+)?/.exec('key=') as RegExpExecArray;
  it.each([
    ['$1 $$ [$2]', 'key $ []'],
    ['$0 stays, $10 is group 1 and 0', '$0 stays, key0 is group 1 and 0'],
    ['$9 of a group that does not exist', ' of a group that does not exist'],
    ['trailing $', 'trailing $'],
    ['$$1', '$1'],
  ])('%s', (body, text) => expect(expandTriggerBody(body, m)).toBe(text));

  it('keeps control characters of the output out of a reply, but not those of the body', () => {
    const hostile = /name: (.*)/.exec('name: x\x03\x1b\t\x7f\u009b\x00y') as RegExpExecArray;
    expect(expandTriggerBody('hello $1\n', hostile)).toBe('hello xy\n');
  });
});
