// @vitest-environment jsdom
import { act } from 'preact/test-utils';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { inventoryClient, settingsClient } from '../backend';
import type { GroupRow, HostRow } from '../clients/types';
import { byLabel, click, dblclick, q, qa, render, settle, submit, texts, type } from '../test-render';
import { HostTree } from './HostTree';

const GROUPS: GroupRow[] = [
  { id: 1, parent_id: null, name: 'Production', tab_color: '#C4271E', status_flag: 'PRODUCTION' },
  // Sets no colour or banner of its own: it shows Production's.
  { id: 2, parent_id: 1, name: 'Databases', tab_color: null, status_flag: null },
  { id: 3, parent_id: null, name: 'Staging', tab_color: null, status_flag: null },
];
const HOSTS: HostRow[] = [
  { id: 10, group_id: 2, label: 'erp-db-01', hostname: '10.0.4.22', port: 22, protocol: 'ssh', username: 'root' },
  { id: 11, group_id: null, label: 'router', hostname: '192.168.1.1', port: 23, protocol: 'telnet', username: '' },
];

/** The browser-mode store holds each group's own accent and banner with the group. */
function seed(groups = GROUPS, hosts = HOSTS) {
  localStorage.setItem('vrlq.inventory.v1', JSON.stringify({ seq: 20, groups, hosts }));
}

beforeEach(() => {
  localStorage.clear();
  vi.restoreAllMocks();
});

const tree = (onOpen = vi.fn(), onSettings = vi.fn()) => render(<HostTree onOpen={onOpen} onSettings={onSettings} />);
const row = (label: string) => qa('.host, .grp').find((r) => r.querySelector('.rowname')?.textContent === label)!;
const dialog = () => q('[role="dialog"]');

