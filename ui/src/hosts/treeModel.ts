// What the host tree draws, worked out from the inventory: groups under their parents, hosts under
// their groups, and what opening a row asks the root for.
import type { GroupRow, HostRow, HostTreeData, LocalShell } from '../clients/types';
import type { OpenRequest } from '../frame/types';
import { emptyTree } from './lists';

export interface TreeIndex {
  /** Parent group id (null: the top) → its groups, in the inventory's order. */
  childGroups: Map<number | null, GroupRow[]>;
  /** Group id (null: ungrouped) → its hosts, in the inventory's order. */
  hostsOf: Map<number | null, HostRow[]>;
  groupById: Map<number, GroupRow>;
}

export function indexTree(tree: HostTreeData): TreeIndex {
  const childGroups = new Map<number | null, GroupRow[]>();
  for (const g of tree.groups) childGroups.set(g.parent_id, [...(childGroups.get(g.parent_id) ?? []), g]);
  const hostsOf = new Map<number | null, HostRow[]>();
  for (const h of tree.hosts) hostsOf.set(h.group_id, [...(hostsOf.get(h.group_id) ?? []), h]);
  return { childGroups, hostsOf, groupById: new Map(tree.groups.map((g) => [g.id, g])) };
}

/** A reply without the tree's lists draws as an empty tree rather than breaking the page. */
export function treeOrEmpty(loaded: HostTreeData | null | undefined): HostTreeData {
  return Array.isArray(loaded?.groups) && Array.isArray(loaded?.hosts) ? loaded : emptyTree;
}

/** The set with `id` added, or taken out when it was there. */
export function toggled(set: ReadonlySet<number>, id: number): Set<number> {
  const next = new Set(set);
  if (!next.delete(id)) next.add(id);
  return next;
}

/** user@host:port, as a host row's tooltip names it. */
export const hostWhere = (host: HostRow) => `${host.username ? `${host.username}@` : ''}${host.hostname}:${host.port}`;

/** A saved host's tab, with its group's accent and banner. */
export function hostRequest(host: HostRow, group: GroupRow | undefined): OpenRequest {
  const request: OpenRequest = {
    hostId: host.id,
    label: host.label,
    hostname: host.hostname,
    port: host.port,
    username: host.username,
    protocol: host.protocol,
  };
  if (group?.tab_color) request.accent = group.tab_color;
  if (group?.status_flag) request.flag = group.status_flag;
  return request;
}

export const shellRequest = (shell: LocalShell): OpenRequest => ({
  hostId: 0,
  label: shell.label,
  hostname: shell.id,
  port: 0,
  username: '',
  protocol: 'local',
  admin: shell.elevated,
});
