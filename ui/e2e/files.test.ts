// The files panel and its gate, with a scripted bridge in place of the back end.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { FileEntry } from '../src/clients/types';
import { fakeBridge, installFakeBridge, type FakeBridgeOptions } from './fakeBridge';
import { usePage } from './harness';
import { withoutWebgl } from './terminalPage';

const t = usePage();

type Entry = FileEntry;

const file = (dir: string, name: string, size = 10, modified: number | null = 1_700_000_000): Entry => ({
  name,
  path: `${dir === '/' ? '' : dir}/${name}`,
  isDir: false,
  isSymlink: false,
  size,
  modified,
  permissions: null,
});
const folder = (dir: string, name: string): Entry => ({ ...file(dir, name, 0, null), isDir: true });
const listing = (path: string, entries: Entry[]) => ({ path, parent: '/', entries });

const LOCAL = '/home/u';
const REMOTE = '/srv';

async function openPanel(local: Entry[], remote: Entry[], options: FakeBridgeOptions = {}) {
  const page = await t.newPage();
  await withoutWebgl(page);
  await installFakeBridge(page, {
    ...options,
    replies: {
      local_home: LOCAL,
      local_list: listing(LOCAL, local),
      sftp_home: REMOTE,
      sftp_list: listing(REMOTE, remote),
      sftp_upload: 10,
      sftp_download: 10,
      ...options.replies,
    },
  });
  await page.goto(t.url);
  await page.locator('footer .status').waitFor();
  await page.fill('input[name="t"]', 'db1');
  await page.press('input[name="t"]', 'Enter');
  await expect.poll(async () => (await fakeBridge(page).calls('session_open')).length).toBe(1);
  await fakeBridge(page).emit('session_state', { id: 's1', state: 'open' });
  await expect.poll(() => page.locator('footer .status').textContent()).toBe('Connected');
  await page.click('text=SFTP');
  await page.locator('[data-side="remote"] .frow, [data-side="remote"] .fempty:not(:has-text("Loading"))').first().waitFor();
  await page.locator('[data-side="local"] .frow, [data-side="local"] .fempty:not(:has-text("Loading"))').first().waitFor();
  return page;
}

const pane = (page: Page, side: 'local' | 'remote') => page.locator(`[data-side="${side}"]`);
const names = (page: Page, side: 'local' | 'remote') => pane(page, side).locator('.frow .fname').allTextContents();
const selectedNames = (page: Page, side: 'local' | 'remote') => pane(page, side).locator('.frow.sel .fname').allTextContents();
const row = (page: Page, side: 'local' | 'remote', name: string) => pane(page, side).locator('.frow', { has: page.locator(`.fname:text-is("${name}")`) });
const argsOf = async (page: Page, cmd: string) => (await fakeBridge(page).calls(cmd)).map(([, a]) => a);
const logTexts = async (page: Page) => {
  await page.click('.ftab:has-text("Log")');
  return page.locator('.logrow').evaluateAll((rows) => rows.map((r) => `${r.classList.contains('ferr') ? '! ' : ''}${r.querySelector('.logtext')?.textContent}`));
};

describe('files gate', () => {
  it('explains a connecting, a closed and a local-shell tab instead of opening the panel', async () => {
    const page = await t.newPage();
    await withoutWebgl(page);
    await installFakeBridge(page);
    await page.goto(t.url);
    await page.fill('input[name="t"]', 'db1');
    await page.press('input[name="t"]', 'Enter');
    await expect.poll(async () => (await fakeBridge(page).calls('session_open')).length).toBe(1);
    const dialog = page.locator('[role="dialog"]');
    const note =
      'Local shells, telnet, raw and serial sessions cannot carry files — SFTP is part of SSH, not something layered on top of any connection.';

    await fakeBridge(page).emit('session_state', { id: 's1', state: 'connecting' });
    await page.click('text=SFTP');
    expect(await dialog.locator('h2').textContent()).toBe('Files need a connected session');
    expect(await dialog.locator('p').allTextContents()).toEqual([
      'db1 is still connecting. Files travel over the session itself, so it has to be open first.',
      note,
    ]);
    await page.click('[role="dialog"] button.primary');

    await fakeBridge(page).emit('session_state', { id: 's1', state: 'closed' });
    await expect.poll(() => page.locator('footer .status').textContent()).toBe('Closed');
    await page.click('text=SFTP');
    expect(await dialog.locator('p').first().textContent()).toBe(
      'db1 is closed. Files travel over the session itself, so it has to be open first.',
    );
    await page.mouse.click(5, 5);
    expect(await dialog.count()).toBe(0);

    // An open local shell cannot carry files either.
    await page.dblclick('.shells .host');
    await expect.poll(async () => (await fakeBridge(page).calls('session_open')).length).toBe(2);
    await fakeBridge(page).emit('session_state', { id: 's2', state: 'open' });
    await expect.poll(() => page.locator('footer .status').textContent()).toBe('Connected');
    await page.click('text=SFTP');
    expect(await dialog.locator('h2').textContent()).toBe('Files need a connected session');
    expect(await dialog.locator('p').allTextContents()).toEqual([note]);
    expect(await fakeBridge(page).calls('sftp_home')).toEqual([]);
  });
});