describe('HostTree', () => {
  it('shows only the empty text for a fresh store and no local shells', async () => {
    seed([], []);
    await tree();
    expect(q('.tree').textContent).toBe(
      'No saved hosts yet. Use + above to add one, or connect from the quick-connect box and add it afterwards.',
    );
    expect(q('.sidewarn')).toBeNull();
  });

  it('draws groups, sub-groups and hosts, ungrouped last, and collapses by id across reloads', async () => {
    seed();
    await tree();
    expect(texts('.tree .rowname, .grp.plain')).toEqual(['Production', 'Databases', 'erp-db-01', 'Staging', 'Ungrouped', 'router']);
    expect(row('Databases').style.paddingInlineStart).toBe('26px');
    expect(row('erp-db-01').title).toBe('root@10.0.4.22:22 — double-click to connect');
    expect(row('router').title).toBe('192.168.1.1:23 — double-click to connect');

    await click(row('Production'));
    expect(texts('.tree .rowname')).toEqual(['Production', 'Staging', 'router']);
    expect(row('Production').querySelector('.tri')!.textContent).toBe('▸');
    // A save reloads the tree; the group stays collapsed.
    await click(byLabel('Edit router'));
    await submit(q('form'));
    expect(texts('.tree .rowname')).toEqual(['Production', 'Staging', 'router']);
  });

  it('shows a bidirectional control in a label as its code point, so it reorders nothing', async () => {
    seed([], [
      { id: 12, group_id: null, label: 'bank\u202emoc.live', hostname: '10.0.0.1', port: 22, protocol: 'ssh', username: '' },
      { id: 13, group_id: null, label: 'db\u200f-\u2066x\u2069', hostname: '10.0.0.2', port: 22, protocol: 'ssh', username: '' },
    ]);
    await tree();
    expect(texts('.tree .rowname')).toEqual(['bank⟨U+202E⟩moc.live', 'db⟨U+200F⟩-⟨U+2066⟩x⟨U+2069⟩']);
  });

  it('opens a host with its own group’s accent and flag, an ungrouped host with neither', async () => {
    seed();
    const onOpen = vi.fn();
    await tree(onOpen);
    await dblclick(row('erp-db-01'));
    const enter = new KeyboardEvent('keydown', { key: 'Enter', bubbles: true });
    await settle();
    row('router').dispatchEvent(enter);
    expect(onOpen.mock.calls).toEqual([
      [{ hostId: 10, label: 'erp-db-01', hostname: '10.0.4.22', port: 22, username: 'root', protocol: 'ssh', accent: '#C4271E', flag: 'PRODUCTION' }],
      [{ hostId: 11, label: 'router', hostname: '192.168.1.1', port: 23, username: '', protocol: 'telnet' }],
    ]);
  });

  it('hands the settings scope and label of hosts and groups', async () => {
    seed();
    const onSettings = vi.fn();
    await tree(vi.fn(), onSettings);
    await click(byLabel('Settings for erp-db-01'));
    await click(byLabel('Settings for Databases'));
    expect(onSettings.mock.calls).toEqual([
      [{ kind: 'host', id: 10 }, 'Host: erp-db-01'],
      [{ kind: 'group', id: 2 }, 'Group: Databases'],
    ]);
    // The gear does not toggle the group.
    expect(row('Databases').querySelector('.tri')!.textContent).toBe('▾');
  });

  it('asks before deleting a host, and a group, then reloads', async () => {
    seed();
    await tree();
    await click(byLabel('Delete erp-db-01'));
    expect(dialog().querySelector('h2')!.textContent).toBe('Delete this host?');
    expect(dialog().querySelector('p')!.innerHTML).toBe(
      '<b>erp-db-01</b> (10.0.4.22:22) will be removed from the tree. Nothing on the server is touched.',
    );
    await click(q('.acts .danger'));
    expect(texts('.tree .rowname')).toEqual(['Production', 'Databases', 'Staging', 'router']);

    await click(byLabel('Delete Production'));
    expect(dialog().querySelector('p')!.textContent).toBe(
      'Production and any groups inside it will be removed. The hosts they contain are kept and moved to Ungrouped, so nothing in the inventory is lost — but they stop inheriting this group’s settings, including its accent.',
    );
    const failing = vi.spyOn(inventoryClient, 'deleteGroup').mockRejectedValueOnce('no group with id 1');
    await click(q('.acts .danger'));
    expect(q('.dlg .warn').textContent).toBe('no group with id 1');
    failing.mockRestore();
    await click(q('.acts .danger'));
    expect(dialog()).toBeNull();
    expect(texts('.tree .rowname, .grp.plain')).toEqual(['Staging', 'Ungrouped', 'router']);
  });

  it('shows the back end’s warning when the tree is not written to disk', async () => {
    seed();
    const warning = 'Saved hosts are not being written to disk: unable to open database file';
    vi.spyOn(inventoryClient, 'load').mockResolvedValue({ groups: [], hosts: HOSTS.slice(1), warning });
    await tree();
    expect(q('.sidewarn').textContent).toBe(warning);
    expect(texts('.tree .rowname')).toEqual(['router']);
  });

  it('shows a failed load in the warning box over an empty tree', async () => {
    seed();
    vi.spyOn(inventoryClient, 'load').mockRejectedValue('database is locked');
    await tree();
    expect(q('.sidewarn').textContent).toBe('database is locked');
    expect(q('.sidewarn').getAttribute('role')).toBe('status');
    expect(qa('.host')).toHaveLength(0);
  });

  it.each([
    [{ path: '/home/u/.ssh/config', missing: false, added: 1, skipped: 0, left_out: [] }, 'Import finished',
      'Read /home/u/.ssh/config. 1 host added. Nothing existing was changed, so this can be run again after editing the file.'],
    [{ path: '/home/u/.ssh/config', missing: false, added: 3, skipped: 2, left_out: [] }, 'Import finished',
      'Read /home/u/.ssh/config. 3 hosts added, 2 already in the tree and left alone. Nothing existing was changed, so this can be run again after editing the file.'],
    [{ path: '/home/u/.ssh/config', missing: false, added: 0, skipped: 0, left_out: [{ entry: 'bank', reason: 'the host name `decoy,bank` holds `,`' }] },
      'Import finished',
      'Read /home/u/.ssh/config. 0 hosts added. Nothing existing was changed, so this can be run again after editing the file.bank left out: the host name `decoy,bank` holds `,`'],
    [{ path: '~/.ssh/config', missing: true, added: 0, skipped: 0, left_out: [] }, 'Nothing to import',
      'The browser can read neither files nor the registry, so there is nothing to import here. Run the desktop app for ~/.ssh/config and PuTTY\'s saved sessions.'],
  ])('reports an import: %o', async (report, title, body) => {
    seed();
    const spy = vi.spyOn(inventoryClient, 'importSshConfig').mockResolvedValue(report);
    await tree();
    await click(byLabel('Add a host or group'));
    expect(byLabel('Add a host or group').getAttribute('aria-expanded')).toBe('true');
    await click(qa('.menu button').find((b) => b.textContent === 'Import ~/.ssh/config')!);
    expect(spy).toHaveBeenCalledWith(null);
    expect(q('.menu')).toBeNull();
    expect(dialog().querySelector('h2')!.textContent).toBe(title);
    expect(dialog().querySelector('p')!.textContent).toBe(body);
    await click(qa('.acts button').find((b) => b.textContent === 'Done')!);
    expect(dialog()).toBeNull();
  });

  it('shows an import failure as the command’s own text and keeps the tree', async () => {
    seed();
    let fail!: (reason: string) => void;
    vi.spyOn(inventoryClient, 'importPutty').mockReturnValue(new Promise((_, reject) => (fail = reject)));
    await tree();
    await click(byLabel('Add a host or group'));
    await click(qa('.menu button').find((b) => b.textContent === 'Import PuTTY sessions')!);
    // While it runs, both import entries say so and cannot be chosen again.
    await click(byLabel('Add a host or group'));
    expect(qa('.menu button').slice(2).map((b) => [b.textContent, (b as HTMLButtonElement).disabled])).toEqual([
      ['Importing…', true], ['Importing…', true],
    ]);
    await click(byLabel('Add a host or group'));
    await act(async () => fail('Command putty_import not found'));
    expect(q('.sidewarn').textContent).toBe('Command putty_import not found');
    expect(texts('.tree .rowname')).toContain('erp-db-01');
    await click(byLabel('Add a host or group'));
    expect(texts('.menu button')).toEqual(['New host', 'New group', 'Import ~/.ssh/config', 'Import PuTTY sessions']);
  });

  it.each([
    [false, 'shows the restart button, whose confirmation restarts'],
    [true, 'shows the admin badge and no restart button'],
  ])('local shells, elevated %s: %s', async (elevated) => {
    seed([], []);
    vi.spyOn(inventoryClient, 'localShells').mockResolvedValue([
      { id: 'bash', label: 'bash', elevated },
      { id: 'zsh', label: 'zsh', elevated },
    ]);
    vi.spyOn(inventoryClient, 'isElevated').mockResolvedValue(elevated);
    const restart = vi.spyOn(inventoryClient, 'restartElevated').mockResolvedValue();
    const onOpen = vi.fn();
    await tree(onOpen);
    expect(q('.treeempty')).toBeNull();
    await dblclick(row('zsh'));
    expect(onOpen).toHaveBeenCalledWith({ hostId: 0, label: 'zsh', hostname: 'zsh', port: 0, username: '', protocol: 'local', admin: elevated });
    expect(row('zsh').title).toBe('Double-click to open');
    expect(qa('.adminmark')).toHaveLength(elevated ? 2 : 0);
    if (elevated) {
      expect(q('.badge.admin').textContent).toBe('admin');
      expect(q('.badge.admin').title).toBe('Every local shell starts with Administrator rights');
      expect(byLabel('Restart as Administrator')).toBeNull();
      return;
    }
    expect(q('.badge.admin')).toBeNull();
    await click(byLabel('Restart as Administrator'));
    expect(texts('.tree .rowname')).toEqual(['Local shells', 'bash', 'zsh']); // the header did not toggle
    expect(dialog().querySelector('h2')!.textContent).toBe('Restart as Administrator?');
    expect(dialog().querySelector('p b')!.textContent).toBe('Every open session will close.');
    await click(qa('.acts button').find((b) => b.textContent === 'Restart')!);
    expect(restart).toHaveBeenCalledTimes(1);
    expect(dialog()).toBeNull();
  });
});

