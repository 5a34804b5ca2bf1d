// @vitest-environment jsdom
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { settingsClient } from '../backend';
import type { Scope, SettingSpec, SettingsApi, SettingsSchema, SettingsView, SettingValue } from '../clients/types';
import { byLabel, click, q, qa, render, settle, texts, type } from '../test-render';
import { SettingsDialog } from './SettingsDialog';
import { ScopeWriter } from './writer';

const spec = (key: string, category: string, kind: SettingSpec['kind'], extra: Partial<SettingSpec> = {}): SettingSpec => ({
  key, category, label: key.replace(/_/g, ' '), help: '', kind, choices: [], planned: false, ...extra,
});

const SCHEMA: SettingsSchema = {
  settings: [
    spec('font_size', 'Window/Appearance', 'f32', { help: 'In points.' }),
    spec('cursor_style', 'Window/Appearance', 'text', { choices: ['block', 'underline', 'bar'] }),
    spec('term_type', 'Terminal', 'text'),
    spec('window_title', 'Window/Behaviour', 'optional_text', { planned: true }),
    spec('keepalive_secs', 'Connection', 'u64'),
    spec('compression', 'Connection/SSH', 'bool'),
  ],
  defaults: { font_size: 12, cursor_style: 'block', term_type: 'xterm-256color', window_title: null, keepalive_secs: 30, compression: false },
};

const HOST: Scope = { kind: 'host', id: 7 };
const layers = () => JSON.parse(localStorage.getItem('vrlq.settings.v1') ?? '{}');

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
  vi.spyOn(settingsClient, 'schema').mockResolvedValue(SCHEMA);
});

const open = async (scope: Scope = HOST, onClose = vi.fn()) => {
  await render(<SettingsDialog scope={scope} scopeLabel="Host: erp-db-01" onClose={onClose} />);
  await settle();
  return onClose;
};
const rowOf = (key: string) => q(`.setrow[data-key="${key}"]`);
const footer = () => q('.setcount').textContent;

describe('SettingsDialog', () => {
  it('draws every setting by category from the schema, each with its origin', async () => {
    localStorage.setItem('vrlq.settings.v1', JSON.stringify({ global: { term_type: 'vt100' } }));
    await open();
    expect(document.activeElement).toBe(byLabel('Search settings'));
    expect(texts('.setcats > button')).toEqual(['All settings', 'Window', 'Terminal', 'Connection']);
    expect(texts('.setlist h3')).toEqual(['Window/Appearance', 'Terminal', 'Window/Behaviour', 'Connection', 'Connection/SSH']);
    expect(rowOf('term_type').querySelector('.origin')!.textContent).toBe('global');
    expect(rowOf('font_size').querySelector('.origin')!.textContent).toBe('default');
    expect(rowOf('font_size').querySelector('.sethelp')!.textContent).toBe('In points.');
    expect(rowOf('window_title').querySelector('.origin.planned')!.getAttribute('title')).toBe('Stored and inherited, but nothing acts on it yet');
    expect(q<HTMLInputElement>('[aria-label="window title"]').placeholder).toBe('not set');
    expect(footer()).toBe('Nothing overridden here — every value is inherited.');
    const reset = byLabel<HTMLButtonElement>('Reset term type');
    expect([reset.disabled, reset.title]).toEqual([true, 'Already inherited — nothing to reset']);

    await click(qa('.setcats > button').find((b) => b.textContent === 'Connection')!);
    expect(texts('.setlist h3')).toEqual(['Connection', 'Connection/SSH']);
    expect(q('.setcats .on').textContent).toBe('Connection');
  });

  it('counts what the own layer overrides and resets it all after confirming', async () => {
    await open();
    await click(byLabel('compression'));
    await settle();
    expect(layers()).toEqual({ 'host:7': { compression: true } });
    expect(footer()).toBe('1 setting overridden here.Reset all to inherited');
    expect(rowOf('compression').classList.contains('own')).toBe(true);
    expect(rowOf('compression').querySelector('.origin')!.textContent).toBe('host');
    expect(byLabel('Reset compression').title).toBe('Reset to off');

    await click(qa('.linkbtn').find((b) => b.textContent === 'Reset all to inherited')!);
    const confirm = q('[aria-label="Reset every setting here?"]');
    expect(confirm.querySelector('p')!.innerHTML).toBe(
      'All 1 override on <b>Host: erp-db-01</b> will be cleared, and those settings will inherit again. Layers above and below are not touched.',
    );
    expect(texts('[aria-label="Reset every setting here?"] .acts button')).toEqual(['Cancel', 'Reset 1']);
    await type(byLabel('keepalive secs'), '0');
    await settle();
    expect(layers()['host:7']).toEqual({ compression: true, keepalive_secs: 0 });
    await click(confirm.querySelector('.danger'));
    await settle();
    expect(layers()).toEqual({});
    expect(footer()).toBe('Nothing overridden here — every value is inherited.');
  });

  it('searches label, category, key and help whatever the case', async () => {
    await open();
    await type(byLabel('Search settings'), 'CONNECTION');
    expect(q('.setmatches').textContent).toBe('2 settings matching “CONNECTION”');
    expect(q('.setcats .on')).toBeNull();
    await type(byLabel('Search settings'), 'points');
    expect(q('.setmatches').textContent).toBe('1 setting matching “points”');
    await type(byLabel('Search settings'), 'zzz');
    expect(q('.setempty').textContent).toBe('Nothing matches “zzz”.');
  });

  it.each<[string, string, SettingValue | undefined]>([
    ['keepalive secs', '', undefined],
    ['keepalive secs', '0', 0],
    ['font size', '13.5', 13.5],
    ['window title', '', null],
    ['term type', '', ''],
    ['cursor style', 'bar', 'bar'],
  ])('%s ← "%s" writes %o', async (label, text, sent) => {
    const write = vi.spyOn(settingsClient, 'write');
    await open();
    if (text === '') {
      // Clearing a field needs something in it first.
      await type(byLabel(label), '5');
      await settle();
      write.mockClear();
    }
    await type(byLabel(label), text);
    await settle();
    if (sent === undefined) expect(write).not.toHaveBeenCalled();
    else expect(write).toHaveBeenCalledWith(HOST, label.replace(/ /g, '_'), sent);
  });

  it('edits a setting written one entry per line in a field of several lines, and stores the line breaks', async () => {
    vi.spyOn(settingsClient, 'schema').mockResolvedValue({
      settings: [
        spec('local_forwards', 'Connection/SSH/Tunnels', 'optional_text', { help: 'One per line, `localport:host:hostport`.' }),
        spec('jump_hosts', 'Connection', 'optional_text', { help: 'As `user@host:port` separated by commas or newlines.' }),
        spec('proxy_exclude', 'Connection/Proxy', 'optional_text', { help: 'Comma-separated.' }),
      ],
      defaults: { local_forwards: null, jump_hosts: null, proxy_exclude: null },
    });
    await open();
    expect(['local forwards', 'jump hosts', 'proxy exclude'].map((l) => byLabel(l).tagName)).toEqual(['TEXTAREA', 'TEXTAREA', 'INPUT']);
    await type(byLabel('local forwards'), '8080:db:80\n8443:db:443');
    await settle();
    expect(layers()['host:7']).toEqual({ local_forwards: '8080:db:80\n8443:db:443' });
  });

  it('shows a refused write and the stored value again', async () => {
    vi.spyOn(settingsClient, 'write').mockRejectedValueOnce('`keepalive_secs` does not accept that value: too large');
    await open();
    await type(byLabel('keepalive secs'), '99999999999999999999');
    await settle();
    expect(q('.setwarn').textContent).toBe('`keepalive_secs` does not accept that value: too large');
    expect(q<HTMLInputElement>('[aria-label="keepalive secs"]').value).toBe('30');
    await type(byLabel('keepalive secs'), '60');
    await settle();
    expect(q('.setwarn')).toBeNull();
  });

  it.each([
    ['Escape', () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))],
    ['the backdrop', () => q('.scrim').dispatchEvent(new MouseEvent('mousedown', { bubbles: true }))],
    ['the close button', () => byLabel('Close settings').click()],
  ])('closes on %s', async (_, how) => {
    const onClose = await open();
    act(how);
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});

