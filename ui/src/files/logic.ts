// The files panel's decisions without React: sizes and dates as text, paths, the order and
// selection of a pane's rows, and the log.
import type { FileEntry } from '../clients/types';

export type Side = 'local' | 'remote';
export type SortKey = 'name' | 'size' | 'modified';

const UNITS = ['KB', 'MB', 'GB', 'TB'];

/** Bytes as text: empty for 0, whole bytes below 1 KiB, then one decimal below 10 of a unit. */
export function formatSize(bytes: number | null | undefined): string {
  if (!bytes) return '';
  if (bytes < 1024) return `${bytes} B`;
  let value = bytes / 1024;
  let unit = 0;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit++;
  }
  return `${value < 10 ? value.toFixed(1) : Math.round(value)} ${UNITS[unit]}`;
}

/** Unix seconds as a date in the user's locale; nothing when absent. */
export function formatDate(seconds: number | null | undefined): string {
  if (seconds === null || seconds === undefined) return '';
  return new Date(seconds * 1000).toLocaleDateString(undefined, { year: 'numeric', month: 'short', day: 'numeric' });
}

/** A name inside a folder; both sides of the panel separate with "/" on this platform. */
export function joinRemotePath(folder: string, name: string): string {
  const base = folder.replace(/\/+$/, '');
  return `${base}/${name}`;
}

/** Where a download of `name` lands in the local folder. */
export const joinLocalPath = joinRemotePath;

/** The file name of a local path: the text after its last "/". */
export const baseName = (path: string): string => path.slice(path.lastIndexOf('/') + 1);

/**
 * A name from the server may become a local file only when it names that one file in the chosen
 * folder: no "/", no NUL (the system would cut the path there, at another file), not "." or "..".
 */
export const isPlainFileName = (name: string): boolean =>
  name !== '' && name !== '.' && name !== '..' && !name.includes('/') && !name.includes('\0');

/** The local name offered for a server's name that is not a plain file name: "/" and NUL as "_". */
export function proposedLocalName(name: string): string {
  // eslint-disable-next-line no-control-regex
  const replaced = name.replace(/[/\u0000]/g, '_');
  return isPlainFileName(replaced) ? replaced : 'download';
}

const nameCollator = new Intl.Collator();

function compareBy(key: SortKey, a: FileEntry, b: FileEntry): number {
  if (key === 'name') return nameCollator.compare(a.name.toLowerCase(), b.name.toLowerCase());
  if (key === 'size') return a.size - b.size;
  return (a.modified ?? 0) - (b.modified ?? 0);
}

/**
 * The rows a pane shows: hidden entries left out unless asked for, folders first in both directions,
 * descending reversing the order within each group only, equal keys in listing order.
 */
export function shownEntries(entries: FileEntry[], key: SortKey, descending: boolean, showHidden: boolean): FileEntry[] {
  const visible = showHidden ? entries : entries.filter((e) => !e.name.startsWith('.'));
  // Array.prototype.sort is stable, so a tie keeps the listing's order.
  return [...visible].sort((a, b) => {
    if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
    const order = compareBy(key, a, b);
    return descending ? -order : order;
  });
}

export interface ClickMods {
  ctrl: boolean;
  shift: boolean;
}

/**
 * The selection after a click on the row `path`. Selections keep the order paths were added; Shift
 * extends from the most recently added row to the clicked one in the shown order.
 */
export function clickSelection(selected: string[], shown: string[], path: string, mods: ClickMods): string[] {
  if (mods.shift && selected.length > 0) {
    const from = shown.indexOf(selected[selected.length - 1]);
    const to = shown.indexOf(path);
    if (from >= 0 && to >= 0) {
      const range = shown.slice(Math.min(from, to), Math.max(from, to) + 1);
      return [...selected, ...range.filter((p) => !selected.includes(p))];
    }
  }
  if (mods.ctrl) return selected.includes(path) ? selected.filter((p) => p !== path) : [...selected, path];
  return [path];
}

export const LOG_LIMIT = 500;

export interface LogEntry {
  at: Date;
  kind: 'info' | 'error';
  text: string;
}

/** The log, newest first, keeps the last 500 entries. */
export const addLog = (log: LogEntry[], entry: LogEntry): LogEntry[] => [entry, ...log].slice(0, LOG_LIMIT);
