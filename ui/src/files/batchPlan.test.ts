import { describe, expect, it, vi } from 'vitest';
import type { DirListing, FileEntry } from '../clients/types';
import { batchOverwrite, deleteEntries, downloadCandidates, uploadCandidates, type Answer } from './batchPlan';

const file = (path: string, size = 1, more: Partial<FileEntry> = {}): FileEntry => ({
  name: path.slice(path.lastIndexOf('/') + 1),
  path,
  isDir: false,
  isSymlink: false,
  size,
  modified: null,
  permissions: null,
  ...more,
});
const listing = (path: string, entries: FileEntry[]): DirListing => ({ path, parent: null, entries });

/** A log that keeps its lines as "kind: text". */
function recorder() {
  const lines: string[] = [];
  return { lines, log: (kind: string, text: string) => void lines.push(`${kind}: ${text}`) };
}

describe('batchOverwrite', () => {
  it.each<[Answer[], boolean[], number]>([
    [['skip', 'overwrite', 'skip'], [false, true, false], 3],
    [['skipAll'], [false, false, false], 1],
    [['overwrite', 'overwriteAll'], [true, true, true], 2],
  ])('answers %j give %j after %i questions', async (answers, decisions, asked) => {
    const ask = vi.fn(async () => answers.shift()!);
    const overwrite = batchOverwrite(ask);
    const got = [];
    for (const name of ['a', 'b', 'c']) got.push(await overwrite(name));
    expect(got).toEqual(decisions);
    expect(ask).toHaveBeenCalledTimes(asked);
  });
});

describe('uploadCandidates', () => {
  const local = listing('/home/u', [file('/home/u/a.txt', 5), file('/home/u/b.txt', 7)]);
  const remote = listing('/srv', [file('/srv/b.txt')]);

  it('queues each path into the remote folder, asking for names there, with the local size', async () => {
    const { lines, log } = recorder();
    const asked: string[] = [];
    const out = await uploadCandidates(['/home/u/a.txt', '/home/u/b.txt', '/tmp/c'], local, remote, async (n) => (asked.push(n), false), log);
    expect(out).toEqual([
      { name: 'a.txt', from: '/home/u/a.txt', to: '/srv/a.txt', size: 5, total: 0 },
      { name: 'c', from: '/tmp/c', to: '/srv/c', size: 0, total: 0 },
    ]);
    expect(asked).toEqual(['b.txt']);
    expect(lines).toEqual(['info: b.txt skipped — already on the server']);
  });

  it('queues nothing while no remote folder is shown', async () => {
    expect(await uploadCandidates(['/a'], local, null, async () => true, () => {})).toEqual([]);
  });
});

describe('downloadCandidates', () => {
  const local = listing('/home/u', [file('/home/u/old.log')]);

  it('leaves folders out, asks a name for a path-like one and before replacing', async () => {
    const { lines, log } = recorder();
    const entries = [file('/srv/dir', 0, { isDir: true }), file('/srv/old.log', 3), file('/srv/..', 4), file('/srv/x', 2, { name: 'a/b' }), file('/srv/new', 9)];
    const askName = vi.fn(async (remote: string) => (remote === '..' ? 'dots' : null));
    const out = await downloadCandidates(entries, local, async () => false, askName, log);
    expect(out).toEqual([
      { name: 'dots', from: '/srv/..', to: '/home/u/dots', size: 4, total: 4 },
      { name: 'new', from: '/srv/new', to: '/home/u/new', size: 9, total: 9 },
    ]);
    expect(askName).toHaveBeenCalledTimes(2);
    expect(lines).toEqual([
      'error: dir is a folder — only files can be transferred',
      'info: old.log skipped — already here',
      'info: a/b skipped — no name to save it under',
    ]);
  });
});

describe('deleteEntries', () => {
  it('removes each entry, a link to a folder as a link, and logs each outcome', async () => {
    const { lines, log } = recorder();
    const remove = vi.fn(async (path: string) => {
      if (path === '/srv/locked') throw new Error('permission denied');
    });
    await deleteEntries(remove, [file('/srv/d', 0, { isDir: true }), file('/srv/l', 0, { isDir: true, isSymlink: true }), file('/srv/locked')], log);
    expect(remove.mock.calls).toEqual([
      ['/srv/d', true],
      ['/srv/l', false],
      ['/srv/locked', false],
    ]);
    expect(lines[0]).toBe('info: Deleted d');
    expect(lines[1]).toBe('info: Deleted l');
    expect(lines[2]).toMatch(/^error: locked — /);
  });
});