describe('panes', () => {
  const remote = [
    file(REMOTE, 'b.txt', 300, 30),
    folder(REMOTE, 'Zeta'),
    file(REMOTE, 'Alpha', 100, 20),
    file(REMOTE, 'alpha', 100, 10),
    file(REMOTE, '.env', 5, 40),
    folder(REMOTE, 'app'),
  ];

  it('opens on both home folders and sorts folders first in both directions, ties in listing order', async () => {
    const page = await openPanel([file(LOCAL, 'x')], remote);
    expect(await page.locator('.filesbox h2').textContent()).toBe('Files');
    expect(await page.locator('.filesbox .scope').textContent()).toBe('db1');
    expect(await page.inputValue('[aria-label="db1 path"]')).toBe(REMOTE);
    expect(await page.inputValue('[aria-label="This computer path"]')).toBe(LOCAL);
    // A path reads left to right inside a right-to-left page ("/srv", not "srv/").
    const pathDirection = await page.evaluate(() => {
      const input = document.querySelector<HTMLInputElement>('[aria-label="db1 path"]')!;
      input.parentElement!.dir = 'rtl';
      return getComputedStyle(input).direction;
    });
    expect(pathDirection).toBe('ltr');
    expect(await argsOf(page, 'sftp_list')).toEqual([{ id: 's1', path: REMOTE }]);

    expect(await names(page, 'remote')).toEqual(['app', 'Zeta', 'Alpha', 'alpha', 'b.txt']);
    const head = (label: string) => pane(page, 'remote').locator('.fcols button', { hasText: label });
    await head('Name').click();
    expect(await head('Name').textContent()).toBe('Name ▾');
    expect(await names(page, 'remote')).toEqual(['Zeta', 'app', 'b.txt', 'Alpha', 'alpha']);
    await head('Size').click();
    expect(await head('Size').textContent()).toBe('Size ▴');
    expect(await names(page, 'remote')).toEqual(['Zeta', 'app', 'Alpha', 'alpha', 'b.txt']);
    await head('Size').click();
    expect(await names(page, 'remote')).toEqual(['Zeta', 'app', 'b.txt', 'Alpha', 'alpha']);
    await head('Modified').click();
    expect(await names(page, 'remote')).toEqual(['Zeta', 'app', 'alpha', 'Alpha', 'b.txt']);
    await page.check('text=Show hidden files');
    await head('Modified').click();
    expect(await names(page, 'remote')).toEqual(['Zeta', 'app', '.env', 'b.txt', 'Alpha', 'alpha']);
    // The local pane keeps its own order.
    expect(await pane(page, 'local').locator('.fcols button.on').textContent()).toBe('Name ▴');

    // Double-clicking a folder loads it; the box shows the path of what arrived.
    await row(page, 'remote', 'app').dblclick();
    await expect.poll(() => argsOf(page, 'sftp_list')).toContainEqual({ id: 's1', path: '/srv/app' });
    await page.keyboard.press('Escape');
    expect(await page.locator('.filesbox').count()).toBe(0);
    // The panel lets go of the session's file client: a listing still running ends with it.
    await expect.poll(() => argsOf(page, 'sftp_release')).toEqual([{ id: 's1' }]);
  });

  it('selects with a click, adds with Ctrl and extends with Shift', async () => {
    const local = ['a', 'b', 'c', 'd', 'e'].map((n) => file(LOCAL, n));
    const page = await openPanel(local, []);
    const upload = page.locator('button[title="Upload the selected files"]');
    expect(await upload.isDisabled()).toBe(true);
    await row(page, 'local', 'b').click();
    expect(await selectedNames(page, 'local')).toEqual(['b']);
    expect(await upload.isDisabled()).toBe(false);
    await row(page, 'local', 'd').click({ modifiers: ['Control'] });
    expect(await selectedNames(page, 'local')).toEqual(['b', 'd']);
    await row(page, 'local', 'e').click({ modifiers: ['Shift'] });
    expect(await selectedNames(page, 'local')).toEqual(['b', 'd', 'e']);
    await row(page, 'local', 'd').click({ modifiers: ['Control'] });
    expect(await selectedNames(page, 'local')).toEqual(['b', 'e']);
    // Shift extends from the row added last (e) back to a.
    await row(page, 'local', 'a').click({ modifiers: ['Shift'] });
    expect(await selectedNames(page, 'local')).toEqual(['a', 'b', 'c', 'd', 'e']);
    await row(page, 'local', 'c').click();
    expect(await selectedNames(page, 'local')).toEqual(['c']);
  });
});

