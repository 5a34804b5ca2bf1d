import { useCallback, useEffect, useRef, useState } from 'react';
import { filesClient } from '../backend';
import type { FileEntry } from '../clients/types';
import { failureText } from '../widgets/failure';
import { useEscape } from '../widgets/useEscape';
import { visibleText } from '../widgets/visibleText';
import { batchOverwrite, deleteEntries, downloadCandidates, uploadCandidates, type Answer, type Overwrite } from './batchPlan';
import { FilePanes } from './FilePanes';
import { ConflictDialog, NewFolderDialog, SaveAsDialog } from './FilesDialogs';
import { addLog, joinRemotePath, type LogEntry } from './logic';
import { TransferLists } from './TransferLists';
import { TransferQueue, type Candidate, type QueueItem } from './transferQueue';
import { useListings } from './useListings';
import './files.css';

export interface FilesPanelProps {
  /** The SSH session whose server the remote pane browses. */
  sessionId: string;
  /** The remote side's name (the tab's label). */
  label: string;
  onClose: () => void;
}

/** A question on screen; `id` tells one from the next, which may come before the first is drawn away. */
interface Asked<A> {
  id: number;
  name: string;
  answer: (a: A) => void;
}
let askedSeq = 0;

/**
 * Two panes (this computer and the session's server) with transfers between them, one at a time,
 * a queue with progress and a log.
 */
export function FilesPanel({ sessionId, label, onClose }: FilesPanelProps) {
  const [showHidden, setShowHidden] = useState(false);
  const [queue, setQueue] = useState<readonly QueueItem[]>([]);
  const [log, setLog] = useState<LogEntry[]>([]);
  const [warning, setWarning] = useState<string | null>(null);
  const [conflict, setConflict] = useState<Asked<Answer> | null>(null);
  const [naming, setNaming] = useState<Asked<string | null> | null>(null);
  const [newFolder, setNewFolder] = useState(false);
  const [outsideDrag, setOutsideDrag] = useState(false);

  const alive = useRef(true);
  /** Batches queue one after the other, so two never ask their questions at once. */
  const batches = useRef<Promise<void>>(Promise.resolve());
  const addEntry = useCallback((kind: LogEntry['kind'], text: string) => {
    setLog((l) => addLog(l, { at: new Date(), kind, text }));
  }, []);
  const failed = useCallback((text: string) => {
    setWarning(text);
    addEntry('error', text);
  }, [addEntry]);
  const { listings, listingsRef, selection, select, views, sortBy, load, reloadBoth } = useListings(sessionId, alive, failed);

  useEffect(() => {
    alive.current = true;
    addEntry('info', `Connected to ${label}`);
    for (const side of ['local', 'remote'] as const)
      (side === 'local' ? filesClient.localHome() : filesClient.home(sessionId)).then(
        (home) => load(side, home),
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
  useEffect(() => filesClient.onProgress((p) => p.id === sessionId && transfers.current?.progress(p.transfer, p.done, p.total)), [sessionId]);

  /** Puts a question on screen until it is answered. */
  const ask = <A,>(show: (q: Asked<A> | null) => void, name: string) =>
    new Promise<A>((answer) => show({ id: ++askedSeq, name, answer })).finally(() => show(null));

  /** Queues one batch; a name that exists on the target side asks unless an answer was for all files. */
  const queueBatch = (direction: QueueItem['direction'], build: (overwrite: Overwrite) => Promise<Candidate[]>) => {
    const batch = async () => {
      const candidates = await build(batchOverwrite((name) => ask(setConflict, name)));
      if (alive.current) transfers.current?.add(direction, candidates);
    };
    batches.current = batches.current.then(batch).catch(() => {});
  };
  const queueUploads = (paths: string[]) =>
    queueBatch('up', (overwrite) => uploadCandidates(paths, listingsRef.current.local, listingsRef.current.remote, overwrite, addEntry));
  const queueDownloads = (entries: FileEntry[]) =>
    queueBatch('down', (overwrite) => downloadCandidates(entries, listingsRef.current.local, overwrite, (remote) => ask(setNaming, remote), addEntry));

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

  /** A failure goes to the log, and back to the dialog so the name can be changed. */
  const createFolder = async (name: string) => {
    const remote = listingsRef.current.remote;
    if (!remote) return;
    try {
      await filesClient.mkdir(sessionId, joinRemotePath(remote.path, name));
    } catch (e) {
      addEntry('error', failureText(e));
      throw e;
    }
    addEntry('info', `Created ${visibleText(name)}`);
    void load('remote', remote.path);
  };
  const deleteSelected = async () => {
    const remote = listingsRef.current.remote;
    if (!remote) return;
    const chosen = remote.entries.filter((e) => selection.remote.includes(e.path));
    await deleteEntries((path, isDir) => filesClient.remove(sessionId, path, isDir), chosen, addEntry);
    if (alive.current) void load('remote', remote.path);
  };

  const escapeRef = useEscape(
    useCallback(() => {
      if (!conflict && !naming) onClose();
    }, [conflict, naming, onClose]),
  );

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
        <FilePanes
          {...{ label, listings, selection, views, showHidden, outsideDrag, onSort: sortBy, onSelect: select }}
          onLoad={(side, path) => void load(side, path)}
          upload={queueUploads}
          download={queueDownloads}
          onNewFolder={() => setNewFolder(true)}
          onDelete={() => void deleteSelected()}
        />
        <TransferLists queue={queue} log={log} onClearFinished={() => transfers.current?.clearFinished()} />
        <div className="filefoot">
          <label>
            <input type="checkbox" checked={showHidden} onChange={(e) => setShowHidden(e.target.checked)} /> Show hidden files
          </label>
          <span className="r">Folders are not transferred or deleted recursively — SFTP offers no way to preview what would go.</span>
        </div>
        {newFolder && <NewFolderDialog create={createFolder} onClose={() => setNewFolder(false)} />}
        {naming && <SaveAsDialog key={naming.id} remote={naming.name} onAnswer={naming.answer} />}
      </div>
      {conflict && <ConflictDialog key={conflict.id} name={conflict.name} onAnswer={conflict.answer} />}
    </div>
  );
}
