import type {
  GroupRow, HostAuth, HostDraft, HostRow, HostTreeData, ImportReport, InventoryApi, LocalShell, Playbook,
  PlaybookDraft, PlaybookTargets, Trigger, TriggerDraft,
} from '../clients/types';
import { isArray, isObject, needsDesktop, nextId, readEntry, refuse, writeEntry } from './storage';

interface InventoryDoc {
  /** The last id handed out; groups and hosts share it. */
  seq: number;
  groups: GroupRow[];
  hosts: HostRow[];
  auth?: Record<string, HostAuth>;
}

const TRIGGERS = 'vrlq.triggers';
const PLAYBOOKS = 'vrlq.playbooks';
/** How far the parent walk of a group move goes before it calls the hierarchy cyclic. */
const MAX_GROUP_DEPTH = 64;

/** The two settings of a group's layer that the browser keeps with the group itself. */
export const ACCENT_KEYS = ['tab_color', 'status_flag'] as const;
export type AccentKey = (typeof ACCENT_KEYS)[number];

const defaultAuth = (): HostAuth => ({ method: 'password', keyFile: null, inherited: true });

interface Listed {
  id: number;
  position: number;
}

/** Overlays a draft on the record with that id, or appends it as a new record when id is null. */
function saveRecord<D extends object>(key: string, list: (D & Listed)[], id: number | null, draft: D): number {
  if (id !== null) {
    const at = list.findIndex((r) => r.id === id);
    if (at >= 0) list[at] = { ...list[at], ...draft, id: list[at].id, position: list[at].position };
    writeEntry(key, list);
    return id;
  }
  const fresh = nextId(list);
  list.push({ ...draft, id: fresh, position: list.length });
  writeEntry(key, list);
  return fresh;
}

/** The host tree, playbooks and trigger rules kept in the browser's storage. */
export class InventoryMock implements InventoryApi {
  readonly KEY = 'vrlq.inventory.v1';

  seed(): InventoryDoc {
    return {
      seq: 6,
      groups: [
        { id: 1, parent_id: null, name: 'Production', tab_color: '#C4271E', status_flag: 'PRODUCTION' },
        { id: 2, parent_id: null, name: 'Staging', tab_color: '#B37400', status_flag: null },
      ],
      hosts: [
        { id: 3, group_id: 1, label: 'erp-app-01', hostname: '10.0.4.21', port: 22, protocol: 'ssh', username: 'root' },
        { id: 4, group_id: 1, label: 'erp-db-01', hostname: '10.0.4.22', port: 22, protocol: 'ssh', username: 'root' },
        { id: 5, group_id: 2, label: 'erp-stage', hostname: '10.0.9.11', port: 22, protocol: 'ssh', username: 'deploy' },
      ],
    };
  }

  read(): InventoryDoc {
    return readEntry(
      this.KEY,
      () => this.seed(),
      (v) => isObject(v) && typeof (v as InventoryDoc).seq === 'number' && isArray((v as InventoryDoc).groups) && isArray((v as InventoryDoc).hosts),
    );
  }

  write(doc: InventoryDoc): void {
    writeEntry(this.KEY, doc);
  }

  storedTriggers = (): Trigger[] => readEntry(TRIGGERS, () => [], isArray);
  putTriggers = (list: Trigger[]) => writeEntry(TRIGGERS, list);
  storedBooks = (): Playbook[] => readEntry(PLAYBOOKS, () => [], isArray);
  putBooks = (list: Playbook[]) => writeEntry(PLAYBOOKS, list);

  /** The tree as the back end reports it: each group with the accent and banner it shows, its own or inherited. */
  async load(): Promise<HostTreeData> {
    const doc = this.read();
    const byId = new Map(doc.groups.map((g) => [g.id, g]));
    const shown = (group: GroupRow, key: AccentKey): string | null => {
      for (let g: GroupRow | undefined = group, steps = 0; g && steps <= MAX_GROUP_DEPTH; g = byId.get(g.parent_id ?? NaN), steps++) {
        if (g[key] !== null) return g[key];
      }
      return null;
    };
    const groups = doc.groups.map((g) => ({ ...g, tab_color: shown(g, 'tab_color'), status_flag: shown(g, 'status_flag') }));
    return { groups, hosts: doc.hosts, warning: null };
  }

  /** The accent and banner a group sets itself (stored with the group), null where it inherits. */
  ownAccent(id: number): Record<AccentKey, string | null> | null {
    const group = this.read().groups.find((g) => g.id === id);
    return group ? { tab_color: group.tab_color, status_flag: group.status_flag } : null;
  }

  /** Sets or clears (null) one of a group's own accent keys; false when there is no such group. */
  setAccentKey(id: number, key: AccentKey, value: string | null): boolean {
    const doc = this.read();
    const group = doc.groups.find((g) => g.id === id);
    if (!group) return false;
    group[key] = value;
    this.write(doc);
    return true;
  }

  async addHost(draft: HostDraft): Promise<number> {
    const doc = this.read();
    const id = ++doc.seq;
    doc.hosts.push({ id, ...draft });
    this.write(doc);
    return id;
  }

