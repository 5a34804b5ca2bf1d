// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Look, OpenSpec, Question } from '../clients/types';
import type { SessionView } from '../terminal/props';
import { fakeBridge } from '../testBridge';
import { SessionList } from './sessionList';

const spec: OpenSpec = { host: 'h', port: 22, username: 'u', cols: 80, rows: 24 };
const size = { cols: 80, rows: 24 };
const text = (s: string) => new TextEncoder().encode(s);

/**
 * A tab's session on the real session client over a fake bridge. `open` says how the bridge
 * answers `session_open`: with the next id at once, or held until the test answers it.
 */
async function setup(open: 'answer' | 'hold' = 'answer', look: Partial<Look> | null = null) {
  const answers: ((id: string) => void)[] = [];
  let opened = 0;
  const bridge = fakeBridge((cmd) => {
    if (cmd !== 'session_open') return null;
    if (open === 'hold') return new Promise((resolve) => answers.push(resolve));
    return `s${++opened}`;
  });
  vi.resetModules();
  window.__VRLQ_IPC__ = bridge.ipc;
  const { sessionClient } = await import('../backend');
  const notes: string[] = [];
  const prompts: Question[] = [];
  const list = new SessionList({ onState: () => {}, onClosed: () => {}, onNote: (t) => void notes.push(t), onPrompt: (q) => void prompts.push(q) }, sessionClient);
  list.listen();
  const reopen = vi.fn();
  const session = list.add('t1', { tab: () => ({ label: 'box', look: look as Look | null }), note: (t) => void notes.push(t), reopen });
  const shown: string[] = [];
  const failures: string[] = [];
  const interrupts: boolean[] = [];
  const view: SessionView = {
    output: (b) => void shown.push(new TextDecoder().decode(b)),
    failed: (t) => void failures.push(t),
    interrupted: (flood) => void interrupts.push(flood),
  };
  /** What the terminal does when it is mounted. */
  const mount = () => {
    session.open(spec, size);
    session.attach(view, size);
    session.report();
  };
  const calls = (cmd: string) => bridge.calls.filter(([c]) => c === cmd).map(([, args]) => args);
  // The client binds its events on its first use.
  await vi.waitFor(() => expect(bridge.handlers.has('session_state')).toBe(true));
  return { bridge, list, session, view, mount, shown, failures, interrupts, notes, prompts, reopen, answers, calls };
}

afterEach(() => {
  vi.useRealTimers();
  delete window.__VRLQ_IPC__;
});

