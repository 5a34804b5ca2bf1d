import { useCallback, useEffect, useRef, useState } from 'react';
import { filesClient } from '../backend';
import type { DirListing, FileEntry } from '../clients/types';
import { failureText } from '../widgets/failure';
import { FormDialog } from '../widgets/FormDialog';
import { useEscape } from '../widgets/useEscape';
import { FilePane } from './FilePane';
import {
  addLog,
  baseName,
  formatSize,
  isPlainFileName,
  joinLocalPath,
  proposedLocalName,
  joinRemotePath,
  shownEntries,
  type LogEntry,
  type Side,
  type SortKey,
} from './logic';
import { TransferQueue, type Candidate, type QueueItem } from './transferQueue';
import './files.css';
import { focusOnMount } from '../widgets/focusOnMount';
import { visibleText } from '../widgets/visibleText';

export interface FilesPanelProps {
  /** The SSH session whose server the remote pane browses. */
  sessionId: string;
  /** The remote side's name (the tab's label). */
  label: string;
  onClose: () => void;
}

type Answer = 'skip' | 'skipAll' | 'overwrite' | 'overwriteAll';

interface Conflict {
  name: string;
  answer: (a: Answer) => void;
}

/** The question for a local name, while a server's name that cannot be one waits for it. */
interface Naming {
  remote: string;
  value: string;
  error: string | null;
  answer: (name: string | null) => void;
}

interface ViewState {
  key: SortKey;
  descending: boolean;
}

const bySide = <T,>(value: T): Record<Side, T> => ({ local: value, remote: value });

/**
 * Two panes (this computer and the session's server) with transfers between them, one at a time,
 * a queue with progress and a log.
 */
