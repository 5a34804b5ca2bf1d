import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { inventoryClient } from '../backend';
import type { GroupRow, HostDraft, HostRow, HostTreeData, LocalShell, Scope } from '../clients/types';
import { failureText } from '../widgets/failure';
import type { OpenRequest } from '../frame/types';
import { AddMenu } from './AddMenu';
import type { GroupLook } from './GroupDialog';
import { emptyTree } from './lists';
import { TreeDialogs, type TreeDialog } from './TreeDialogs';
import { GroupItem, HostItem, ShellGroup, type RowActions } from './TreeRows';
import { indexTree, toggled, treeOrEmpty } from './treeModel';
import './hosts.css';

export interface HostTreeProps {
  onOpen: (request: OpenRequest) => void;
  onSettings: (scope: Scope, label: string) => void;
}

/** The sidebar's saved hosts in their groups, then the machine's local shells. */
export function HostTree({ onOpen, onSettings }: HostTreeProps) {
  const [tree, setTree] = useState<HostTreeData>(emptyTree);
  const [collapsed, setCollapsed] = useState<Set<number>>(() => new Set());
  const [open, setOpen] = useState<TreeDialog>(null);
  const [error, setError] = useState<string | null>(null);
  const [importing, setImporting] = useState(false);
  // Given with the page when the program lists them at start: the first paint shows them.
  const [shells, setShells] = useState<readonly LocalShell[]>(() => window.__VRLQ_IPC__?.localShells ?? []);
  const [shellsOpen, setShellsOpen] = useState(true);
  const [elevated, setElevated] = useState(false);
  /** The group the open new-group dialog has already added, if any. */
  const createdGroup = useRef<number | null>(null);

  const reload = useCallback(async () => {
    try {
      setTree(treeOrEmpty(await inventoryClient.load()));
      setError(null);
    } catch (e) {
      setTree(emptyTree);
      setError(failureText(e));
    }
  }, []);

  useEffect(() => {
    void reload();
    if (!window.__VRLQ_IPC__?.localShells)
      inventoryClient.localShells().then((list) => setShells(Array.isArray(list) ? list : []), () => setShells([]));
    inventoryClient.isElevated().then(setElevated, () => setElevated(false));
  }, [reload]);

  const index = useMemo(() => indexTree(tree), [tree.groups, tree.hosts]);

  const closeAndReload = async () => {
    setOpen(null);
    await reload();
  };

  const saveHost = async (host: HostRow | null, draft: HostDraft) => {
    if (host) await inventoryClient.updateHost(host.id, draft);
    else await inventoryClient.addHost(draft);
    await closeAndReload();
  };

  const saveGroup = async (group: GroupRow | null, name: string, parentId: number | null, look: GroupLook | null) => {
    // A new group whose accent could not be written exists already: trying again edits it, not adds another.
    let id = group?.id ?? createdGroup.current;
    if (id !== null) {
      await inventoryClient.updateGroup(id, parentId, name);
    } else {
      id = await inventoryClient.addGroup(parentId, name);
      createdGroup.current = id;
    }
    // Only a look the user changed is written, so inherited values stay inherited.
    if (look) await inventoryClient.setGroupAccent(id, look.tabColor, look.statusFlag);
    await closeAndReload();
  };

  const runImport = async (which: 'putty' | 'ssh') => {
    setImporting(true);
    try {
      const report = which === 'putty' ? await inventoryClient.importPutty(null) : await inventoryClient.importSshConfig(null);
      await reload();
      setOpen({ kind: 'import', report });
    } catch (e) {
      setError(failureText(e));
    } finally {
      setImporting(false);
    }
  };

  const actions: RowActions = {
    onOpen,
    onSettings,
    editHost: (host) => setOpen({ kind: 'host', host, defaultGroup: null }),
    deleteHost: (host) => setOpen({ kind: 'deleteHost', host }),
    newHostIn: (group) => setOpen({ kind: 'host', host: null, defaultGroup: group.id }),
    editGroup: (group) => setOpen({ kind: 'group', group }),
    deleteGroup: (group) => setOpen({ kind: 'deleteGroup', group }),
    toggle: (id) => setCollapsed((c) => toggled(c, id)),
  };

  const ungrouped = index.hostsOf.get(null) ?? [];
  const nothing = tree.groups.length === 0 && tree.hosts.length === 0 && shells.length === 0;
  const warning = error ?? tree.warning;
  return (
    <div className="hosttree">
      <div className="sidehead">
        <span>Sessions</span>
        <AddMenu
          importing={importing}
          onNewHost={() => setOpen({ kind: 'host', host: null, defaultGroup: null })}
          onNewGroup={() => {
            createdGroup.current = null;
            setOpen({ kind: 'group', group: null });
          }}
          onImport={(which) => void runImport(which)}
        />
      </div>
      {warning !== null && (
        <div className="sidewarn" role="status">
          {warning}
        </div>
      )}
      <div className="tree">
        {(index.childGroups.get(null) ?? []).map((g) => (
          <GroupItem key={`g${g.id}`} group={g} depth={0} index={index} collapsed={collapsed} actions={actions} />
        ))}
        {ungrouped.length > 0 && (
          <>
            {tree.groups.length > 0 && <div className="grp plain">Ungrouped</div>}
            {ungrouped.map((h) => (
              <HostItem key={`h${h.id}`} host={h} index={index} actions={actions} />
            ))}
          </>
        )}
        {shells.length > 0 && (
          <ShellGroup
            shells={shells}
            open={shellsOpen}
            elevated={elevated}
            onToggle={() => setShellsOpen((o) => !o)}
            onRestart={() => setOpen({ kind: 'restart' })}
            onOpen={onOpen}
          />
        )}
        {nothing && (
          <p className="treeempty">
            No saved hosts yet. Use <b>+</b> above to add one, or connect from the quick-connect box and add it afterwards.
          </p>
        )}
      </div>
      <TreeDialogs open={open} tree={tree} saveHost={saveHost} saveGroup={saveGroup} closeAndReload={closeAndReload} onClose={() => setOpen(null)} />
    </div>
  );
}
