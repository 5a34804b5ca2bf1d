import { Fragment, useCallback, useEffect, useMemo, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { browserMode, inventoryClient } from '../backend';
import type { GroupRow, HostDraft, HostRow, HostTreeData, ImportReport, LocalShell, Scope } from '../clients/types';
import { ConfirmDialog } from '../widgets/ConfirmDialog';
import { failureText } from '../widgets/failure';
import { ShieldIcon } from '../widgets/ShieldIcon';
import { GroupDialog, type GroupLook } from './GroupDialog';
import { HostDialog } from './HostDialog';
import type { OpenRequest } from '../frame/types';
import { emptyTree } from './lists';
import './hosts.css';

export interface HostTreeProps {
  onOpen: (request: OpenRequest) => void;
  onSettings: (scope: Scope, label: string) => void;
}

type Open =
  | { kind: 'host'; host: HostRow | null; defaultGroup: number | null }
  | { kind: 'group'; group: GroupRow | null }
  | { kind: 'import'; report: ImportReport }
  | { kind: 'deleteHost'; host: HostRow }
  | { kind: 'deleteGroup'; group: GroupRow }
  | null;

function hostRequest(host: HostRow, group: GroupRow | undefined): OpenRequest {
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

const shellRequest = (shell: LocalShell): OpenRequest => ({
  hostId: 0,
  label: shell.label,
  hostname: shell.id,
  port: 0,
  username: '',
  protocol: 'local',
  admin: shell.elevated,
});

/** Enter opens a focused row, as a double-click does. */
const onEnter = (open: () => void) => (e: KeyboardEvent) => {
  if (e.key === 'Enter' && e.target === e.currentTarget) open();
};

function importBody(report: ImportReport): ReactNode {
  if (report.missing) {
    return browserMode ? (
      <>
        The browser can read neither files nor the registry, so there is nothing to import here. Run the desktop app for{' '}
        <code>~/.ssh/config</code> and PuTTY's saved sessions.
      </>
    ) : (
      <>
        Nothing found at <code>{report.path}</code>. Nothing was changed.
      </>
    );
  }
  return (
    <>
      Read <code>{report.path}</code>. <b>{report.added}</b> host{report.added === 1 ? '' : 's'} added
      {report.skipped > 0 && (
        <>
          , <b>{report.skipped}</b> already in the tree and left alone
        </>
      )}
      . Nothing existing was changed, so this can be run again after editing the file.
      {report.left_out.map((l, i) => (
        <span key={i} className="leftout">
          <br />
          <code>{l.entry}</code> left out: {l.reason}
        </span>
      ))}
    </>
  );
}

/** The sidebar's saved hosts in their groups, then the machine's local shells. */
export function HostTree({ onOpen, onSettings }: HostTreeProps) {
  const [tree, setTree] = useState<HostTreeData>(emptyTree);
  const [collapsed, setCollapsed] = useState<Set<number>>(() => new Set());
  const [open, setOpen] = useState<Open>(null);
  const [error, setError] = useState<string | null>(null);
  const [menu, setMenu] = useState(false);
  const [importing, setImporting] = useState(false);
  // Given with the page when the program lists them at start: the first paint shows them.
  const [shells, setShells] = useState<readonly LocalShell[]>(() => window.__VRLQ_IPC__?.localShells ?? []);
  const [shellsOpen, setShellsOpen] = useState(true);
  const [elevated, setElevated] = useState(false);
  const [restart, setRestart] = useState(false);
  /** The group the open new-group dialog has already added, if any. */
  const createdGroup = useRef<number | null>(null);

  const reload = useCallback(async () => {
    try {
      // A reply without the tree's lists draws as an empty tree rather than breaking the page.
      const loaded = await inventoryClient.load();
      setTree(Array.isArray(loaded?.groups) && Array.isArray(loaded?.hosts) ? loaded : emptyTree);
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

  const { childGroups, hostsOf, groupById } = useMemo(() => {
    const childGroups = new Map<number | null, GroupRow[]>();
    for (const g of tree.groups) childGroups.set(g.parent_id, [...(childGroups.get(g.parent_id) ?? []), g]);
    const hostsOf = new Map<number | null, HostRow[]>();
    for (const h of tree.hosts) hostsOf.set(h.group_id, [...(hostsOf.get(h.group_id) ?? []), h]);
    return { childGroups, hostsOf, groupById: new Map(tree.groups.map((g) => [g.id, g])) };
  }, [tree.groups, tree.hosts]);

  const toggle = (id: number) =>
    setCollapsed((c) => {
      const next = new Set(c);
      if (!next.delete(id)) next.add(id);
      return next;
    });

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
    setMenu(false);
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

  const hostRow = (host: HostRow) => {
    const group = host.group_id === null ? undefined : groupById.get(host.group_id);
    const openHost = () => onOpen(hostRequest(host, group));
    const where = `${host.username ? `${host.username}@` : ''}${host.hostname}:${host.port}`;
    return (
      <div
        key={`h${host.id}`}
        className="host"
        tabIndex={0}
        title={`${where} — double-click to connect`}
        style={{ borderInlineStartColor: group?.tab_color ?? 'transparent' }}
        onDoubleClick={openHost}
        onKeyDown={onEnter(openHost)}
      >
        <span className="dot" />
        <span className="rowname">{host.label}</span>
        <span className="rowacts" onDoubleClick={(e) => e.stopPropagation()}>
          <button type="button" className="rowbtn" title="Edit" aria-label={`Edit ${host.label}`} onClick={() => setOpen({ kind: 'host', host, defaultGroup: null })}>
            ✎
          </button>
          <button
            type="button"
            className="rowbtn"
            title="Settings for this host"
            aria-label={`Settings for ${host.label}`}
            onClick={() => onSettings({ kind: 'host', id: host.id }, `Host: ${host.label}`)}
          >
            ⚙
          </button>
          <button type="button" className="rowbtn" title="Delete" aria-label={`Delete ${host.label}`} onClick={() => setOpen({ kind: 'deleteHost', host })}>
            ×
          </button>
        </span>
      </div>
    );
  };

  const groupRows = (group: GroupRow, depth: number): ReactNode => {
    const isOpen = !collapsed.has(group.id);
    const stop = (action: () => void) => (e: React.MouseEvent) => {
      e.stopPropagation();
      action();
    };
    return (
      <Fragment key={`g${group.id}`}>
        <div className="grp" style={{ paddingInlineStart: 14 + 12 * depth }} onClick={() => toggle(group.id)}>
          <span className="tri">{isOpen ? '▾' : '▸'}</span>
          {group.tab_color && <span className="gchip" style={{ background: group.tab_color }} />}
          <b className="rowname">{group.name}</b>
          <span className="rowacts" onDoubleClick={(e) => e.stopPropagation()}>
            <button
              type="button"
              className="rowbtn"
              title="New host in this group"
              aria-label={`New host in ${group.name}`}
              onClick={stop(() => setOpen({ kind: 'host', host: null, defaultGroup: group.id }))}
            >
              +
            </button>
            <button type="button" className="rowbtn" title="Edit group" aria-label={`Edit ${group.name}`} onClick={stop(() => setOpen({ kind: 'group', group }))}>
              ✎
            </button>
            <button
              type="button"
              className="rowbtn"
              title="Settings for this group"
              aria-label={`Settings for ${group.name}`}
              onClick={stop(() => onSettings({ kind: 'group', id: group.id }, `Group: ${group.name}`))}
            >
              ⚙
            </button>
            <button type="button" className="rowbtn" title="Delete group" aria-label={`Delete ${group.name}`} onClick={stop(() => setOpen({ kind: 'deleteGroup', group }))}>
              ×
            </button>
          </span>
        </div>
        {isOpen && (
          <>
            {(childGroups.get(group.id) ?? []).map((g) => groupRows(g, depth + 1))}
            {(hostsOf.get(group.id) ?? []).map(hostRow)}
          </>
        )}
      </Fragment>
    );
  };

  const ungrouped = hostsOf.get(null) ?? [];
  const nothing = tree.groups.length === 0 && tree.hosts.length === 0 && shells.length === 0;
  const warning = error ?? tree.warning;
  return (
    <div className="hosttree">
      <div className="sidehead">
        <span>Sessions</span>
        <span className="addwrap">
          <button type="button" className="plus" title="Add" aria-label="Add a host or group" aria-expanded={menu} onClick={() => setMenu((m) => !m)}>
            +
          </button>
          {menu && (
            <>
              <div className="menuscrim" onMouseDown={() => setMenu(false)} />
              <div className="menu" role="menu">
                <button type="button" role="menuitem" onClick={() => (setMenu(false), setOpen({ kind: 'host', host: null, defaultGroup: null }))}>
                  New host
                </button>
                <button type="button" role="menuitem" onClick={() => {
                    setMenu(false);
                    createdGroup.current = null;
                    setOpen({ kind: 'group', group: null });
                  }}>
                  New group
                </button>
                <div className="sep" />
                <button type="button" role="menuitem" disabled={importing} onClick={() => runImport('ssh')}>
                  {importing ? 'Importing…' : 'Import ~/.ssh/config'}
                </button>
                <button type="button" role="menuitem" disabled={importing} onClick={() => runImport('putty')}>
                  {importing ? 'Importing…' : 'Import PuTTY sessions'}
                </button>
              </div>
            </>
          )}
        </span>
      </div>
      {warning !== null && (
        <div className="sidewarn" role="status">
          {warning}
        </div>
      )}
      <div className="tree">
        {(childGroups.get(null) ?? []).map((g) => groupRows(g, 0))}
        {ungrouped.length > 0 && (
          <>
            {tree.groups.length > 0 && <div className="grp plain">Ungrouped</div>}
            {ungrouped.map(hostRow)}
          </>
        )}
        {shells.length > 0 && (
          <div className="shells">
            <div className="grp" onClick={() => setShellsOpen((o) => !o)}>
              <span className="tri">{shellsOpen ? '▾' : '▸'}</span>
              <b className="rowname">Local shells</b>
              {elevated ? (
                <span className="badge admin" title="Every local shell starts with Administrator rights">
                  <ShieldIcon size={11} />
                  admin
                </span>
              ) : (
                <span className="rowacts" onDoubleClick={(e) => e.stopPropagation()}>
                  <button
                    type="button"
                    className="rowbtn shield"
                    title="Restart as Administrator"
                    aria-label="Restart as Administrator"
                    onClick={(e) => {
                      e.stopPropagation();
                      setRestart(true);
                    }}
                  >
                    <ShieldIcon size={13} />
                  </button>
                </span>
              )}
            </div>
            {shellsOpen &&
              shells.map((shell) => {
                const openShell = () => onOpen(shellRequest(shell));
                return (
                  <div key={shell.id} className="host" tabIndex={0} title="Double-click to open" onDoubleClick={openShell} onKeyDown={onEnter(openShell)}>
                    <span className="dot up" />
                    <span className="rowname">{shell.label}</span>
                    {shell.elevated && (
                      <span className="adminmark" title="Runs as Administrator">
                        <ShieldIcon size={12} />
                      </span>
                    )}
                  </div>
                );
              })}
          </div>
        )}
        {nothing && (
          <p className="treeempty">
            No saved hosts yet. Use <b>+</b> above to add one, or connect from the quick-connect box and add it afterwards.
          </p>
        )}
      </div>

      {open?.kind === 'host' && (
        <HostDialog
          host={open.host}
          groups={tree.groups}
          defaultGroup={open.defaultGroup}
          onSave={(draft) => saveHost(open.host, draft)}
          onCancel={() => setOpen(null)}
        />
      )}
      {open?.kind === 'group' && (
        <GroupDialog
          group={open.group}
          groups={tree.groups}
          onSave={(name, parentId, look) => saveGroup(open.group, name, parentId, look)}
          onCancel={() => setOpen(null)}
        />
      )}
      {open?.kind === 'import' && (
        <ConfirmDialog
          title={open.report.missing ? 'Nothing to import' : 'Import finished'}
          body={importBody(open.report)}
          confirmLabel="Done"
          onConfirm={async () => setOpen(null)}
          onCancel={() => setOpen(null)}
        />
      )}
      {open?.kind === 'deleteHost' && (
        <ConfirmDialog
          title="Delete this host?"
          body={
            <>
              <b>{open.host.label}</b> ({open.host.hostname}:{open.host.port}) will be removed from the tree. Nothing on the server is touched.
            </>
          }
          confirmLabel="Delete host"
          onConfirm={async () => {
            await inventoryClient.deleteHost(open.host.id);
            await closeAndReload();
          }}
          onCancel={() => setOpen(null)}
        />
      )}
      {open?.kind === 'deleteGroup' && (
        <ConfirmDialog
          title="Delete this group?"
          body={
            <>
              <b>{open.group.name}</b> and any groups inside it will be removed. The hosts they contain are <b>kept</b> and moved to
              Ungrouped, so nothing in the inventory is lost — but they stop inheriting this group’s settings, including its accent.
            </>
          }
          confirmLabel="Delete group"
          onConfirm={async () => {
            await inventoryClient.deleteGroup(open.group.id);
            await closeAndReload();
          }}
          onCancel={() => setOpen(null)}
        />
      )}
      {restart && (
        <ConfirmDialog
          title="Restart as Administrator?"
          body={
            <>
              An ordinary program cannot open an elevated console, so Vorlantique has to restart with Administrator rights itself.{' '}
              <b>Every open session will close.</b> You will be asked to approve the change by the system.
            </>
          }
          confirmLabel="Restart"
          onConfirm={async () => {
            await inventoryClient.restartElevated();
            setRestart(false);
          }}
          onCancel={() => setRestart(false)}
        />
      )}
    </div>
  );
}