export function FilesPanel({ sessionId, label, onClose }: FilesPanelProps) {
  const [listings, setListings] = useState<Record<Side, DirListing | null>>(bySide(null));
  const [selection, setSelection] = useState<Record<Side, string[]>>(bySide([]));
  const [views, setViews] = useState<Record<Side, ViewState>>(bySide({ key: 'name', descending: false }));
  const [showHidden, setShowHidden] = useState(false);
  const [queue, setQueue] = useState<readonly QueueItem[]>([]);
  const [log, setLog] = useState<LogEntry[]>([]);
  const [tab, setTab] = useState<'queue' | 'log'>('queue');
  const [warning, setWarning] = useState<string | null>(null);
  const [conflict, setConflict] = useState<Conflict | null>(null);
  const [naming, setNaming] = useState<Naming | null>(null);
  const [outsideDrag, setOutsideDrag] = useState(false);

  // Read by the transfer run and the batches, which outlive a render.
  const listingsRef = useRef(listings);
  listingsRef.current = listings;
  const alive = useRef(true);
  /** Batches queue one after the other, so two never ask their questions at once. */
  const batches = useRef<Promise<void>>(Promise.resolve());
  const loads = useRef(bySide(0));

  const addEntry = useCallback((kind: LogEntry['kind'], text: string) => {
    setLog((l) => addLog(l, { at: new Date(), kind, text }));
  }, []);

  const load = useCallback(
    async (side: Side, path: string) => {
      if (!alive.current) return;
      const n = ++loads.current[side];
      try {
        const listing = side === 'local' ? await filesClient.localList(path) : await filesClient.list(sessionId, path);
        // A listing asked for later replaces this one.
        if (!alive.current || n !== loads.current[side]) return;
        listingsRef.current = { ...listingsRef.current, [side]: listing };
        setListings(listingsRef.current);
        setSelection((s) => ({ ...s, [side]: [] }));
      } catch (e) {
        if (!alive.current) return;
        const text = failureText(e);
        setWarning(text);
        addEntry('error', text);
      }
    },
    [sessionId, addEntry],
  );

  const reloadBoth = () => {
    for (const side of ['local', 'remote'] as const) {
      const shown = listingsRef.current[side];
      if (shown) void load(side, shown.path);
    }
  };

  useEffect(() => {
    alive.current = true;
    addEntry('info', `Connected to ${label}`);
    filesClient.localHome().then(
      (home) => load('local', home),
      (e) => alive.current && setWarning(failureText(e)),
    );
    filesClient.home(sessionId).then(
      (home) => load('remote', home),
      (e) => alive.current && setWarning(failureText(e)),
    );
    return () => {
      alive.current = false;
      // A listing still running ends with the panel (a server may never end one).
      filesClient.release(sessionId).catch(() => {});
    };
    // The panel starts once; a new session gets a new panel.
  }, []);

  // One at a time; once the queue runs empty both folders are shown again. The panel's session is
  // fixed (a new session gets a new panel), so the hooks made on the first render stay right.
  const transfers = useRef<TransferQueue>();
  transfers.current ??= new TransferQueue({
    transfer: (item) =>
      item.direction === 'up'
        ? filesClient.upload(sessionId, item.from, item.to, item.name)
        : filesClient.download(sessionId, item.from, item.to, item.name),
    open: () => alive.current,
    changed: setQueue,
    log: addEntry,
    idle: reloadBoth,
  });

  useEffect(
    () =>
      filesClient.onProgress((p) => {
        if (p.id === sessionId) transfers.current?.progress(p.transfer, p.done, p.total);
      }),
    [sessionId],
  );

  /**
   * Queues one batch. A name that exists on the target side asks the conflict question unless an
   * earlier answer of this batch was for all files.
   */
  const queueBatch = (direction: QueueItem['direction'], build: (ask: (name: string) => Promise<boolean>) => Promise<Candidate[]>) => {
    const batch = async () => {
      let policy: 'ask' | 'skip' | 'overwrite' = 'ask';
      const overwrite = async (name: string) => {
        if (policy !== 'ask') return policy === 'overwrite';
        const a = await new Promise<Answer>((answer) => setConflict({ name, answer }));
        setConflict(null);
        if (a === 'skipAll') policy = 'skip';
        if (a === 'overwriteAll') policy = 'overwrite';
        return a === 'overwrite' || a === 'overwriteAll';
      };
      const candidates = await build(overwrite);
      if (alive.current) transfers.current?.add(direction, candidates);
    };
    batches.current = batches.current.then(batch).catch(() => {});
  };

  const queueUploads = (paths: string[]) =>
    queueBatch('up', async (overwrite) => {
      const { local, remote } = listingsRef.current;
      if (!remote) return [];
      const there = new Set(remote.entries.map((e) => e.name));
      const out: Candidate[] = [];
      for (const from of paths) {
        const name = baseName(from);
        if (there.has(name) && !(await overwrite(name))) {
          addEntry('info', `${visibleText(name)} skipped — already on the server`);
          continue;
        }
        const size = local?.entries.find((e) => e.path === from)?.size ?? 0;
        out.push({ name, from, to: joinRemotePath(remote.path, name), size, total: 0 });
      }
      return out;
    });

  /** The local name for a server's name that cannot be one; null when the user gives none. */
  const askLocalName = async (remote: string) => {
    const chosen = await new Promise<string | null>((answer) => setNaming({ remote, value: proposedLocalName(remote), error: null, answer }));
    setNaming(null);
    return chosen;
  };

  const queueDownloads = (entries: FileEntry[]) =>
    queueBatch('down', async (overwrite) => {
      const { local } = listingsRef.current;
      if (!local) return [];
      const here = new Set(local.entries.map((e) => e.name));
      const out: Candidate[] = [];
      for (const entry of entries) {
        const shown = visibleText(entry.name);
        if (entry.isDir) {
          addEntry('error', `${shown} is a folder — only files can be transferred`);
          continue;
        }
        // A name from the server that is a path, or holds NUL, would reach another file: the
        // file is saved only under a name the user gives.
        const name = isPlainFileName(entry.name) ? entry.name : await askLocalName(entry.name);
        if (name === null) {
          addEntry('info', `${shown} skipped — no name to save it under`);
          continue;
        }
        if (here.has(name) && !(await overwrite(name))) {
          addEntry('info', `${visibleText(name)} skipped — already here`);
          continue;
        }
        out.push({ name, from: entry.path, to: joinLocalPath(local.path, name), size: entry.size, total: entry.size });
      }
      return out;
    });

  const confirmName = () => {
    if (!naming) return;
    if (!isPlainFileName(naming.value)) {
      setNaming({ ...naming, error: 'A file name cannot be empty, hold “/” or a NUL character, or be “.” or “..”.' });
      return;
    }
    naming.answer(naming.value);
  };

  // Files dropped on the window from the desktop upload into the remote folder shown.
  const uploadsRef = useRef(queueUploads);
  uploadsRef.current = queueUploads;
  useEffect(
    () =>
      filesClient.onFileDrop((paths, hovering) => {
        setOutsideDrag(hovering);
        if (paths.length > 0) uploadsRef.current(paths);
      }),
    [],
  );

  const shown: Record<Side, FileEntry[]> = {
    local: listings.local ? shownEntries(listings.local.entries, views.local.key, views.local.descending, showHidden) : [],
    remote: listings.remote ? shownEntries(listings.remote.entries, views.remote.key, views.remote.descending, showHidden) : [],
  };
  const selectedOf = (side: Side) => shown[side].filter((e) => selection[side].includes(e.path));

  const sortBy = (side: Side, key: SortKey) =>
    setViews((v) => ({ ...v, [side]: { key, descending: v[side].key === key ? !v[side].descending : false } }));

  // The name of a new remote folder is asked in a dialog of the page (the window answers no
  // window.prompt); a failure stays in the dialog so the name can be changed.
  const [folderName, setFolderName] = useState<{ name: string; error: string | null; saving: boolean } | null>(null);
  const createFolder = async () => {
    const remote = listingsRef.current.remote;
    const name = folderName?.name.trim() ?? '';
    if (!remote || !folderName) return;
    if (!name) {
      setFolderName({ ...folderName, error: 'Give the folder a name.' });
      return;
    }
    setFolderName({ ...folderName, saving: true, error: null });
    try {
      await filesClient.mkdir(sessionId, joinRemotePath(remote.path, name));
      addEntry('info', `Created ${visibleText(name)}`);
      setFolderName(null);
      void load('remote', remote.path);
    } catch (e) {
      setFolderName({ name: folderName.name, saving: false, error: failureText(e) });
    }
  };

  const deleteSelected = async () => {
    const remote = listingsRef.current.remote;
    if (!remote) return;
    const chosen = remote.entries.filter((e) => selection.remote.includes(e.path));
    for (const entry of chosen) {
      try {
        // A link to a folder opens as one, but deleting it removes the link alone.
        await filesClient.remove(sessionId, entry.path, entry.isDir && !entry.isSymlink);
        addEntry('info', `Deleted ${visibleText(entry.name)}`);
      } catch (e) {
        addEntry('error', `${visibleText(entry.name)} — ${failureText(e)}`);
      }
    }
    if (alive.current) void load('remote', remote.path);
  };

  const escapeRef = useEscape(
    useCallback(() => {
      if (!conflict && !naming) onClose();
    }, [conflict, naming, onClose]),
  );

  const pane = (side: Side, title: string, onDropEntries: (entries: FileEntry[]) => void, extra?: Partial<Parameters<typeof FilePane>[0]>) => (
    <FilePane
      side={side}
      title={title}
      listing={listings[side]}
      shown={shown[side]}
      sortKey={views[side].key}
      descending={views[side].descending}
      onSort={(key) => sortBy(side, key)}
      selected={selection[side]}
      onSelect={(paths) => setSelection((s) => ({ ...s, [side]: paths }))}
      onLoad={(path) => void load(side, path)}
      onDropEntries={onDropEntries}
      {...extra}
    />
  );

  const active = queue.filter((i) => i.state === 'queued' || i.state === 'running').length;
  const failed = queue.filter((i) => i.state === 'failed').length;

  return (
    <div ref={escapeRef} className="scrim" onMouseDown={onClose}>
      <div className="settings filesbox" role="dialog" aria-modal="true" aria-label="Files" onMouseDown={(e) => e.stopPropagation()}>
        <div className="sethead">
          <div>
            <h2>Files</h2>
            <div className="scope">{label}</div>
          </div>
          <button type="button" className="fclose" aria-label="Close files" title="Close" onClick={onClose}>
            ×
          </button>
        </div>
        {warning && <p className="fwarn">{warning}</p>}
        <div className="fpanes">
          {pane('local', 'This computer', (entries) => queueDownloads(entries))}
          <div className="farrows">
            <button
              type="button"
              title="Upload the selected files"
              disabled={selection.local.length === 0}
              onClick={() => queueUploads(selectedOf('local').filter((e) => !e.isDir).map((e) => e.path))}
            >
              →
            </button>
            <button type="button" title="Download the selected files" disabled={selection.remote.length === 0} onClick={() => queueDownloads(selectedOf('remote'))}>
              ←
            </button>
          </div>
          {pane('remote', label, (entries) => queueUploads(entries.map((e) => e.path)), {
            outsideDrag,
            actions: (
              <>
                <button type="button" title="New folder" disabled={!listings.remote} onClick={() => setFolderName({ name: '', error: null, saving: false })}>
                  +
                </button>
                <button type="button" title="Delete the selected items" disabled={selection.remote.length === 0} onClick={() => void deleteSelected()}>
                  ×
                </button>
              </>
            ),
          })}
        </div>
        <div className="queuebar">
          <button type="button" className={`ftab${tab === 'queue' ? ' on' : ''}`} onClick={() => setTab('queue')}>
            Queue
            {active > 0 && ` · ${active}`}
            {failed > 0 && (
              <>
                {' · '}
                <span className="ferr">{failed} failed</span>
              </>
            )}
          </button>
          <button type="button" className={`ftab${tab === 'log' ? ' on' : ''}`} onClick={() => setTab('log')}>
            Log
          </button>
          {queue.length > 0 && (
            <button type="button" className="ftab r" onClick={() => transfers.current?.clearFinished()}>
              Clear finished
            </button>
          )}
        </div>
        <div className="flist">
          {tab === 'queue' ? <QueueList queue={queue} /> : <LogList log={log} />}
        </div>
        <div className="filefoot">
          <label>
            <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} /> Show hidden files
          </label>
          <span className="r">Folders are not transferred or deleted recursively — SFTP offers no way to preview what would go.</span>
        </div>
        {folderName && (
          <FormDialog
            title="New folder"
            submitLabel="Create"
            saving={folderName.saving}
            error={folderName.error}
            onSubmit={() => void createFolder()}
            onCancel={() => setFolderName(null)}
          >
            <div className="field">
              <label htmlFor="fp-folder">Name</label>
              <input
                id="fp-folder"
                className="pw"
                ref={focusOnMount}
                value={folderName.name}
                onChange={(e) => setFolderName({ ...folderName, name: e.target.value })}
              />
            </div>
          </FormDialog>
        )}
        {naming && (
          <FormDialog
            title="Save under which name?"
            submitLabel="Save"
            saving={false}
            error={naming.error}
            onSubmit={confirmName}
            onCancel={() => naming.answer(null)}
          >
            <p>
              The server calls this file <code>{visibleText(naming.remote)}</code>, which cannot be a file name here: it holds “/”
              or a NUL character, or is “.” or “..”.
            </p>
            <div className="field">
              <label htmlFor="fp-saveas">Save as</label>
              <input
                id="fp-saveas"
                className="pw"
                ref={focusOnMount}
                spellCheck={false}
                value={naming.value}
                onChange={(e) => setNaming({ ...naming, value: e.target.value, error: null })}
              />
            </div>
          </FormDialog>
        )}
      </div>
      {conflict && <ConflictDialog name={conflict.name} onAnswer={conflict.answer} />}
    </div>
  );
}

