import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { matchLines } from './engine';
import { STALL_MS, WorkerMatcher, type FromWorker, type ToWorker, type WorkerLike } from './matcher';

/**
 * A worker in the test's hands: it answers batches like the real one (rule-major, saying which rule
 * starts), except that a pattern named in `hangOn` never finishes; every worker made is kept.
 */
class FakeWorker implements WorkerLike {
  static made: FakeWorker[] = [];
  static hangOn = '';
  onmessage: ((event: MessageEvent<FromWorker>) => void) | null = null;
  onerror: ((event: unknown) => void) | null = null;
  terminated = false;
  /** A worker runs one batch at a time: once stuck, it takes no other. */
  private stuck = false;
  private patterns: (string | null)[] = [];
  private bodies: string[] = [];

  constructor() {
    FakeWorker.made.push(this);
  }

  postMessage(msg: ToWorker): void {
    if (msg.type === 'rules') {
      this.patterns = msg.patterns;
      this.bodies = msg.bodies;
      return;
    }
    queueMicrotask(() => this.work(msg.seq, msg.lines));
  }

  private work(seq: number, text: string) {
    const lines = text.split('\n');
    if (this.stuck) return;
    const say = (m: FromWorker) => !this.terminated && this.onmessage?.({ data: m } as MessageEvent<FromWorker>);
    const patterns = this.patterns.map((p) => (p === null ? null : new RegExp(p)));
    for (const [rule, p] of this.patterns.entries()) {
      if (p === null) continue;
      say({ type: 'rule', seq, rule });
      if (p === FakeWorker.hangOn) {
        this.stuck = true; // never heard from again
        return;
      }
    }
    say({ type: 'done', seq, matches: matchLines(patterns, this.bodies, lines) });
  }

  terminate(): void {
    this.terminated = true;
  }
}

beforeEach(() => {
  vi.useFakeTimers();
  FakeWorker.made = [];
  FakeWorker.hangOn = '';
});
afterEach(() => vi.useRealTimers());

const names = (ms: { rule: number; line: string }[]) => ms.map((m) => `${m.rule}:${m.line}`);

describe('worker matcher', () => {
  it('answers batches in order', async () => {
    const m = new WorkerMatcher(['a', 'b'], ['', ''], vi.fn(), () => new FakeWorker());
    const first = m.match('a\nab');
    const second = m.match('b');
    expect(names(await first)).toEqual(['0:a', '0:ab', '1:ab']);
    expect(names(await second)).toEqual(['1:b']);
  });

  it('stops a rule that never finishes once, replaces the worker and sends the batches again', async () => {
    FakeWorker.hangOn = '^(a+)+$';
    const stopped = vi.fn();
    const m = new WorkerMatcher(['a', '^(a+)+$', 'b'], ['', '', ''], stopped, () => new FakeWorker());
    const first = m.match('aaaa!\nb');
    const second = m.match('ab');
    await vi.advanceTimersByTimeAsync(STALL_MS - 1);
    expect(stopped).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(stopped).toHaveBeenCalledExactlyOnceWith(1);
    expect(FakeWorker.made[0].terminated).toBe(true);
    expect(names(await first)).toEqual(['0:aaaa!', '2:b']);
    expect(names(await second)).toEqual(['0:ab', '2:ab']);
    // Later batches go to the new worker without the stopped rule, with nothing more to report.
    expect(names(await m.match('aaaa'))).toEqual(['0:aaaa']);
    await vi.advanceTimersByTimeAsync(STALL_MS * 3);
    expect(stopped).toHaveBeenCalledTimes(1);
    expect(FakeWorker.made).toHaveLength(2);
  });

  it('lets batches through without matches when the worker fails, and starts no other', async () => {
    const m = new WorkerMatcher(['a'], [''], vi.fn(), () => new FakeWorker());
    FakeWorker.hangOn = 'a';
    const pending = m.match('a');
    await vi.advanceTimersByTimeAsync(0);
    FakeWorker.made[0].onerror!(new Event('error'));
    expect(await pending).toEqual([]);
    expect(await m.match('a')).toEqual([]);
    await vi.advanceTimersByTimeAsync(STALL_MS * 3);
    expect(FakeWorker.made).toHaveLength(1);
    expect(FakeWorker.made[0].terminated).toBe(true);
  });

  it('keeps a quiet worker with nothing to do', async () => {
    const m = new WorkerMatcher(['a'], [''], vi.fn(), () => new FakeWorker());
    await m.match('a');
    await vi.advanceTimersByTimeAsync(STALL_MS * 3);
    expect(FakeWorker.made).toHaveLength(1);
    m.dispose();
    expect(FakeWorker.made[0].terminated).toBe(true);
  });
});