describe('HostDialog', () => {
  const openNew = async () => {
    seed();
    await tree();
    await click(byLabel('New host in Staging'));
  };

  it('refuses a port outside 1 to 65535 and an empty address, sending nothing', async () => {
    await openNew();
    const add = vi.spyOn(inventoryClient, 'addHost');
    await submit(q('form'));
    expect(q('form .warn').textContent).toBe('A hostname or address is required.');
    await type(q('#hd-address'), 'db.example');
    for (const port of ['70000', '0', '22.5', 'abc', '']) {
      await type(q('#hd-port'), port);
      await submit(q('form'));
      expect(q('form .warn').textContent).toBe('Port must be a whole number between 1 and 65535.');
    }
    expect(add).not.toHaveBeenCalled();
  });

  it('follows the protocol’s default port unless the user typed one', async () => {
    await openNew();
    const port = () => q<HTMLInputElement>('#hd-port').value;
    expect(port()).toBe('22');
    await type(q('#hd-protocol'), 'telnet');
    expect(port()).toBe('23');
    await type(q('#hd-protocol'), 'raw');
    expect(port()).toBe('23');
    await type(q('#hd-protocol'), 'ssh');
    expect(port()).toBe('22');
    await type(q('#hd-port'), '2222');
    await type(q('#hd-protocol'), 'telnet');
    expect(port()).toBe('2222');
    await type(q('#hd-protocol'), 'serial');
    expect(q('#hd-port')).toBeNull();
    expect(q('label[for="hd-address"]').textContent).toBe('Serial port');
  });

  it('adds a host in the preselected group, labelled by its address when the name is blank', async () => {
    await openNew();
    expect(q<HTMLSelectElement>('#hd-group').value).toBe('3');
    expect(q('button[type="submit"]').textContent).toBe('Add host');
    await type(q('#hd-name'), '   ');
    await type(q('#hd-address'), '  10.0.9.12 ');
    await type(q('#hd-user'), ' deploy ');
    await submit(q('form'));
    expect(dialog()).toBeNull();
    const stored = JSON.parse(localStorage.getItem('vrlq.inventory.v1')!).hosts.at(-1);
    expect(stored).toEqual({ id: 21, group_id: 3, label: '10.0.9.12', hostname: '10.0.9.12', port: 22, protocol: 'ssh', username: 'deploy' });
    expect(texts('.tree .rowname')).toContain('10.0.9.12');
  });

  it('edits authentication: a key file chosen, then reset to inherited', async () => {
    seed();
    await tree();
    vi.spyOn(inventoryClient, 'pickKeyFile').mockResolvedValue('/home/u/.ssh/id_ed25519');
    const setAuth = vi.spyOn(inventoryClient, 'setHostAuth');
    await click(byLabel('Edit erp-db-01'));
    expect(q('label[for="hd-auth"]').textContent).toBe('Authenticationinherited');
    await type(q('#hd-auth'), 'key');
    expect(q('label[for="hd-auth"]').textContent).toBe('Authentication');
    const browse = qa('button').find((b) => b.textContent === 'Browse…') as HTMLButtonElement;
    // The tests run as in an ordinary browser, where there is no file dialog.
    expect([browse.disabled, browse.title]).toEqual([true, 'Not available in the browser']);
    await type(q('#hd-key'), '/home/u/.ssh/id_ed25519');
    await submit(q('form'));
    expect(setAuth).toHaveBeenLastCalledWith(10, 'key', '/home/u/.ssh/id_ed25519');

    await click(byLabel('Edit erp-db-01'));
    expect(q<HTMLInputElement>('#hd-key').value).toBe('/home/u/.ssh/id_ed25519');
    await click(qa('button').find((b) => b.textContent === 'Reset to inherited')!);
    await submit(q('form'));
    expect(setAuth).toHaveBeenLastCalledWith(10, null, null);
  });

  it('stops before writing the host when the authentication cannot be saved', async () => {
    seed();
    await tree();
    vi.spyOn(inventoryClient, 'setHostAuth').mockRejectedValue('no host with id 10');
    const update = vi.spyOn(inventoryClient, 'updateHost');
    await click(byLabel('Edit erp-db-01'));
    await submit(q('form'));
    expect(q('form .warn').textContent).toBe('no host with id 10');
    expect(update).not.toHaveBeenCalled();
    expect(q<HTMLButtonElement>('button[type="submit"]').disabled).toBe(false);
  });
});