function QueueList({ queue }: { queue: readonly QueueItem[] }) {
  if (queue.length === 0) return <div className="fnone">Nothing queued. Select files and use the arrows, or drag them onto a pane.</div>;
  return (
    <>
      {queue.map((item) => {
        const measured = item.state === 'running' && item.total > 0;
        return (
          <div key={item.id} className={`qrow ${item.state}`}>
            <span>{item.direction === 'up' ? '↑' : '↓'}</span>
            <span className="fname" title={`${visibleText(item.from)} → ${visibleText(item.to)}`}>
              {visibleText(item.name)}
            </span>
            <span className="fsize">{formatSize(item.size || item.total)}</span>
            <span className="qstate">{measured ? `${Math.round((item.done * 100) / item.total)}%` : item.state}</span>
            <span className="qbar">{measured && <span style={{ width: `${(item.done * 100) / item.total}%` }} />}</span>
            {item.state === 'failed' && <span className="qerr">{item.error}</span>}
          </div>
        );
      })}
    </>
  );
}

function LogList({ log }: { log: LogEntry[] }) {
  if (log.length === 0) return <div className="fnone">Nothing yet.</div>;
  return (
    <>
      {log.map((entry, i) => (
        <div key={log.length - i} className={`logrow${entry.kind === 'error' ? ' ferr' : ''}`}>
          <span className="logtime">{entry.at.toLocaleTimeString()}</span> <span className="logtext">{entry.text}</span>
        </div>
      ))}
    </>
  );
}

function ConflictDialog({ name, onAnswer }: { name: string; onAnswer: (a: Answer) => void }) {
  return (
    <div
      className="scrim"
      onMouseDown={(e) => {
        e.stopPropagation();
        onAnswer('skip');
      }}
    >
      <div className="dlg" role="alertdialog" aria-modal="true" aria-label={`${visibleText(name)} already exists`} onMouseDown={(e) => e.stopPropagation()}>
        <h2>{visibleText(name)} already exists</h2>
        <p>Replacing it cannot be undone, and the existing file is not backed up first.</p>
        <div className="acts">
          <button type="button" onClick={() => onAnswer('skipAll')}>
            Skip all
          </button>
          <button type="button" onClick={() => onAnswer('skip')}>
            Skip
          </button>
          <button type="button" className="danger" onClick={() => onAnswer('overwriteAll')}>
            Overwrite all
          </button>
          <button type="button" className="primary" onClick={() => onAnswer('overwrite')}>
            Overwrite
          </button>
        </div>
      </div>
    </div>
  );
}
