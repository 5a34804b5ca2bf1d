import { describe, expect, it } from 'vitest';
import { TransferQueue, type QueueItem } from './transferQueue';

const file = (name: string) => ({ name, from: `/here/${name}`, to: `/there/${name}`, size: 3, total: 0 });

describe('TransferQueue', () => {
  it('runs one transfer at a time in the order queued, goes on past a failure and reports idle once', async () => {
    const started: string[] = [];
    const finish = new Map<string, { ok: (n: number) => void; fail: (e: unknown) => void }>();
    let shown: QueueItem[] = [];
    let idle = 0;
    const q = new TransferQueue({
      transfer: (item) =>
        new Promise<number>((ok, fail) => {
          started.push(item.name);
          finish.set(item.name, { ok, fail });
        }),
      open: () => true,
      changed: (items) => (shown = items),
      log: () => {},
      idle: () => idle++,
    });
    q.add('up', [file('a'), file('b')]);
    q.add('down', [file('c')]);
    const states = () => shown.map((i) => `${i.name}:${i.state}`);
    expect(states()).toEqual(['a:running', 'b:queued', 'c:queued']);

    q.progress('b', 1, 3); // b is not running yet
    q.progress('a', 2, 3);
    expect(shown.map((i) => i.done)).toEqual([2, 0, 0]);

    finish.get('a')!.fail('no such file');
    await expect.poll(() => started).toEqual(['a', 'b']);
    finish.get('b')!.ok(3);
    await expect.poll(() => started).toEqual(['a', 'b', 'c']);
    expect(shown[0]).toMatchObject({ state: 'failed', error: 'no such file' });

    q.clearFinished();
    expect(states()).toEqual(['c:running']);
    finish.get('c')!.ok(3);
    await expect.poll(() => idle).toBe(1);
    expect(states()).toEqual(['c:done']);
  });
});