describe('GroupDialog', () => {
  it('keeps an inherited accent inherited when a child group is renamed', async () => {
    seed();
    await tree();
    const accent = vi.spyOn(inventoryClient, 'setGroupAccent');
    await click(byLabel('Edit Databases'));
    // The group's own layer is empty: it inherits, and shows its parent's values as placeholders.
    expect(q<HTMLSelectElement>('#gd-accent').value).toBe('');
    expect(q('#gd-accent option').textContent).toBe('Inherit from parent (Red — production)');
    expect(q<HTMLInputElement>('#gd-banner').value).toBe('');
    expect(q<HTMLInputElement>('#gd-banner').placeholder).toBe('PRODUCTION');
    expect(texts('#gd-parent option')).toEqual(['Top level', 'Production', 'Staging']);
    await type(q('#gd-name'), 'DBs');
    await submit(q('form'));
    expect(dialog()).toBeNull();
    expect(accent).not.toHaveBeenCalled();
    expect(await settingsClient.read({ kind: 'group', id: 2 })).toMatchObject({ own: [] });
  });

  it('writes the accent and banner the user changed, seeded from the group’s own layer', async () => {
    seed();
    await tree();
    const accent = vi.spyOn(inventoryClient, 'setGroupAccent');
    await click(byLabel('Edit Production'));
    expect(q<HTMLSelectElement>('#gd-accent').value).toBe('#C4271E');
    expect(q<HTMLInputElement>('#gd-banner').value).toBe('PRODUCTION');
    expect(texts('#gd-parent option')).toEqual(['Top level', 'Staging']);
    await type(q('#gd-banner'), '  ');
    await submit(q('form'));
    expect(accent).toHaveBeenCalledWith(1, '#C4271E', null);
  });

  it('adds a group with an accent, and refuses an empty name', async () => {
    seed([], []);
    await tree();
    const add = vi.spyOn(inventoryClient, 'addGroup');
    const accent = vi.spyOn(inventoryClient, 'setGroupAccent');
    await click(byLabel('Add a host or group'));
    await click(qa('.menu button').find((b) => b.textContent === 'New group')!);
    expect(q('button[type="submit"]').textContent).toBe('Add group');
    await submit(q('form'));
    expect(q('form .warn').textContent).toBe('A group needs a name.');
    expect(q('.swatch').textContent).toBe('Hosts take whatever the parent group sets.');
    await type(q('#gd-name'), ' Lab ');
    await type(q('#gd-accent'), '#2F9E5C');
    expect(q('.swatch').textContent).toBe('Hosts in this group carry this stripe, and their tabs this marker.');
    await submit(q('form'));
    expect(add).toHaveBeenCalledWith(null, 'Lab');
    expect(accent).toHaveBeenCalledWith(await add.mock.results[0].value, '#2F9E5C', null);
  });

  it('retries a new group whose accent failed without adding it twice', async () => {
    seed([], []);
    await tree();
    const add = vi.spyOn(inventoryClient, 'addGroup');
    const update = vi.spyOn(inventoryClient, 'updateGroup');
    vi.spyOn(inventoryClient, 'setGroupAccent').mockRejectedValueOnce('database is locked');
    await click(byLabel('Add a host or group'));
    await click(qa('.menu button').find((b) => b.textContent === 'New group')!);
    await type(q('#gd-name'), 'Lab');
    await type(q('#gd-accent'), '#2D6CB5');
    await submit(q('form'));
    expect(q('form .warn').textContent).toBe('database is locked');
    await type(q('#gd-name'), 'Lab 2');
    await submit(q('form'));
    expect(dialog()).toBeNull();
    expect(add).toHaveBeenCalledTimes(1);
    expect(update).toHaveBeenCalledWith(await add.mock.results[0].value, null, 'Lab 2');
    expect(texts('.tree .rowname')).toEqual(['Lab 2']);
    expect(q('.gchip').style.background).toBe('rgb(45, 108, 181)');
  });
});
