import { describe, expect, it } from 'vitest';
import { frameReducer, initialFrame, splitIsUp, tiledKeys, type FrameAction, type FrameState } from './reducer';
import type { TabRecord } from './types';

const tab = (key: string): TabRecord => ({
  key, label: key, accent: null, flag: null, admin: false, protocol: 'ssh', scope: { kind: 'global' },
  spec: { host: key, port: 22, username: 'root', cols: 80, rows: 24 }, look: null, gen: 0,
});

const run = (...actions: FrameAction[]) => actions.reduce(frameReducer, initialFrame);
const withTabs = (...keys: string[]) => run(...keys.map((k) => ({ type: 'open', tab: tab(k) }) as const));
const then = (state: FrameState, ...actions: FrameAction[]) => actions.reduce(frameReducer, state);

describe('tabs', () => {
  it('makes a new tab active and picks the right neighbour when the active middle tab closes', () => {
    const three = withTabs('t1', 't2', 't3');
    expect(three.active).toBe('t3');
    const closed = then(three, { type: 'activate', key: 't2' }, { type: 'close', key: 't2' });
    expect(closed.tabs.map((t) => t.key)).toEqual(['t1', 't3']);
    expect(closed.active).toBe('t3');
  });

  it('closes several tabs in a row without ever activating a closed one', () => {
    const state = then(withTabs('t1', 't2', 't3'), { type: 'activate', key: 't2' }, { type: 'close', key: 't2' }, { type: 'close', key: 't3' });
    expect(state.active).toBe('t1');
  });

  it('remounts by raising the generation', () => {
    expect(then(withTabs('t1'), { type: 'remount', key: 't1' }, { type: 'remount', key: 't1' }).tabs[0].gen).toBe(2);
  });
});

describe('split coherence', () => {
  it('adds the active tab to a split, also a tab opened while it is up', () => {
    const split = then(withTabs('t1', 't2', 't3'), { type: 'splitOnly', keys: ['t1', 't2'] });
    expect(split.split.list).toEqual(['t1', 't2', 't3']);
    const joined = then(split, { type: 'open', tab: tab('t4') });
    expect(tiledKeys(joined)).toEqual(['t1', 't2', 't3', 't4']);
  });

  it('turns broadcast off when the split ends, by removal or by closing tabs', () => {
    const on = then(withTabs('t1', 't2'), { type: 'splitAll' }, { type: 'toggleBroadcast' });
    expect(on.split.broadcast).toBe(true);
    const removed = then(on, { type: 'removeFromSplit', key: 't1' });
    expect(removed.split).toMatchObject({ list: [], broadcast: false });
    const closed = then(on, { type: 'close', key: 't2' });
    expect(closed.split).toMatchObject({ list: ['t1'], broadcast: false });
    expect(splitIsUp(closed)).toBe(false);
    expect(then(on, { type: 'exitSplit' }).split.broadcast).toBe(false);
  });

  it('resets the tracks only when the grid changes shape', () => {
    const dragged = then(withTabs('t1', 't2'), { type: 'splitAll' }, { type: 'tracks', axis: 'cols', tracks: [1.5, 0.5] });
    // Two tiles are two columns both as a grid and side by side.
    expect(then(dragged, { type: 'layout', layout: 'cols' }).split.colTracks).toEqual([1.5, 0.5]);
    expect(then(dragged, { type: 'layout', layout: 'rows' }).split.colTracks).toEqual([]);
    expect(then(dragged, { type: 'open', tab: tab('t3') }).split.colTracks).toEqual([]);
  });
});
