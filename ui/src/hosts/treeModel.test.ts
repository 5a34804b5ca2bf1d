import { describe, expect, it } from 'vitest';
import type { GroupRow, HostRow } from '../clients/types';
import { emptyTree } from './lists';
import { hostRequest, hostWhere, indexTree, shellRequest, toggled, treeOrEmpty } from './treeModel';

const group = (id: number, parent_id: number | null, name: string, tab_color: string | null = null, status_flag: string | null = null): GroupRow => ({
  id,
  parent_id,
  name,
  tab_color,
  status_flag,
});
const host = (id: number, group_id: number | null, label: string, where: string, username = ''): HostRow => {
  const [hostname, port] = where.split(':');
  return { id, group_id, label, hostname, port: Number(port), protocol: port === '23' ? 'telnet' : 'ssh', username };
};
const groups = [group(1, null, 'Production', '#C4271E', 'PRODUCTION'), group(2, 1, 'Databases'), group(3, null, 'Staging')];
const hosts = [host(10, 2, 'db', '10.0.4.22:22', 'root'), host(11, null, 'router', '192.168.1.1:23'), host(12, 2, 'db2', '10.0.4.23:2222')];

describe('indexTree', () => {
  it('places groups under their parents and hosts under their groups, keeping the order', () => {
    const index = indexTree({ groups, hosts, warning: null });
    expect(index.childGroups.get(null)!.map((g) => g.name)).toEqual(['Production', 'Staging']);
    expect(index.childGroups.get(1)!.map((g) => g.name)).toEqual(['Databases']);
    expect(index.hostsOf.get(2)!.map((h) => h.label)).toEqual(['db', 'db2']);
    expect(index.hostsOf.get(null)!.map((h) => h.label)).toEqual(['router']);
    expect(index.hostsOf.get(3)).toBeUndefined();
    expect(index.groupById.get(2)!.name).toBe('Databases');
  });
});

describe('treeOrEmpty', () => {
  it.each([null, undefined, {}, { groups: [] }, { groups: 'x', hosts: [] }])('draws %j as an empty tree', (reply) => {
    expect(treeOrEmpty(reply as never)).toBe(emptyTree);
  });
  it('keeps a whole tree', () => {
    const tree = { groups, hosts, warning: null };
    expect(treeOrEmpty(tree)).toBe(tree);
  });
});

describe('rows', () => {
  it('toggles a group in and out of a set without changing the old one', () => {
    const none = new Set<number>();
    const one = toggled(none, 4);
    expect([...one]).toEqual([4]);
    expect(none.size).toBe(0);
    expect([...toggled(one, 4)]).toEqual([]);
  });
  it('names where a host is, with its user when it has one', () => {
    expect(hosts.map(hostWhere)).toEqual(['root@10.0.4.22:22', '192.168.1.1:23', '10.0.4.23:2222']);
  });
  it('asks for a host with its own group accent and banner only when the group has them', () => {
    expect(hostRequest(hosts[1], undefined)).toEqual({ hostId: 11, label: 'router', hostname: '192.168.1.1', port: 23, username: '', protocol: 'telnet' });
    expect(hostRequest(hosts[0], groups[0])).toMatchObject({ accent: '#C4271E', flag: 'PRODUCTION' });
    expect(hostRequest(hosts[0], groups[1])).not.toHaveProperty('accent');
  });
  it('asks for a local shell by its id, with its rights', () => {
    expect(shellRequest({ id: 'bash', label: 'Bash', elevated: true })).toEqual({
      hostId: 0,
      label: 'Bash',
      hostname: 'bash',
      port: 0,
      username: '',
      protocol: 'local',
      admin: true,
    });
  });
});
