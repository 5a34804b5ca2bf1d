// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { InventoryMock } from './inventory';
import { LOOK_DEFAULTS, SettingsMock } from './settings';

let settings: SettingsMock;
beforeEach(() => {
  localStorage.clear();
  settings = new SettingsMock();
});

const host3 = { kind: 'host', id: 3 } as const;
const global = { kind: 'global' } as const;

describe('SettingsMock', () => {
  it('offers the same six-entry schema object every time', async () => {
    const schema = await settings.schema();
    expect(await settings.schema()).toBe(schema);
    expect(schema.settings.map((s) => s.key)).toEqual([
      'font_size', 'cursor_style', 'cursor_blink', 'scrollback_lines', 'term_type', 'keepalive_secs',
    ]);
    expect(schema.settings.every((s) => s.planned === false)).toBe(true);
    expect(JSON.stringify(schema.defaults)).toBe(
      '{"font_size":12,"cursor_style":"block","cursor_blink":true,"scrollback_lines":10000,"term_type":"xterm-256color","keepalive_secs":30}',
    );
  });

  it('resolves the global layer under a host layer', async () => {
    await settings.write(global, 'font_size', 14);
    let view = await settings.read(host3);
    expect([view.resolved.font_size, view.origins.font_size, view.own]).toEqual([14, 'global', []]);
    await settings.write(host3, 'font_size', 16);
    view = await settings.read(host3);
    expect([view.resolved.font_size, view.origins.font_size, view.own]).toEqual([16, 'host', ['font_size']]);
    expect(localStorage.getItem(settings.KEY)).toBe('{"global":{"font_size":14},"host:3":{"font_size":16}}');
    expect(await settings.resetAll(host3)).toBe(1);
    expect((await settings.read(host3)).resolved.font_size).toBe(14);
    expect(await settings.resetAll(host3)).toBe(0);
  });

  it('does not inherit from a parent group, and keeps keys outside the schema', async () => {
    await settings.write({ kind: 'group', id: 1 }, 'cursor_style', 'bar');
    await settings.write({ kind: 'group', id: 7 }, 'tab_color', '#123456');
    const view = await settings.read({ kind: 'group', id: 7 });
    expect(view.resolved.cursor_style).toBe('block');
    expect([view.resolved.tab_color, view.origins.tab_color]).toEqual(['#123456', 'group']);
    await settings.write({ kind: 'group', id: 7 }, 'tab_color', null);
    expect((await settings.read({ kind: 'group', id: 7 })).own).toEqual([]);
  });

  it('keeps a group’s own accent and banner with the group, which the tree shows down its sub-groups', async () => {
    const inventory = new InventoryMock();
    const child = await inventory.addGroup(1, 'Databases');
    const production = { kind: 'group', id: 1 } as const;
    expect(await settings.read(production)).toMatchObject({ own: ['status_flag', 'tab_color'], resolved: { tab_color: '#C4271E' } });
    expect((await settings.read({ kind: 'group', id: child })).own).toEqual([]);
    await settings.write(production, 'tab_color', '#2D6CB5');
    const shown = async () => (await inventory.load()).groups.map((g) => [g.name, g.tab_color, g.status_flag]);
    expect(await shown()).toEqual([
      ['Production', '#2D6CB5', 'PRODUCTION'], ['Staging', '#B37400', null], ['Databases', '#2D6CB5', 'PRODUCTION'],
    ]);
    await settings.write({ kind: 'group', id: child }, 'status_flag', 'DB');
    expect((await shown())[2]).toEqual(['Databases', '#2D6CB5', 'DB']);
    expect(await settings.resetAll(production)).toBe(2);
    expect(await shown()).toEqual([['Production', null, null], ['Staging', '#B37400', null], ['Databases', null, 'DB']]);
    expect(localStorage.getItem(settings.KEY)).toBe('{}');
  });

  it('gives a shell scope the global layer alone', async () => {
    await settings.write({ kind: 'shell', id: 'bash' }, 'font_size', 20);
    expect(localStorage.getItem(settings.KEY)).toBe('{"shell:bash":{"font_size":20}}');
    expect((await settings.read({ kind: 'shell', id: 'bash' })).resolved.font_size).toBe(12);
    expect((await settings.appearance({ kind: 'shell', id: 'bash' })).fontSize).toBe(20);
  });

  it.each([
    ['nothing stored', {}, {}],
    ['a null theme', { global: { theme: null } }, {}],
    ['a null tab colour', { global: { tab_color: null } }, {}],
    ['host over global', { global: { font_size: 14, tab_color: '#111' }, 'host:3': { font_size: 9 } }, { fontSize: 9, tabColor: '#111' }],
    ['settings words', { 'host:3': { ctrl_alt_is_altgr: true, implicit_cr_in_lf: true, reconnect_attempts: 0 } }, { ctrlAltIsAltgr: true, implicitCrInLf: true, reconnectAttempts: 0 }],
  ])('builds the look from %s', async (_, layers, changed) => {
    localStorage.setItem(settings.KEY, JSON.stringify(layers));
    const look = await settings.appearance(host3);
    expect(look).toEqual({ ...LOOK_DEFAULTS, ...changed });
    expect(Object.keys(look)).toHaveLength(50);
  });
});
