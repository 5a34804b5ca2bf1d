import { useEffect, useState, type DragEvent, type MouseEvent, type ReactNode } from 'react';
import type { DirListing, FileEntry } from '../clients/types';
import { visibleText } from '../widgets/visibleText';
import { clickSelection, formatDate, formatSize, isPlainFileName, type Side, type SortKey } from './logic';

/** Why a name is marked: the server's name cannot be a file name on this side. */
export const NOT_PLAIN_NOTE = 'This name cannot be a file name here — a download asks for another';

/** What a drag between the panes carries: the entries dragged and the side they come from. */
export const DRAG_FILES = 'application/vrlq-files';
export const DRAG_SIDE = 'application/vrlq-side';

const COLUMNS: [SortKey, string][] = [
  ['name', 'Name'],
  ['size', 'Size'],
  ['modified', 'Modified'],
];

export interface FilePaneProps {
  side: Side;
  title: string;
  listing: DirListing | null;
  /** The rows in the order shown (hidden entries left out unless asked for, sorted). */
  shown: FileEntry[];
  sortKey: SortKey;
  descending: boolean;
  onSort: (key: SortKey) => void;
  selected: string[];
  onSelect: (paths: string[]) => void;
  onLoad: (path: string) => void;
  /** Marked as a drop target by a drag from outside the page. */
  outsideDrag?: boolean;
  /** Entries dragged onto this pane from the other one. */
  onDropEntries: (entries: FileEntry[]) => void;
  /** Extra head buttons (the remote pane's new folder and delete). */
  actions?: ReactNode;
}

/** Entries dropped on a pane from the other side, or none for data this page did not write. */
function droppedEntries(e: DragEvent, side: Side): FileEntry[] {
  const from = e.dataTransfer.getData(DRAG_SIDE);
  if ((from !== 'local' && from !== 'remote') || from === side) return [];
  try {
    const parsed: unknown = JSON.parse(e.dataTransfer.getData(DRAG_FILES));
    if (!Array.isArray(parsed)) return [];
    return parsed.filter(
      (x): x is FileEntry =>
        typeof x === 'object' && x !== null && typeof x.name === 'string' && typeof x.path === 'string' && typeof x.size === 'number' && x.isDir === false,
    );
  } catch {
    return [];
  }
}

/**
 * A name as a row shows it: controls and bidirectional controls visible, and a name that cannot be
 * a file name here ("/", NUL, "." or "..") marked.
 */
function FileName({ name, path }: { name: string; path: string }) {
  const plain = isPlainFileName(name);
  return (
    <span className={`fname${plain ? '' : ' unsafe'}`} title={plain ? visibleText(path) : `${visibleText(path)}\n${NOT_PLAIN_NOTE}`}>
      {!plain && <span className="fmark">⚠ </span>}
      {visibleText(name)}
    </span>
  );
}

const carriesEntries = (e: DragEvent) => e.dataTransfer.types.includes(DRAG_FILES);

/** One side of the files panel: path row, column heads and the rows of one folder. */
export function FilePane(props: FilePaneProps) {
  const { side, title, listing, shown, selected } = props;
  const [typed, setTyped] = useState(listing?.path ?? '');
  const [dropping, setDropping] = useState(false);
  // Whenever a listing arrives, the box shows its path again.
  useEffect(() => setTyped(listing?.path ?? ''), [listing]);

  const onRowClick = (e: MouseEvent, path: string) => {
    const mods = { ctrl: e.ctrlKey || e.metaKey, shift: e.shiftKey };
    props.onSelect(clickSelection(selected, shown.map((x) => x.path), path, mods));
  };

  const onDragStart = (e: DragEvent, entry: FileEntry) => {
    const dragged = selected.includes(entry.path) ? shown.filter((x) => !x.isDir && selected.includes(x.path)) : [entry];
    e.dataTransfer.setData(DRAG_FILES, JSON.stringify(dragged));
    e.dataTransfer.setData(DRAG_SIDE, side);
    e.dataTransfer.effectAllowed = 'copy';
  };

  const dropHandlers = {
    onDragOver: (e: DragEvent) => {
      if (!carriesEntries(e)) return;
      e.preventDefault();
      e.dataTransfer.dropEffect = 'copy';
      setDropping(true);
    },
    onDragLeave: (e: DragEvent) => {
      if (!e.currentTarget.contains(e.relatedTarget as Node | null)) setDropping(false);
    },
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      setDropping(false);
      const entries = droppedEntries(e, side);
      if (entries.length > 0) props.onDropEntries(entries);
    },
  };

  let rows: ReactNode;
  if (!listing) rows = <div className="fempty">Loading…</div>;
  else if (shown.length === 0) rows = <div className="fempty">This folder is empty.</div>;
  else
    rows = shown.map((entry) => (
      <div
        key={entry.path}
        className={`frow${selected.includes(entry.path) ? ' sel' : ''}`}
        role="row"
        aria-selected={selected.includes(entry.path)}
        draggable={!entry.isDir}
        onDragStart={(e) => onDragStart(e, entry)}
        onClick={(e) => onRowClick(e, entry.path)}
        onDoubleClick={() => entry.isDir && props.onLoad(entry.path)}
      >
        <span className={entry.isDir ? 'kind folder' : 'kind'}>{entry.isDir ? '▸' : entry.isSymlink ? '↩' : ''}</span>
        <FileName name={entry.name} path={entry.path} />
        <span className="fsize">{entry.isDir ? '' : formatSize(entry.size)}</span>
        <span className="fdate">{formatDate(entry.modified)}</span>
      </div>
    ));

  return (
    <section className={`fpane${dropping || props.outsideDrag ? ' dropping' : ''}`} data-side={side} {...dropHandlers}>
      <div className="fhead">
        <b>{title}</b>
        <span className="fbtns">
          <button type="button" title="Refresh" onClick={() => listing && props.onLoad(listing.path)}>
            ⟳
          </button>
          {props.actions}
        </span>
      </div>
      <div className="fpath">
        <button type="button" title="Up one level" onClick={() => listing?.parent && props.onLoad(listing.parent)}>
          ↑
        </button>
        <input
          aria-label={`${title} path`}
          value={typed}
          spellCheck={false}
          onChange={(e) => setTyped(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') props.onLoad(typed);
          }}
        />
      </div>
      <div className="fcols">
        <span />
        {COLUMNS.map(([key, label]) => (
          <button type="button" key={key} className={props.sortKey === key ? 'on' : ''} onClick={() => props.onSort(key)}>
            {label}
            {props.sortKey === key ? (props.descending ? ' ▾' : ' ▴') : ''}
          </button>
        ))}
      </div>
      <div className="frows" role="grid" aria-label={title}>
        {rows}
      </div>
    </section>
  );
}
