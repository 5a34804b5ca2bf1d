// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { SnippetsMock } from './snippets';

let snippets: SnippetsMock;
beforeEach(() => {
  localStorage.clear();
  snippets = new SnippetsMock();
});

const draft = (name: string) => ({ name, body: `echo ${name}`, description: '' });
const names = async () => (await snippets.list()).map((s) => `${s.name}@${s.position}`);

describe('SnippetsMock snippets', () => {
  it('starts over from unreadable storage', async () => {
    localStorage.setItem(snippets.KEY, '{broken');
    expect(await snippets.list()).toEqual([]);
    expect(await snippets.add(draft('a'))).toBe(1);
    expect(localStorage.getItem(snippets.KEY)).toBe('[{"id":1,"position":0,"name":"a","body":"echo a","description":""}]');
  });

  it('moves within the list only, renumbering after a move', async () => {
    for (const n of ['a', 'b', 'c']) await snippets.add(draft(n));
    const before = localStorage.getItem(snippets.KEY);
    await snippets.move(1, -1);
    await snippets.move(3, 1);
    await snippets.move(42, 1);
    expect(localStorage.getItem(snippets.KEY)).toBe(before);
    await snippets.remove(1);
    expect(await snippets.add(draft('d'))).toBe(4);
    expect(await names()).toEqual(['b@1', 'c@2', 'd@2']);
    await snippets.move(2, 1);
    expect(await names()).toEqual(['c@0', 'b@1', 'd@2']);
  });

  it('updates a stored snippet only', async () => {
    await snippets.add(draft('a'));
    await snippets.update(1, draft('z'));
    expect((await snippets.list())[0]).toEqual({ id: 1, position: 0, ...draft('z') });
    await expect(snippets.update(5, draft('x'))).rejects.toThrow('no snippet with id 5');
  });
});

describe('SnippetsMock placeholders', () => {
  it.each([
    ['{bench} ${HOME} {site} {bench}', ['bench', 'site']],
    ['{a}{b}', ['a']],
    ['{a} {b}', ['a', 'b']],
    ['{site name}', []],
    ['$ {ok}', ['ok']],
    ['line\n{next}', ['next']],
  ])('finds the names in %j', async (body, found) => {
    expect(await snippets.placeholders(body)).toEqual(found);
  });

  it('fills only the names it is given', async () => {
    expect(await snippets.fill('cd {bench} && bench --site {site} ${HOME}', { bench: '/b', HOME: 'no' })).toBe(
      'cd /b && bench --site {site} ${HOME}',
    );
  });
});

describe('SnippetsMock variables', () => {
  it('normalises names and refuses ones that are not names', async () => {
    expect(await snippets.setVariable(' {site_name} ', 'a.example')).toBe('site_name');
    await expect(snippets.setVariable(' site name ', 'x')).rejects.toThrow('`site name` cannot be a variable name');
    await expect(snippets.setVariable(' { } ', 'x')).rejects.toThrow('`` cannot be a variable name');
    expect(await snippets.variables()).toEqual([{ name: 'site_name', value: 'a.example' }]);
  });

  it('renames, refusing a name that is taken', async () => {
    await snippets.setVariable('b', '2');
    await snippets.setVariable('a', '1');
    await expect(snippets.renameVariable('a', '{b}')).rejects.toThrow('`b` already exists');
    expect(await snippets.renameVariable('a', 'a')).toBe('a');
    expect(await snippets.renameVariable('missing', 'c')).toBe('c');
    expect(await snippets.renameVariable('a', 'c')).toBe('c');
    expect(await snippets.variables()).toEqual([{ name: 'b', value: '2' }, { name: 'c', value: '1' }]);
    expect(await snippets.applyVariables('{b}{c} {c}')).toBe('2{c} 1');
  });

  it('deletes once', async () => {
    await snippets.setVariable('site_name', 'x');
    expect(await snippets.deleteVariable('{site_name}')).toBe(true);
    expect(await snippets.deleteVariable('{site_name}')).toBe(false);
  });
});
