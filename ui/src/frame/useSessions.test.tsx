// @vitest-environment jsdom
import { act } from 'preact/test-utils';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CryptoSummary, SessionState } from '../clients/types';
import { PlaybookQueue } from './playbookQueue';
import { useSessions, type SessionHooks } from './useSessions';

/** The session client's event slots, filled by the hook. */
const events = vi.hoisted(() => ({}) as {
  state?: (id: string, state: SessionState) => void;
  crypto?: (id: string, payload: CryptoSummary) => void;
  latency?: (id: string, ms: number) => void;
});
vi.mock('../backend', () => ({
  sessionClient: {
    onState: (cb: typeof events.state) => (events.state = cb),
    onNote: () => {},
    onCrypto: (cb: typeof events.crypto) => (events.crypto = cb),
    onLatency: (cb: typeof events.latency) => (events.latency = cb),
    onInterrupted: () => {},
    onPrompt: () => {},
  },
}));

let root: Root | undefined;
let api!: ReturnType<typeof useSessions>;
let hooks: SessionHooks & { seen: [string, SessionState, string | undefined][] };

function Probe({ h }: { h: SessionHooks }) {
  api = useSessions(h);
  return null;
}

beforeEach(() => {
  const seen: [string, SessionState, string | undefined][] = [];
  // What the root does with an "open": it needs the tab's session id at that moment.
  hooks = { seen, onState: (key, state) => seen.push([key, state, api.sessionIdOf(key)]), onClosed: vi.fn(), onNote: () => {}, onPrompt: () => {} };
  root = createRoot(document.body.appendChild(document.createElement('div')));
  act(() => root!.render(<Probe h={hooks} />));
  act(() => api.startTab('t1'));
});
afterEach(() => act(() => root?.unmount()));

const state = (id: string, s: SessionState) => act(() => events.state!(id, s));
const report = (id: string | null, cols = 80, rows = 24) => act(() => api.report('t1', { id, cols, rows }));

describe('session status of a tab', () => {
  it('holds states that come before the id and applies only the last, with the id already known', () => {
    report(null);
    expect(api.infos.t1).toEqual({ state: 'connecting', cols: 80, rows: 24 });
    state('s1', 'connecting');
    state('s1', 'authenticating');
    state('s1', 'open');
    expect(hooks.seen).toEqual([]);
    expect(api.infos.t1.state).toBe('connecting');

    report('s1');
    expect(hooks.seen).toEqual([['t1', 'open', 's1']]);
    expect(api.infos.t1.state).toBe('open');
    expect(api.infos.t1.connectMs).toEqual(expect.any(Number));
  });

  it('keeps the first connect time across a second "open" and reports a "closed"', () => {
    report('s1');
    state('s1', 'open');
    const first = api.infos.t1.connectMs;
    state('s1', 'closed');
    expect(hooks.onClosed).toHaveBeenCalledWith('t1');
    act(() => api.unmap('t1'));
    report('s2');
    state('s2', 'open');
    expect(api.infos.t1.connectMs).toBe(first);
    expect(api.sessionIdOf('t1')).toBe('s2');
  });

  it('holds cipher and latency that come before the id, applies them with it and keeps them through a resize', () => {
    const crypto = { id: 's1', kex: 'k', cipher: 'aes256-gcm@openssh.com', mac: 'm', hostKey: 'h' };
    report(null);
    act(() => events.crypto!('s1', crypto));
    act(() => events.latency!('s1', 7));
    act(() => events.latency!('s9', 3)); // another tab's session
    expect(api.infos.t1).toEqual({ state: 'connecting', cols: 80, rows: 24 });

    report('s1');
    expect(api.infos.t1).toEqual({ state: 'connecting', cols: 80, rows: 24, crypto, latencyMs: 7 });
    act(() => events.latency!('s1', 9));
    report('s1', 100, 30);
    expect(api.infos.t1).toEqual({ state: 'connecting', cols: 100, rows: 30, crypto, latencyMs: 9 });
  });
});

describe('playbook commands', () => {
  /** The root's "open" step: the queue types into the tab's session once its id is known. */
  function withQueue(commands: string[]) {
    const queue = new PlaybookQueue();
    const typed: [string, string][] = [];
    queue.set('t1', commands);
    hooks.onState = (key, s) => {
      if (s === 'open') queue.opened(key, api.sessionIdOf(key), async (id, text) => typed.push([id, text]));
    };
    return typed;
  }

  it.each([
    ['"open" before the tab knows its id', () => (state('s1', 'connecting'), state('s1', 'open'), report('s1'))],
    ['"open" after the id', () => (report('s1'), state('s1', 'open'))],
  ])('types each command once, in order, with %s', (_, happen) => {
    const typed = withQueue(['uptime', 'df -h']);
    report(null);
    happen();
    expect(typed).toEqual([['s1', 'uptime\n'], ['s1', 'df -h\n']]);

    // A later "open" of the same tab (a reconnection) types nothing again.
    state('s1', 'open');
    act(() => api.unmap('t1'));
    state('s2', 'open');
    report('s2');
    expect(typed).toHaveLength(2);
  });
});
