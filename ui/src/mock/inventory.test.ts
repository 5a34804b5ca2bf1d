// @vitest-environment jsdom
import { beforeEach, describe, expect, it } from 'vitest';
import { InventoryMock } from './inventory';
import { STORAGE_FAILED } from './storage';

const KEY = 'vrlq.inventory.v1';
const stored = (key: string) => JSON.parse(localStorage.getItem(key)!);
const SEED_TEXT =
  '{"seq":6,"groups":[' +
  '{"id":1,"parent_id":null,"name":"Production","tab_color":"#C4271E","status_flag":"PRODUCTION"},' +
  '{"id":2,"parent_id":null,"name":"Staging","tab_color":"#B37400","status_flag":null}],"hosts":[' +
  '{"id":3,"group_id":1,"label":"erp-app-01","hostname":"10.0.4.21","port":22,"protocol":"ssh","username":"root"},' +
  '{"id":4,"group_id":1,"label":"erp-db-01","hostname":"10.0.4.22","port":22,"protocol":"ssh","username":"root"},' +
  '{"id":5,"group_id":2,"label":"erp-stage","hostname":"10.0.9.11","port":22,"protocol":"ssh","username":"deploy"}]}';

let inv: InventoryMock;
beforeEach(() => {
  localStorage.clear();
  inv = new InventoryMock();
});

/** Fills the storage so that no further write fits. */
function fillStorage() {
  const chunk = 'x'.repeat(256 * 1024);
  for (let i = 0; ; i++) {
    try {
      localStorage.setItem(`filler-${i}`, chunk);
    } catch {
      break;
    }
  }
  for (let size = chunk.length / 2; size >= 1; size = Math.floor(size / 2)) {
    try {
      localStorage.setItem(`filler-tail-${size}`, 'x'.repeat(size));
    } catch {
      /* the next smaller piece may still fit */
    }
  }
}

describe('InventoryMock host tree', () => {
  it('shows the seed without writing it, and stores it with the first change', async () => {
    const seed = JSON.parse(SEED_TEXT);
    expect(await inv.load()).toEqual({ groups: seed.groups, hosts: seed.hosts, warning: null });
    expect(localStorage.getItem(KEY)).toBeNull();
    expect(await inv.addGroup(null, 'Lab')).toBe(7);
    expect(localStorage.getItem(KEY)).toBe(
      SEED_TEXT.replace('"seq":6', '"seq":7').replace(
        '],"hosts"',
        ',{"id":7,"parent_id":null,"name":"Lab","tab_color":null,"status_flag":null}],"hosts"',
      ),
    );
    expect(await inv.addHost({ group_id: 7, label: 'lab1', hostname: 'h', port: 22, protocol: 'ssh', username: 'u' })).toBe(8);
  });

  it.each([['not json'], [''], ['null'], ['{"seq":1}'], ['[]']])('reads stored %j as the seed', async (text) => {
    localStorage.setItem(KEY, text);
    expect((await inv.load()).hosts).toHaveLength(3);
  });

  it('deletes a group with its subgroups and ungroups their hosts', async () => {
    const child = await inv.addGroup(1, 'Inner');
    await inv.addHost({ group_id: child, label: 'inner', hostname: 'h', port: 22, protocol: 'ssh', username: 'u' });
    await inv.deleteGroup(1);
    const { groups, hosts } = await inv.load();
    expect(groups.map((g) => g.name)).toEqual(['Staging']);
    expect(hosts.map((h) => [h.label, h.group_id])).toEqual([
      ['erp-app-01', null], ['erp-db-01', null], ['erp-stage', 2], ['inner', null],
    ]);
  });

  it('checks group moves', async () => {
    const own = 'cannot move a group inside one of its own children';
    await expect(inv.updateGroup(2, 2, 'Staging')).rejects.toThrow(own);
    await inv.updateGroup(2, 1, 'Staging');
    await expect(inv.updateGroup(1, 2, 'Production')).rejects.toThrow(own);
    await inv.updateGroup(2, 99, 'Staging');
    expect((await inv.load()).groups[1].parent_id).toBe(99);
    await expect(inv.updateGroup(42, null, 'x')).rejects.toThrow('no group with id 42');
  });

  it('calls a parent chain longer than the walk allows cyclic', async () => {
    let parent = 1;
    for (let i = 0; i < 66; i++) parent = await inv.addGroup(parent, `g${i}`);
    await expect(inv.updateGroup(2, parent, 'Staging')).rejects.toThrow('group hierarchy is cyclic');
  });

  it.each([
    ['updateHost', () => inv.updateHost(9, { group_id: null, label: 'x', hostname: 'x', port: 1, protocol: 'ssh', username: '' }), 'no host with id 9'],
    ['deleteHost', () => inv.deleteHost(9), 'no host with id 9'],
    ['deleteGroup', () => inv.deleteGroup(9), 'no group with id 9'],
    ['setGroupAccent', () => inv.setGroupAccent(9, null, null), 'no group with id 9'],
    ['restartElevated', () => inv.restartElevated(), 'running as Administrator needs the desktop app'],
    ['generateKey', () => inv.generateKey(), 'key generation needs the desktop app'],
  ])('%s refuses as an error and changes nothing', async (_, op, sentence) => {
    const failure = await op().then(() => null, (e: unknown) => e);
    expect(failure).toBeInstanceOf(Error);
    expect(String(failure)).toBe(`Error: ${sentence}`);
    expect(localStorage.getItem(KEY)).toBeNull();
  });

  it('keeps host authentication per host', async () => {
    const fallback = { method: 'password', keyFile: null, inherited: true };
    expect(await inv.hostAuth(3)).toEqual(fallback);
    await inv.setHostAuth(3, 'key', '/k/id');
    expect(await inv.hostAuth(3)).toEqual({ method: 'key', keyFile: '/k/id', inherited: false });
    expect(stored(KEY).auth).toEqual({ 3: { method: 'key', keyFile: '/k/id', inherited: false } });
    await inv.setHostAuth(3, null, null);
    expect(await inv.hostAuth(3)).toEqual(fallback);
  });

  it('answers the desktop-only operations with empty results', async () => {
    expect(await inv.importSshConfig()).toEqual({ path: '~/.ssh/config', missing: true, added: 0, skipped: 0, left_out: [] });
    expect(await inv.importPutty()).toEqual({ path: 'the PuTTY registry', missing: true, added: 0, skipped: 0, left_out: [] });
    expect([await inv.localShells(), await inv.isElevated(), await inv.defaultKeyDir(), await inv.pickKeyFile()])
      .toEqual([[], false, '', null]);
  });
});

