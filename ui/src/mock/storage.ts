// Browser-mode data lives in the page's local storage, one JSON document per key, read whole and
// written whole by every change.

export const STORAGE_FAILED = 'browser storage is full or unavailable — the change was not saved';

/** A refusal of the browser-mode substitutes: an error carrying one sentence. */
export function refuse(sentence: string): never {
  throw new Error(sentence);
}

/** What only the desktop program can do. */
export function needsDesktop(what: string): never {
  refuse(`${what} needs the desktop app`);
}

/** The stored document, or `fallback()` when it is absent, unreadable or not of the expected shape. */
export function readEntry<T>(key: string, fallback: () => T, valid: (value: unknown) => boolean): T {
  try {
    const text = localStorage.getItem(key);
    if (!text) return fallback();
    const value: unknown = JSON.parse(text);
    return valid(value) ? (value as T) : fallback();
  } catch {
    return fallback();
  }
}

/** Stores the whole document; a storage that refuses it fails the operation, leaving the old one. */
export function writeEntry(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    refuse(STORAGE_FAILED);
  }
}

export const isArray = (v: unknown) => Array.isArray(v);
export const isObject = (v: unknown) => typeof v === 'object' && v !== null && !Array.isArray(v);

/** Next id of a trigger, playbook or snippet list: the largest id plus one (1 for an empty list). */
export function nextId(list: { id: number }[]): number {
  return list.reduce((max, r) => Math.max(max, r.id), 0) + 1;
}