describe('transfers', () => {
  it('asks about each existing name; "Skip all" skips the rest of the batch, and the next batch asks again', async () => {
    const local = ['a.txt', 'b.txt', 'c.txt', 'd.txt'].map((n) => file(LOCAL, n, 2048));
    const remote = ['a.txt', 'b.txt', 'c.txt'].map((n) => file(REMOTE, n));
    const page = await openPanel(local, remote);
    await row(page, 'local', 'a.txt').click();
    await row(page, 'local', 'd.txt').click({ modifiers: ['Shift'] });
    await page.click('button[title="Upload the selected files"]');

    const question = page.locator('[role="alertdialog"]');
    expect(await question.locator('h2').textContent()).toBe('a.txt already exists');
    expect(await question.locator('p').textContent()).toBe('Replacing it cannot be undone, and the existing file is not backed up first.');
    expect(await question.locator('button').allTextContents()).toEqual(['Skip all', 'Skip', 'Overwrite all', 'Overwrite']);
    await question.locator('button', { hasText: /^Overwrite$/ }).click();
    expect(await question.locator('h2').textContent()).toBe('b.txt already exists');
    await question.locator('button', { hasText: 'Skip all' }).click();
    expect(await question.count()).toBe(0);

    await expect.poll(() => argsOf(page, 'sftp_upload')).toEqual([
      { id: 's1', local: '/home/u/a.txt', remote: '/srv/a.txt', transfer: 'a.txt' },
      { id: 's1', local: '/home/u/d.txt', remote: '/srv/d.txt', transfer: 'd.txt' },
    ]);
    await expect.poll(() => page.locator('.qrow .qstate').allTextContents()).toEqual(['done', 'done']);
    expect(await logTexts(page)).toEqual([
      'd.txt — 10 B',
      'Uploading d.txt',
      'a.txt — 10 B',
      'Uploading a.txt',
      'c.txt skipped — already on the server',
      'b.txt skipped — already on the server',
      'Connected to db1',
    ]);

    // The policy lasts one batch: the next one asks again, and a press beside the question skips that file only.
    await row(page, 'local', 'b.txt').click();
    await row(page, 'local', 'c.txt').click({ modifiers: ['Shift'] });
    await page.click('button[title="Upload the selected files"]');
    expect(await question.locator('h2').textContent()).toBe('b.txt already exists');
    await page.mouse.click(5, 5);
    expect(await question.locator('h2').textContent()).toBe('c.txt already exists');
    await question.locator('button', { hasText: 'Skip all' }).click();
    expect(await page.locator('.filesbox').count()).toBe(1);
    expect((await argsOf(page, 'sftp_upload')).length).toBe(2);
  });

  it('logs a folder download as an error, and downloads into the local folder', async () => {
    const remote = [folder(REMOTE, 'docs'), file(REMOTE, 'r.log', 4096)];
    const page = await openPanel([], remote);
    await row(page, 'remote', 'docs').click();
    await row(page, 'remote', 'r.log').click({ modifiers: ['Shift'] });
    await page.click('button[title="Download the selected files"]');
    await expect.poll(() => argsOf(page, 'sftp_download')).toEqual([
      { id: 's1', remote: '/srv/r.log', local: '/home/u/r.log', transfer: 'r.log' },
    ]);
    await expect.poll(() => logTexts(page)).toContain('r.log — 10 B');
    expect((await logTexts(page)).slice(-2)).toEqual(['! docs is a folder — only files can be transferred', 'Connected to db1']);
  });

  it('marks a server name that cannot be a file name here and saves it only under a name the user gives', async () => {
    const nul = '.bash_login\0 (copy).txt';
    const remote = [
      { ...file(REMOTE, nul), path: `/srv/${nul}` },
      { ...file(REMOTE, 'sub/evil'), path: '/srv/sub/evil' },
      { ...file(REMOTE, '..'), path: '/srv/..' },
      file(REMOTE, 'invoice\u202efdp.exe'),
    ];
    const page = await openPanel([file(LOCAL, 'sub_evil')], remote);
    await page.check('text=Show hidden files');
    expect(await names(page, 'remote')).toEqual(['⚠ ..', '⚠ .bash_login␀ (copy).txt', 'invoice⟨U+202E⟩fdp.exe', '⚠ sub/evil']);
    expect(await pane(page, 'remote').locator('.fname.unsafe').count()).toBe(3);

    // Each name that cannot be one asks for the local name, offering one without "/" or NUL.
    await page.click('[data-side="remote"] .frow >> nth=0');
    await page.click('[data-side="remote"] .frow >> nth=1', { modifiers: ['Control'] });
    await page.click('[data-side="remote"] .frow >> nth=3', { modifiers: ['Control'] });
    await page.click('button[title="Download the selected files"]');
    const ask = page.getByRole('dialog', { name: 'Save under which name?' });
    await expect.poll(() => ask.locator('input').inputValue()).toBe('download');
    expect(await ask.locator('code').textContent()).toBe('..');
    await ask.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => ask.locator('input').inputValue()).toBe('.bash_login_ (copy).txt');
    expect(await ask.locator('code').textContent()).toBe('.bash_login␀ (copy).txt');
    await ask.locator('input').fill('saved copy.txt');
    await ask.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => ask.locator('input').inputValue()).toBe('sub_evil');
    await ask.locator('input').fill('a/b');
    await ask.getByRole('button', { name: 'Save' }).click();
    expect(await ask.locator('.warn').textContent()).toBe('A file name cannot be empty, hold “/” or a NUL character, or be “.” or “..”.');
    await ask.locator('input').fill('sub_evil');
    await ask.locator('input').press('Enter');
    // The name given exists here: the usual question, about that name.
    const question = page.getByRole('alertdialog');
    await expect.poll(() => question.locator('h2').textContent()).toBe('sub_evil already exists');
    await question.getByRole('button', { name: 'Overwrite', exact: true }).click();

    await expect.poll(() => argsOf(page, 'sftp_download')).toEqual([
      { id: 's1', remote: `/srv/${nul}`, local: '/home/u/saved copy.txt', transfer: 'saved copy.txt' },
      { id: 's1', remote: '/srv/sub/evil', local: '/home/u/sub_evil', transfer: 'sub_evil' },
    ]);
    await expect.poll(() => logTexts(page)).toContain('saved copy.txt — 10 B');
    expect(await logTexts(page)).toContain('.. skipped — no name to save it under');
  });

  it('shows bidirectional controls in names visibly in the panes, the queue and the conflict question', async () => {
    const flipped = 'invoice\u202efdp.exe';
    const page = await openPanel([file(LOCAL, flipped)], [file(REMOTE, flipped)], { hold: ['sftp_download'] });
    expect(await names(page, 'local')).toEqual(['invoice⟨U+202E⟩fdp.exe']);
    await page.click('[data-side="remote"] .frow');
    await page.click('button[title="Download the selected files"]');
    const question = page.getByRole('alertdialog');
    await expect.poll(() => question.locator('h2').textContent()).toBe('invoice⟨U+202E⟩fdp.exe already exists');
    await question.getByRole('button', { name: 'Overwrite', exact: true }).click();
    await expect.poll(() => page.locator('.qrow .fname').allTextContents()).toEqual(['invoice⟨U+202E⟩fdp.exe']);
    expect(await page.locator('.qrow .fname').getAttribute('title')).toBe('/srv/invoice⟨U+202E⟩fdp.exe → /home/u/invoice⟨U+202E⟩fdp.exe');
    expect(await logTexts(page)).toContain('Downloading invoice⟨U+202E⟩fdp.exe');
  });

  it('shows progress of the running item, then reloads both panes', async () => {
    const page = await openPanel([], [file(REMOTE, 'big.iso', 4000)], { hold: ['sftp_download'] });
    await row(page, 'remote', 'big.iso').dblclick(); // a file: nothing happens
    await row(page, 'remote', 'big.iso').click();
    await page.click('button[title="Download the selected files"]');
    await expect.poll(() => page.locator('.qrow .qstate').textContent()).toBe('0%');
    expect(await page.locator('.ftab').first().textContent()).toBe('Queue · 1');
    await fakeBridge(page).emit('sftp_progress', { id: 's2', transfer: 'big.iso', done: 3000, total: 4000 });
    await fakeBridge(page).emit('sftp_progress', { id: 's1', transfer: 'big.iso', done: 1000, total: 4000 });
    await expect.poll(() => page.locator('.qrow .qstate').textContent()).toBe('25%');
    const listsBefore = (await argsOf(page, 'local_list')).length;
    await fakeBridge(page).release('sftp_download', 4000);
    await expect.poll(() => page.locator('.qrow .qstate').textContent()).toBe('done');
    await expect.poll(async () => (await argsOf(page, 'local_list')).length).toBe(listsBefore + 1);
    expect(await page.locator('.ftab').first().textContent()).toBe('Queue');
    await page.click('text=Clear finished');
    expect(await page.locator('.flist').textContent()).toBe('Nothing queued. Select files and use the arrows, or drag them onto a pane.');
  });

  it('uploads rows dragged onto the remote pane and files dropped on the window from the desktop', async () => {
    const page = await openPanel([file(LOCAL, 'one.txt'), file(LOCAL, 'two.txt')], []);
    await row(page, 'local', 'two.txt').dragTo(pane(page, 'remote'));
    await expect.poll(() => argsOf(page, 'sftp_upload')).toEqual([{ id: 's1', local: '/home/u/two.txt', remote: '/srv/two.txt', transfer: 'two.txt' }]);
    // A drop on its own side does nothing.
    await row(page, 'local', 'one.txt').dragTo(pane(page, 'local'));

    await fakeBridge(page).emit('vrlq:drag-drop', { type: 'over', position: { x: 1, y: 1 } });
    await expect.poll(() => pane(page, 'remote').getAttribute('class')).toContain('dropping');
    await fakeBridge(page).emit('vrlq:drag-drop', { type: 'drop', paths: ['/tmp/a dir/photo.jpg'], position: { x: 1, y: 1 } });
    await expect.poll(async () => (await argsOf(page, 'sftp_upload')).length).toBe(2);
    expect((await argsOf(page, 'sftp_upload'))[1]).toEqual({ id: 's1', local: '/tmp/a dir/photo.jpg', remote: '/srv/photo.jpg', transfer: 'photo.jpg' });
    expect(await pane(page, 'remote').getAttribute('class')).not.toContain('dropping');
  });
});

describe('log', () => {
  it('keeps the newest 500 entries, newest first', async () => {
    const remote = Array.from({ length: 600 }, (_, i) => folder(REMOTE, `d${String(i + 1).padStart(3, '0')}`));
    const page = await openPanel([], remote);
    await row(page, 'remote', 'd001').click();
    await row(page, 'remote', 'd600').click({ modifiers: ['Shift'] });
    await page.click('button[title="Download the selected files"]');
    const texts = await logTexts(page);
    expect(texts).toHaveLength(500);
    expect(texts[0]).toBe('! d600 is a folder — only files can be transferred');
    expect(texts[499]).toBe('! d101 is a folder — only files can be transferred');
  });
});