describe('InventoryMock playbooks and triggers', () => {
  const book = { name: 'b', commands: 'uptime', targets: 'erp-stage', confirm: true };
  const rule = { name: 't', pattern: 'error', action: 'notify', body: '', enabled: true, scope: '' };

  it('saves playbooks by id', async () => {
    expect(await inv.savePlaybook(99, book)).toBe(99);
    expect(stored('vrlq.playbooks')).toEqual([]);
    expect(await inv.savePlaybook(null, book)).toBe(1);
    expect(await inv.savePlaybook(null, { ...book, name: 'c' })).toBe(2);
    await inv.savePlaybook(1, { ...book, name: 'renamed' });
    expect(localStorage.getItem('vrlq.playbooks')).toBe(
      '[{"name":"renamed","commands":"uptime","targets":"erp-stage","confirm":true,"id":1,"position":0},' +
        '{"name":"c","commands":"uptime","targets":"erp-stage","confirm":true,"id":2,"position":1}]',
    );
    await inv.deletePlaybook(2);
    expect(await inv.savePlaybook(null, book)).toBe(2);
  });

  it('matches no playbook target in the browser', async () => {
    expect(await inv.playbookTargets('erp-stage\n\n  erp-db-01 \n# note')).toEqual({
      hosts: [],
      missing: ['erp-stage', 'erp-db-01', '# note'],
    });
  });

  it('enables, disables and deletes trigger rules', async () => {
    const id = await inv.saveTrigger(null, rule);
    await inv.enableTrigger(id, false);
    await inv.enableTrigger(42, true);
    expect(await inv.triggers()).toEqual([{ ...rule, enabled: false, id, position: 0 }]);
    await inv.deleteTrigger(id);
    expect(await inv.triggers()).toEqual([]);
  });
});

describe('a browser storage that refuses writes', () => {
  it('fails the change with one sentence and keeps what was stored', async () => {
    await inv.addGroup(null, 'Before');
    const before = localStorage.getItem(KEY);
    fillStorage();
    const big = 'y'.repeat(64 * 1024);
    await expect(inv.addGroup(null, big)).rejects.toThrow(STORAGE_FAILED);
    await expect(inv.savePlaybook(null, { name: big, commands: '', targets: '', confirm: true })).rejects.toThrow(STORAGE_FAILED);
    expect(localStorage.getItem(KEY)).toBe(before);
    expect(localStorage.getItem('vrlq.playbooks')).toBeNull();
    expect((await inv.load()).groups.map((g) => g.name)).toEqual(['Production', 'Staging', 'Before']);
  });
});