describe('a tab session', () => {
  it('opens at the terminal size, hands output to the terminal and acknowledges what it drew', async () => {
    const t = await setup();
    t.mount();
    await vi.waitFor(() => expect(t.session.id).toBe('s1'));
    expect(t.calls('session_open')).toEqual([{ spec, channel: '__CHANNEL__:1' }]);
    expect(t.list.infos.t1).toEqual({ state: 'connecting', cols: 80, rows: 24 });

    t.bridge.channels[0](text('hello'));
    expect(t.shown).toEqual(['hello']);
    t.session.drawn(5);
    await vi.waitFor(() => expect(t.calls('session_ack')).toEqual([{ id: 's1', bytes: 5 }]));

    t.bridge.emit('session_state', { id: 's1', state: 'open' });
    expect(t.list.infos.t1.state).toBe('open');
    expect(t.list.infos.t1.connectMs).toEqual(expect.any(Number));
    t.session.write('ls\n');
    t.session.resized({ cols: 100, rows: 30 });
    await vi.waitFor(() => expect(t.calls('session_resize')).toEqual([{ id: 's1', cols: 100, rows: 30 }]));
    expect(t.calls('session_write')).toEqual([{ id: 's1', data: 'ls\n' }]);
    expect(t.list.infos.t1).toMatchObject({ cols: 100, rows: 30 });

    // The word that a Ctrl+C's older output has all come goes to the terminal of that session only.
    t.bridge.emit('session_interrupted', { id: 's9', dropped: true });
    t.bridge.emit('session_interrupted', { id: 's1', dropped: true });
    expect(t.interrupts).toEqual([true]);
  });

  it('keeps output that comes before the terminal is ready, and acknowledges what it drew before the id once the id is known', async () => {
    const t = await setup('hold');
    t.session.open(spec, size);
    await vi.waitFor(() => expect(t.bridge.channels).toHaveLength(1));
    t.bridge.channels[0](text('early'));
    expect(t.shown).toEqual([]);
    t.session.attach(t.view, { cols: 90, rows: 24 });
    expect(t.shown).toEqual(['early']);
    t.session.drawn(5);
    expect(t.calls('session_ack')).toEqual([]);

    t.answers[0]('s1');
    // Resized while it opened: the session gets the terminal's size.
    await vi.waitFor(() => expect(t.calls('session_ack')).toEqual([{ id: 's1', bytes: 5 }]));
    expect(t.calls('session_resize')).toEqual([{ id: 's1', cols: 90, rows: 24 }]);
  });

  it('reconnects after a drop, in a new session whose old one no longer reaches the tab', async () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const t = await setup('answer', { autoReconnect: true, reconnectAttempts: 3, closeOnExit: 'never' });
    t.mount();
    await vi.waitFor(() => expect(t.session.id).toBe('s1'));
    t.bridge.emit('session_state', { id: 's1', state: 'open' });
    t.bridge.emit('session_state', { id: 's1', state: 'closed' });
    expect(t.list.infos.t1.state).toBe('closed');
    expect(t.notes).toEqual(['Reconnecting to box — attempt 1 of 3…']);
    vi.advanceTimersByTime(2000);
    expect(t.reopen).toHaveBeenCalledTimes(1);

    // What the root does: the old id leaves the tab, and a new terminal replaces the old one.
    t.list.unmap('t1');
    t.session.detach();
    await vi.waitFor(() => expect(t.calls('session_close')).toEqual([{ id: 's1' }]));
    t.mount();
    await vi.waitFor(() => expect(t.session.id).toBe('s2'));
    t.bridge.channels[0](text('old'));
    t.bridge.channels[1](text('new'));
    expect(t.shown).toEqual(['new']);
    t.bridge.emit('session_state', { id: 's1', state: 'closed_clean' });
    t.bridge.emit('session_state', { id: 's2', state: 'open' });
    expect(t.list.infos.t1.state).toBe('open');
    expect(t.list.sessionIdOf('t1')).toBe('s2');
  });

  it('closes a session whose tab goes while it connects, once its id is known and again when its open is answered', async () => {
    const t = await setup('hold');
    t.mount();
    await vi.waitFor(() => expect(t.bridge.channels).toHaveLength(1));
    t.bridge.emit('session_state', { id: 's1', state: 'connecting', channel: '__CHANNEL__:1' });
    expect(t.session.id).toBe('s1');

    t.list.remove('t1');
    t.session.detach();
    await vi.waitFor(() => expect(t.calls('session_close')).toEqual([{ id: 's1' }]));
    t.bridge.channels[0](text('late'));
    t.session.drawn(4);
    t.answers[0]('s1');
    await vi.waitFor(() => expect(t.calls('session_close')).toEqual([{ id: 's1' }, { id: 's1' }]));
    expect(t.shown).toEqual([]);
    expect(t.calls('session_ack')).toEqual([]);
    expect(t.list.infos).toEqual({});
  });

  it('writes why an open failed and ends the tab like a closed session', async () => {
    const bridgeFails = await setup('hold', { autoReconnect: true, reconnectAttempts: 1, closeOnExit: 'never' });
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const t = bridgeFails;
    t.mount();
    await vi.waitFor(() => expect(t.answers).toHaveLength(1));
    // The client passes the bridge's refusal on as its text.
    t.answers[0](Promise.reject('host unreachable') as unknown as string);
    await vi.waitFor(() => expect(t.failures).toEqual(['connection failed: host unreachable']));
    expect(t.list.infos.t1.state).toBe('closed');
    vi.advanceTimersByTime(2000);
    expect(t.reopen).toHaveBeenCalledTimes(1);
  });

  it('routes notes and the questions of a connection to the window', async () => {
    const t = await setup();
    t.bridge.emit('session_note', { id: 's1', state: 'logging to /tmp/l' });
    t.bridge.emit('prompt', { kind: 'password', nonce: 'n1', username: 'u', host: 'h' });
    expect(t.notes).toEqual(['logging to /tmp/l']);
    expect(t.prompts).toEqual([{ kind: 'password', nonce: 'n1', username: 'u', host: 'h' }]);
  });
});
