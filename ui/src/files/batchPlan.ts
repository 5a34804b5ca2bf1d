// What one batch of the files panel queues: the names that exist on the target side ask before
// they are replaced, a server's name that cannot be a local one asks for another, folders stay;
// each file left out says why in the log.
import type { DirListing, FileEntry } from '../clients/types';
import { failureText } from '../widgets/failure';
import { visibleText } from '../widgets/visibleText';
import { baseName, isPlainFileName, joinLocalPath, joinRemotePath, type LogEntry } from './logic';
import type { Candidate } from './transferQueue';

/** The answers of the question for a name that exists already. */
export type Answer = 'skip' | 'skipAll' | 'overwrite' | 'overwriteAll';

export type Log = (kind: LogEntry['kind'], text: string) => void;

/** Whether to replace a file that exists; resolves once the user has answered. */
export type Overwrite = (name: string) => Promise<boolean>;

export const badFileNameText = 'A file name cannot be empty, hold “/” or a NUL character, or be “.” or “..”.';

/**
 * The overwrite decision of one batch: `ask` puts the question for each name until an answer was
 * for all files of the batch.
 */
export function batchOverwrite(ask: (name: string) => Promise<Answer>): Overwrite {
  let policy: 'ask' | 'skip' | 'overwrite' = 'ask';
  return async (name) => {
    if (policy !== 'ask') return policy === 'overwrite';
    const a = await ask(name);
    if (a === 'skipAll') policy = 'skip';
    if (a === 'overwriteAll') policy = 'overwrite';
    return a === 'overwrite' || a === 'overwriteAll';
  };
}

/** Local files (`paths`) into the remote folder shown. */
export async function uploadCandidates(paths: string[], local: DirListing | null, remote: DirListing | null, overwrite: Overwrite, log: Log) {
  if (!remote) return [];
  const there = new Set(remote.entries.map((e) => e.name));
  const out: Candidate[] = [];
  for (const from of paths) {
    const name = baseName(from);
    if (there.has(name) && !(await overwrite(name))) {
      log('info', `${visibleText(name)} skipped — already on the server`);
      continue;
    }
    const size = local?.entries.find((e) => e.path === from)?.size ?? 0;
    out.push({ name, from, to: joinRemotePath(remote.path, name), size, total: 0 });
  }
  return out;
}

/**
 * Remote entries into the local folder shown. `askName` gives the local name for a server's name
 * that cannot be one, or null when the user gives none.
 */
export async function downloadCandidates(
  entries: FileEntry[],
  local: DirListing | null,
  overwrite: Overwrite,
  askName: (remote: string) => Promise<string | null>,
  log: Log,
) {
  if (!local) return [];
  const here = new Set(local.entries.map((e) => e.name));
  const out: Candidate[] = [];
  for (const entry of entries) {
    const shown = visibleText(entry.name);
    if (entry.isDir) {
      log('error', `${shown} is a folder — only files can be transferred`);
      continue;
    }
    // A name from the server that is a path, or holds NUL, would reach another file: the
    // file is saved only under a name the user gives.
    const name = isPlainFileName(entry.name) ? entry.name : await askName(entry.name);
    if (name === null) {
      log('info', `${shown} skipped — no name to save it under`);
      continue;
    }
    if (here.has(name) && !(await overwrite(name))) {
      log('info', `${visibleText(name)} skipped — already here`);
      continue;
    }
    out.push({ name, from: entry.path, to: joinLocalPath(local.path, name), size: entry.size, total: entry.size });
  }
  return out;
}

/** Deletes remote entries one by one, each logged; a link to a folder goes alone, not the folder. */
export async function deleteEntries(remove: (path: string, isDir: boolean) => Promise<void>, entries: FileEntry[], log: Log) {
  for (const entry of entries) {
    try {
      await remove(entry.path, entry.isDir && !entry.isSymlink);
      log('info', `Deleted ${visibleText(entry.name)}`);
    } catch (e) {
      log('error', `${visibleText(entry.name)} — ${failureText(e)}`);
    }
  }
}
