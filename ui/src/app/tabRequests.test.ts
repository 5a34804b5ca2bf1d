import { describe, expect, it } from 'vitest';
import type { Look } from '../clients/types';
import { initialFrame, type FrameState } from '../frame/reducer';
import type { TabRecord } from '../frame/types';
import { bellFlashes, broadcastIds, filesOrGate, forwardingTarget, nextTabKey, tabForQuickConnect, tabForRequest } from './tabRequests';

const tab = (key: string, more: Partial<TabRecord> = {}): TabRecord => ({
  key,
  label: `tab ${key}`,
  accent: null,
  flag: null,
  admin: false,
  protocol: 'ssh',
  scope: { kind: 'host', id: 4 },
  spec: { hostId: 4, host: 'h', port: 22, username: 'u', cols: 80, rows: 24 },
  look: null,
  gen: 0,
  ...more,
});

describe('new tabs', () => {
  it('gives keys that are never reused', () => {
    const a = nextTabKey();
    const b = nextTabKey();
    expect(a).toMatch(/^t\d+$/);
    expect(b).not.toBe(a);
  });

  it('opens a saved host by its id in its scope, and a local shell by its protocol in the shell scope', () => {
    expect(tabForRequest({ hostId: 7, label: 'db', hostname: '10.0.0.7', port: 2222, username: 'root', protocol: 'ssh', accent: '#f00' })).toEqual({
      label: 'db',
      accent: '#f00',
      flag: null,
      admin: false,
      protocol: 'ssh',
      scope: { kind: 'host', id: 7 },
      spec: { hostId: 7, host: '10.0.0.7', port: 2222, username: 'root', cols: 80, rows: 24 },
    });
    const shell = tabForRequest({ hostId: 0, label: 'Bash', hostname: 'bash', port: 0, username: '', protocol: 'local', admin: true });
    expect(shell.scope).toEqual({ kind: 'shell', id: 'bash' });
    expect(shell.spec).toEqual({ protocol: 'local', host: 'bash', port: 0, username: '', cols: 80, rows: 24 });
    expect(shell.admin).toBe(true);
  });

  it('quick-connects over SSH in the global scope, and not for blank text', () => {
    expect(tabForQuickConnect('  ')).toBeNull();
    expect(tabForQuickConnect('ann@box:2200')).toMatchObject({
      label: 'box',
      protocol: 'ssh',
      scope: { kind: 'global' },
      spec: { host: 'box', port: 2200, username: 'ann', cols: 80, rows: 24 },
    });
  });
});

describe('the sidebar items', () => {
  it.each<[string, TabRecord | null, string | undefined, 'open' | 'connecting' | undefined, object]>([
    ['an open SSH session', tab('t1'), 's1', 'open', { files: 't1' }],
    ['no tab', null, undefined, undefined, { gate: { label: null, state: null, ssh: false } }],
    ['a telnet tab', tab('t1', { protocol: 'telnet' }), 's1', 'open', { gate: { label: 'tab t1', state: 'open', ssh: false } }],
    ['an SSH session still connecting', tab('t1'), 's1', 'connecting', { gate: { label: 'tab t1', state: 'connecting', ssh: true } }],
    ['an SSH tab without a session id', tab('t1'), undefined, 'open', { gate: { label: 'tab t1', state: 'open', ssh: true } }],
  ])('files for %s', (_, t, id, state, expected) => {
    expect(filesOrGate(t, id, state)).toEqual(expected);
  });

  it("opens tunnels in the active tab's scope, or the global defaults", () => {
    expect(forwardingTarget(tab('t1'))).toEqual({ scope: { kind: 'host', id: 4 }, label: 'tab t1 · tunnels' });
    expect(forwardingTarget(tab('t1', { scope: { kind: 'global' } }))).toEqual({ scope: { kind: 'global' }, label: 'Global defaults · tunnels' });
    expect(forwardingTarget(null)).toEqual({ scope: { kind: 'global' }, label: 'Global defaults · tunnels' });
  });
});

describe('bells and broadcast', () => {
  it.each<[string, string, boolean, Partial<Look> | null, boolean]>([
    ['the active tab in view', 't1', false, null, false],
    ['the active tab while the page is hidden', 't1', true, null, true],
    ['a background tab', 't2', false, null, true],
    ['a background tab whose look says no', 't2', false, { bellTaskbarFlash: false }, false],
  ])('%s', (_, key, hidden, look, flashes) => {
    expect(bellFlashes(key, tab(key, { look: look as Look | null }), 't1', hidden)).toBe(flashes);
  });

  it('types into every tiled session that has an id while the split broadcasts', () => {
    const frame: FrameState = {
      ...initialFrame,
      tabs: [tab('t1'), tab('t2'), tab('t3')],
      active: 't1',
      split: { ...initialFrame.split, list: ['t1', 't2', 't3'], broadcast: true },
    };
    const ids: Record<string, string> = { t1: 's1', t3: 's3' };
    expect(broadcastIds(frame, (k) => ids[k])).toEqual(['s1', 's3']);
    expect(broadcastIds({ ...frame, split: { ...frame.split, broadcast: false } }, (k) => ids[k])).toBeUndefined();
  });
});
