import { describe, expect, it } from 'vitest';
import type { FileEntry } from '../clients/types';
import { addLog, clickSelection, formatDate, formatSize, isPlainFileName, joinRemotePath, proposedLocalName, LOG_LIMIT, shownEntries, type LogEntry } from './logic';

describe('formatSize', () => {
  it.each([
    [0, ''],
    [null, ''],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024 KB'],
    [1048576, '1.0 MB'],
    [10485760, '10 MB'],
    [2 ** 40, '1.0 TB'],
    [2 ** 51, '2048 TB'],
  ])('%s bytes read %j', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });
});

describe('joinRemotePath', () => {
  it.each([
    ['/', 'a.txt', '/a.txt'],
    ['///', 'a.txt', '/a.txt'],
    ['', 'a.txt', '/a.txt'],
    ['/srv/www', 'index.html', '/srv/www/index.html'],
    ['/srv/www/', 'index.html', '/srv/www/index.html'],
    ['docs', 'r.txt', 'docs/r.txt'],
  ])('%j and %j give %j', (folder, name, path) => {
    expect(joinRemotePath(folder, name)).toBe(path);
  });
});

describe('formatDate', () => {
  it('shows nothing without a time and the year of a time', () => {
    expect(formatDate(null)).toBe('');
    expect(formatDate(1_700_000_000)).toContain('2023');
  });
});

describe('isPlainFileName', () => {
  it.each([
    ['notes.txt', true],
    ['.bashrc', true],
    ['..hidden', true],
    ['a\\b', true],
    ['', false],
    ['.', false],
    ['..', false],
    ['../x', false],
    ['sub/x', false],
    ['/etc/passwd', false],
    ['.bash_login\0 (copy).txt', false],
    ['\0', false],
  ])('%j is %s', (name, plain) => {
    expect(isPlainFileName(name)).toBe(plain);
  });

  it.each([
    ['.bash_login\0 (copy).txt', '.bash_login_ (copy).txt'],
    ['sub/evil', 'sub_evil'],
    ['/etc/passwd', '_etc_passwd'],
    ['.', 'download'],
    ['..', 'download'],
    ['', 'download'],
  ])('offers %j as %j to save under', (name, offered) => {
    expect(proposedLocalName(name)).toBe(offered);
    expect(isPlainFileName(proposedLocalName(name))).toBe(true);
  });
});

const entry = (name: string, isDir = false, size = 0, modified: number | null = null): FileEntry => ({
  name,
  path: `/d/${name}`,
  isDir,
  isSymlink: false,
  size,
  modified,
  permissions: null,
});

describe('shownEntries', () => {
  const listing = [entry('b', false, 5, 30), entry('Zeta', true), entry('Alpha', false, 5, null), entry('alpha', false, 1, 10), entry('.env', false, 9, 20), entry('a', true)];
  const names = (key: 'name' | 'size' | 'modified', desc: boolean, hidden = false) => shownEntries(listing, key, desc, hidden).map((e) => e.name);

  it.each([
    ['name', false, ['a', 'Zeta', 'Alpha', 'alpha', 'b']],
    ['name', true, ['Zeta', 'a', 'b', 'Alpha', 'alpha']],
    ['size', false, ['Zeta', 'a', 'alpha', 'b', 'Alpha']],
    ['size', true, ['Zeta', 'a', 'b', 'Alpha', 'alpha']],
    ['modified', false, ['Zeta', 'a', 'Alpha', 'alpha', 'b']],
    ['modified', true, ['Zeta', 'a', 'b', 'alpha', 'Alpha']],
  ] as const)('by %s, descending %s: folders first, ties in listing order', (key, desc, expected) => {
    expect(names(key, desc)).toEqual(expected);
  });

  it('shows names beginning with "." only on request', () => {
    expect(names('name', false, true)).toEqual(['a', 'Zeta', '.env', 'Alpha', 'alpha', 'b']);
  });
});

describe('clickSelection', () => {
  const shown = ['a', 'b', 'c', 'd', 'e'];
  const none = { ctrl: false, shift: false };
  const ctrl = { ctrl: true, shift: false };
  const shift = { ctrl: false, shift: true };

  it.each([
    ['a plain click selects only that row', ['a', 'c'], 'd', none, ['d']],
    ['Ctrl adds a row', ['a'], 'c', ctrl, ['a', 'c']],
    ['Ctrl removes a selected row', ['a', 'c'], 'a', ctrl, ['c']],
    ['Shift extends from the most recently added row', ['a', 'b'], 'd', shift, ['a', 'b', 'c', 'd']],
    ['Shift extends upwards in shown order', ['e', 'd'], 'b', shift, ['e', 'd', 'b', 'c']],
    ['Shift without a selection selects the row', [], 'c', shift, ['c']],
  ] as const)('%s', (_, selected, path, mods, expected) => {
    expect(clickSelection([...selected], shown, path, mods)).toEqual(expected);
  });
});

describe('addLog', () => {
  it(`keeps the newest ${LOG_LIMIT} entries, newest first`, () => {
    let log: LogEntry[] = [];
    for (let i = 1; i <= LOG_LIMIT + 1; i++) log = addLog(log, { at: new Date(), kind: 'info', text: `e${i}` });
    expect(log).toHaveLength(LOG_LIMIT);
    expect(log[0].text).toBe(`e${LOG_LIMIT + 1}`);
    expect(log[LOG_LIMIT - 1].text).toBe('e2');
  });
});