  async updateHost(id: number, draft: HostDraft): Promise<void> {
    const doc = this.read();
    const at = doc.hosts.findIndex((h) => h.id === id);
    if (at < 0) refuse(`no host with id ${id}`);
    doc.hosts[at] = { id, ...draft };
    this.write(doc);
  }

  async deleteHost(id: number): Promise<void> {
    const doc = this.read();
    if (!doc.hosts.some((h) => h.id === id)) refuse(`no host with id ${id}`);
    doc.hosts = doc.hosts.filter((h) => h.id !== id);
    this.write(doc);
  }

  async addGroup(parentId: number | null, name: string): Promise<number> {
    const doc = this.read();
    const id = ++doc.seq;
    doc.groups.push({ id, parent_id: parentId, name, tab_color: null, status_flag: null });
    this.write(doc);
    return id;
  }

  async updateGroup(id: number, parentId: number | null, name: string): Promise<void> {
    const doc = this.read();
    const group = doc.groups.find((g) => g.id === id);
    if (!group) refuse(`no group with id ${id}`);
    let current = parentId;
    for (let steps = 0; current !== null; steps++) {
      if (current === id) refuse('cannot move a group inside one of its own children');
      if (steps > MAX_GROUP_DEPTH) refuse('group hierarchy is cyclic');
      const at: number = current;
      current = doc.groups.find((g) => g.id === at)?.parent_id ?? null;
    }
    group.parent_id = parentId;
    group.name = name;
    this.write(doc);
  }

  async deleteGroup(id: number): Promise<void> {
    const doc = this.read();
    if (!doc.groups.some((g) => g.id === id)) refuse(`no group with id ${id}`);
    const gone = new Set([id]);
    for (let grew = true; grew; ) {
      grew = false;
      for (const g of doc.groups) {
        if (g.parent_id !== null && gone.has(g.parent_id) && !gone.has(g.id)) {
          gone.add(g.id);
          grew = true;
        }
      }
    }
    doc.groups = doc.groups.filter((g) => !gone.has(g.id));
    for (const h of doc.hosts) if (h.group_id !== null && gone.has(h.group_id)) h.group_id = null;
    this.write(doc);
  }

  async setGroupAccent(id: number, tabColor: string | null, statusFlag: string | null): Promise<void> {
    const doc = this.read();
    const group = doc.groups.find((g) => g.id === id);
    if (!group) refuse(`no group with id ${id}`);
    group.tab_color = tabColor;
    group.status_flag = statusFlag;
    this.write(doc);
  }

  async importSshConfig(): Promise<ImportReport> {
    return { path: '~/.ssh/config', missing: true, added: 0, skipped: 0, left_out: [] };
  }

  async importPutty(): Promise<ImportReport> {
    return { path: 'the PuTTY registry', missing: true, added: 0, skipped: 0, left_out: [] };
  }

  async hostAuth(id: number): Promise<HostAuth> {
    return this.read().auth?.[id] ?? defaultAuth();
  }

  async setHostAuth(id: number, method: string | null, keyFile: string | null): Promise<void> {
    const doc = this.read();
    const auth = { ...doc.auth };
    if (method === null) delete auth[id];
    else auth[id] = { method, keyFile, inherited: false };
    doc.auth = auth;
    this.write(doc);
  }

  async localShells(): Promise<LocalShell[]> {
    return [];
  }

  async isElevated(): Promise<boolean> {
    return false;
  }

  async flashTaskbar(): Promise<void> {}

  async restartElevated(): Promise<void> {
    needsDesktop('running as Administrator');
  }

  async generateKey(): Promise<never> {
    needsDesktop('key generation');
  }

  async defaultKeyDir(): Promise<string> {
    return '';
  }

  async pickKeyFile(): Promise<string | null> {
    return null;
  }

  async playbooks(): Promise<Playbook[]> {
    return this.storedBooks();
  }

  async savePlaybook(id: number | null, draft: PlaybookDraft): Promise<number> {
    return saveRecord(PLAYBOOKS, this.storedBooks(), id, draft);
  }

  async deletePlaybook(id: number): Promise<void> {
    this.putBooks(this.storedBooks().filter((b) => b.id !== id));
  }

  /** No host is matched in the browser: every non-empty line comes back as missing. */
  async playbookTargets(targets: string): Promise<PlaybookTargets> {
    const missing = targets
      .split('\n')
      .map((line) => line.trim())
      .filter((line) => line !== '');
    return { hosts: [], missing };
  }

  async triggers(): Promise<Trigger[]> {
    return this.storedTriggers();
  }

  async saveTrigger(id: number | null, draft: TriggerDraft): Promise<number> {
    return saveRecord(TRIGGERS, this.storedTriggers(), id, draft);
  }

  async enableTrigger(id: number, enabled: boolean): Promise<void> {
    const list = this.storedTriggers();
    const rule = list.find((t) => t.id === id);
    if (!rule) return;
    rule.enabled = enabled;
    this.putTriggers(list);
  }

  async deleteTrigger(id: number): Promise<void> {
    this.putTriggers(this.storedTriggers().filter((t) => t.id !== id));
  }
}