/** A settings store whose every answer waits until the test lets it through. */
function slowStore() {
  const stored: Record<string, SettingValue> = {};
  const waiting: (() => void)[] = [];
  const later = <T,>(answer: () => T) => new Promise<T>((resolve) => waiting.push(() => resolve(answer())));
  const api = {
    write: vi.fn((_: Scope, key: string, value: SettingValue) => later(() => void (stored[key] = value))),
    read: vi.fn(() => later((): SettingsView => ({ resolved: { ...stored }, origins: {}, own: Object.keys(stored) }))),
  } as unknown as SettingsApi & { write: ReturnType<typeof vi.fn>; read: ReturnType<typeof vi.fn> };
  /** Answers the oldest waiting call. */
  const next = async () => {
    await act(async () => waiting.shift()?.());
  };
  return { api, stored, next, waiting };
}

describe('ScopeWriter', () => {
  it('sends one write at a time, the latest value of each key, then reads once', async () => {
    const s = slowStore();
    const views: SettingsView[] = [];
    const w = new ScopeWriter(s.api, HOST, (v) => views.push(v), () => {});
    for (const text of ['h', 'he', 'hel', 'hell', 'hello']) w.write('term_type', text);
    w.write('font_size', 14);
    expect(s.api.write).toHaveBeenCalledTimes(1);
    while (s.waiting.length) await s.next();
    expect(s.api.write.mock.calls.map((c) => c[2])).toEqual(['h', 'hello', 14]);
    expect(s.api.read).toHaveBeenCalledTimes(1);
    expect(views.map((v) => v.resolved)).toEqual([{ term_type: 'hello', font_size: 14 }]);
  });

  it('drops a read that a later change overtook', async () => {
    const s = slowStore();
    const views: SettingsView[] = [];
    const w = new ScopeWriter(s.api, HOST, (v) => views.push(v), () => {});
    w.write('term_type', 'a');
    await s.next(); // the write lands; its read is on its way
    expect(s.api.read).toHaveBeenCalledTimes(1);
    w.write('term_type', 'ab');
    while (s.waiting.length) await s.next();
    // The first read answered with "a" after "ab" was typed: only the second read's view is shown.
    expect(views.map((v) => v.resolved.term_type)).toEqual(['ab']);
  });

  it('keeps every character typed quickly into a text field', async () => {
    const s = slowStore();
    Object.assign(s.stored, SCHEMA.defaults);
    vi.spyOn(settingsClient, 'read').mockImplementation(s.api.read);
    vi.spyOn(settingsClient, 'write').mockImplementation(s.api.write);
    await render(<SettingsDialog scope={HOST} scopeLabel="Host: erp-db-01" onClose={() => {}} />);
    await s.next();
    const field = () => q<HTMLInputElement>('[aria-label="term type"]');
    await type(field(), '');
    while (s.waiting.length) await s.next();
    for (const ch of 'screen-256color') {
      await type(field(), field().value + ch);
      await s.next(); // answers arrive between keystrokes, in the worst order for a naive field
    }
    while (s.waiting.length) await s.next();
    expect(s.stored.term_type).toBe('screen-256color');
    expect(field().value).toBe('screen-256color');
  });

});
