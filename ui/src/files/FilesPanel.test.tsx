// @vitest-environment jsdom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { filesClient } from '../backend';
import type { DirListing } from '../clients/types';
import { click, q, qa, render, settle, type } from '../test-render';
import { FilesPanel } from './FilesPanel';

afterEach(() => vi.restoreAllMocks());

const empty = (path: string): DirListing => ({ path, parent: null, entries: [] });
const button = (text: string) => qa('button').find((b) => b.textContent === text) as HTMLButtonElement;

/** A panel on both homes, with `mkdir` answering as given; the log tab shown. */
async function panel(mkdir: () => Promise<void>) {
  vi.spyOn(filesClient, 'localHome').mockResolvedValue('/home/me');
  vi.spyOn(filesClient, 'home').mockResolvedValue('/srv');
  vi.spyOn(filesClient, 'localList').mockImplementation(async (path) => empty(path));
  const list = vi.spyOn(filesClient, 'list').mockImplementation(async (_id, path) => empty(path));
  vi.spyOn(filesClient, 'release').mockResolvedValue();
  const made = vi.spyOn(filesClient, 'mkdir').mockImplementation(mkdir);
  await render(<FilesPanel sessionId="s1" label="db1" onClose={() => {}} />);
  await click(button('Log'));
  return { made, list };
}

const logged = () => qa('.logrow').map((r) => `${r.classList.contains('ferr') ? 'error' : 'info'}: ${r.querySelector('.logtext')!.textContent}`);

async function newFolder(name: string) {
  await click(q('button[title="New folder"]'));
  await type(q('#fp-folder'), name);
  await click(button('Create'));
  await settle();
}

describe('New folder', () => {
  it.each(['', '   '])('a blank name (%j) does nothing', async (name) => {
    const { made, list } = await panel(async () => {});
    const listings = list.mock.calls.length;
    await newFolder(name);
    expect(made).not.toHaveBeenCalled();
    expect(q('[role="dialog"][aria-label="New folder"]')).toBeNull();
    expect(logged()).toEqual(['info: Connected to db1']);
    expect(list.mock.calls.length).toBe(listings);
  });

  it('makes the trimmed name in the remote folder, logs it and lists the folder again', async () => {
    const { made, list } = await panel(async () => {});
    await newFolder('  logs  ');
    expect(made).toHaveBeenCalledWith('s1', '/srv/logs');
    expect(q('[role="dialog"][aria-label="New folder"]')).toBeNull();
    expect(logged()).toEqual(['info: Created logs', 'info: Connected to db1']);
    expect(list).toHaveBeenLastCalledWith('s1', '/srv');
  });

  it('logs a failure as an error and keeps the dialog with it', async () => {
    const failure = 'mkdir failed for `/srv/logs`: File exists';
    await panel(() => Promise.reject(failure));
    await newFolder('logs');
    expect(logged()).toEqual([`error: ${failure}`, 'info: Connected to db1']);
    expect(q('[role="dialog"][aria-label="New folder"] .warn').textContent).toBe(failure);
  });
});
