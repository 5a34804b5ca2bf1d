import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Look } from '../clients/types';
import { Reconnect } from './reconnect';

const look = (part: Partial<Look>) => part as Look;
const retrying = look({ autoReconnect: true, reconnectAttempts: 2, closeOnExit: 'never' });

function make(tabLook: Look | null = retrying) {
  const tab = { label: 'db', look: tabLook };
  const notes: string[] = [];
  const reopen = vi.fn();
  const r = new Reconnect({ tab: () => tab, note: (t) => void notes.push(t), reopen });
  return { r, tab, notes, reopen };
}

beforeEach(() => vi.useFakeTimers());
afterEach(() => vi.useRealTimers());

describe('Reconnect', () => {
  it('reopens after 2 s, then 4 s, and gives up after the attempts the look allows', () => {
    const { r, notes, reopen } = make();
    r.state('closed');
    r.closed();
    vi.advanceTimersByTime(1999);
    expect(reopen).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(reopen).toHaveBeenCalledTimes(1);
    r.state('connecting');
    r.state('closed');
    r.closed();
    vi.advanceTimersByTime(3999);
    expect(reopen).toHaveBeenCalledTimes(1);
    vi.advanceTimersByTime(1);
    expect(reopen).toHaveBeenCalledTimes(2);
    r.state('closed');
    r.closed();
    vi.advanceTimersByTime(60_000);
    expect(reopen).toHaveBeenCalledTimes(2);
    expect(notes).toEqual(['Reconnecting to db — attempt 1 of 2…', 'Reconnecting to db — attempt 2 of 2…']);
  });

  it('counts again from the first attempt once a session opened', () => {
    const { r, notes } = make();
    r.closed();
    vi.runAllTimers();
    r.state('open');
    r.closed();
    expect(notes).toEqual(['Reconnecting to db — attempt 1 of 2…', 'Reconnecting to db — attempt 1 of 2…']);
  });

  it('waits for a look that arrives after the close, and a look without reconnection stops the wait', () => {
    const { r, tab, reopen } = make(null);
    r.closed();
    vi.runAllTimers();
    expect(reopen).not.toHaveBeenCalled();
    tab.look = retrying;
    r.lookChanged(retrying);
    r.lookChanged(look({ autoReconnect: false }));
    vi.runAllTimers();
    expect(reopen).not.toHaveBeenCalled();
  });

  it.each<[string, Partial<Look>]>([
    ['closes on exit', { autoReconnect: true, reconnectAttempts: 3, closeOnExit: 'always' }],
    ['has no reconnection', { autoReconnect: false, reconnectAttempts: 3, closeOnExit: 'never' }],
  ])('does nothing for a tab that %s', (_, part) => {
    const { r, reopen } = make(look(part));
    r.closed();
    vi.runAllTimers();
    expect(reopen).not.toHaveBeenCalled();
  });

  it('attempts nothing once stopped, nor for a tab that is gone', () => {
    const { r, reopen } = make();
    r.closed();
    r.stop();
    vi.runAllTimers();
    const gone = new Reconnect({ tab: () => undefined, note: () => {}, reopen });
    gone.closed();
    vi.runAllTimers();
    expect(reopen).not.toHaveBeenCalled();
  });
});
