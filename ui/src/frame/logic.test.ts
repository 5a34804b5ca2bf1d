import { describe, expect, it } from 'vitest';
import {
  addressOf, closesOnExit, dividerOffsets, dragTracks, gridShape, nextActiveTab, parseQuickConnect,
  reconnectDelayMs, reconnects, sessionCount, tracksFor, type SplitLayout,
} from './logic';

describe('quick connect', () => {
  it.each([
    ['admin@db1:2222', { user: 'admin', host: 'db1', port: 2222 }],
    ['db1', { user: 'root', host: 'db1', port: 22 }],
    ['  db1  ', { user: 'root', host: 'db1', port: 22 }],
    ['db1:', { user: 'root', host: 'db1', port: 22 }],
    ['db1:abc', { user: 'root', host: 'db1', port: 22 }],
    ['db1:0', { user: 'root', host: 'db1', port: 22 }],
    ['@db1', { user: '', host: 'db1', port: 22 }],
    ['a@b@c', { user: 'a', host: 'b', port: 22 }],
    // An IPv6 address is cut at its first colon.
    ['fe80::1', { user: 'root', host: 'fe80', port: 22 }],
    // Ports the back end refuses reach it unchanged.
    ['db1:-5', { user: 'root', host: 'db1', port: -5 }],
    ['db1:1.5', { user: 'root', host: 'db1', port: 1.5 }],
    ['db1:70000', { user: 'root', host: 'db1', port: 70000 }],
  ])('%s', (text, target) => {
    expect(parseQuickConnect(text)).toEqual(target);
  });

  it('does nothing for blank text', () => {
    expect(parseQuickConnect('   ')).toBeNull();
  });
});

describe('the tab that becomes active when one closes', () => {
  const keys = ['t1', 't2', 't3'];
  it.each([
    ['the middle active tab: its right neighbour', 't2', 't2', 't3'],
    ['the rightmost active tab: its left neighbour', 't3', 't3', 't2'],
    ['a tab that is not active: no change', 't1', 't3', 't3'],
    ['with nothing active: still nothing', 't1', null, null],
  ])('%s', (_, closing, active, next) => {
    expect(nextActiveTab(keys, closing, active)).toBe(next);
  });

  it('leaves nothing active when the only tab closes', () => {
    expect(nextActiveTab(['t7'], 't7', 't7')).toBeNull();
  });
});

describe('reconnection', () => {
  it('waits 2, 4, 8, 16 s and then 30 s for every later attempt', () => {
    expect([1, 2, 3, 4, 5, 6, 20].map(reconnectDelayMs)).toEqual([2000, 4000, 8000, 16000, 30000, 30000, 30000]);
  });

  it.each([
    ['off by default', 'closed', null, 0, false],
    ['on, first attempt', 'closed', { autoReconnect: true }, 0, true],
    ['on, third of the default three', 'closed', { autoReconnect: true }, 2, true],
    ['on, all three made', 'closed', { autoReconnect: true }, 3, false],
    ['zero attempts never reconnect', 'closed', { autoReconnect: true, reconnectAttempts: 0 }, 0, false],
    ['a clean end is not reconnected', 'closed_clean', { autoReconnect: true }, 0, false],
    ['an open session is not reconnected', 'open', { autoReconnect: true }, 0, false],
  ] as const)('%s', (_, state, look, attempts, expected) => {
    expect(reconnects(state, look, attempts)).toBe(expected);
  });
});

describe('close on exit', () => {
  it.each([
    ['default, clean end', 'closed_clean', undefined, true],
    ['default, failed end', 'closed', undefined, false],
    ['always, failed end', 'closed', 'always', true],
    ['never, clean end', 'closed_clean', 'never', false],
    ['always, still open', 'open', 'always', false],
  ] as const)('%s', (_, state, rule, expected) => {
    expect(closesOnExit(state, rule === undefined ? null : { closeOnExit: rule })).toBe(expected);
  });
});

describe('split grid', () => {
  it('tiles 2 to 10 tabs as a grid with ⌈√n⌉ columns', () => {
    const shapes = [2, 3, 4, 5, 6, 7, 8, 9, 10].map((n) => gridShape('grid', n)).map(({ cols, rows }) => `${cols}×${rows}`);
    expect(shapes).toEqual(['2×1', '2×2', '2×2', '3×2', '3×2', '3×3', '3×3', '3×3', '4×3']);
  });

  it.each([
    ['cols', 5, { cols: 5, rows: 1 }],
    ['rows', 5, { cols: 1, rows: 5 }],
    ['grid', 1, { cols: 1, rows: 1 }],
  ] as const)('%s of %i', (layout: SplitLayout, n, shape) => {
    expect(gridShape(layout, n)).toEqual(shape);
  });

  it('uses stored tracks only when they fit the count', () => {
    expect(tracksFor([1.5, 0.5], 2)).toEqual([1.5, 0.5]);
    expect(tracksFor([1.5, 0.5], 3)).toEqual([1, 1, 1]);
  });

  it('places dividers at the running share of the tracks', () => {
    const thirds = dividerOffsets([1, 1, 1]);
    expect(thirds).toHaveLength(2);
    expect(thirds[0]).toBeCloseTo(100 / 3);
    expect(thirds[1]).toBeCloseTo(200 / 3);
    expect(dividerOffsets([1.5, 0.5])).toEqual([75]);
    expect(dividerOffsets([1])).toEqual([]);
  });

  it.each([
    ['a small move shifts the two tracks beside the divider', [1, 1, 1], 0, 30, 300, [1.3, 0.7, 1]],
    ['past the neighbour it stops at the minimum', [1, 1, 1], 0, 1000, 300, [1.85, 0.15, 1]],
    ['backwards it stops at the minimum too', [1, 1, 1], 1, -1000, 300, [1, 0.15, 1.85]],
  ])('%s', (_, start, i, moved, size, expected) => {
    const tracks = dragTracks(start, i, moved, size);
    tracks.forEach((t, k) => expect(t).toBeCloseTo(expected[k]));
    expect(tracks.reduce((a, b) => a + b)).toBeCloseTo(3);
  });
});

describe('status bar texts', () => {
  it('counts sessions with the plural only when not one', () => {
    expect([0, 1, 2].map(sessionCount)).toEqual(['0 sessions', '1 session', '2 sessions']);
  });

  it('writes the address with the user only when there is one', () => {
    expect(addressOf({ username: 'admin', host: 'db1', port: 2222 })).toBe('admin@db1:2222');
    expect(addressOf({ username: '', host: 'bash', port: 0 })).toBe('bash:0');
  });
});
