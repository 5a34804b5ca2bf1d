import { Fragment, type KeyboardEvent, type MouseEvent, type ReactNode } from 'react';
import type { GroupRow, HostRow, LocalShell, Scope } from '../clients/types';
import type { OpenRequest } from '../frame/types';
import { ShieldIcon } from '../widgets/ShieldIcon';
import { visibleText } from '../widgets/visibleText';
import { hostRequest, hostWhere, shellRequest, type TreeIndex } from './treeModel';

/** What a row's buttons ask the tree for. */
export interface RowActions {
  onOpen: (request: OpenRequest) => void;
  onSettings: (scope: Scope, label: string) => void;
  editHost: (host: HostRow) => void;
  deleteHost: (host: HostRow) => void;
  newHostIn: (group: GroupRow) => void;
  editGroup: (group: GroupRow) => void;
  deleteGroup: (group: GroupRow) => void;
  toggle: (groupId: number) => void;
}

/** Enter opens a focused row, as a double-click does. */
const onEnter = (open: () => void) => (e: KeyboardEvent) => {
  if (e.key === 'Enter' && e.target === e.currentTarget) open();
};

const stopDoubleClick = (e: MouseEvent) => e.stopPropagation();

function RowButton({ title, label, onClick, children }: { title: string; label: string; onClick: (e: MouseEvent) => void; children: ReactNode }) {
  return (
    <button type="button" className="rowbtn" title={title} aria-label={label} onClick={onClick}>
      {children}
    </button>
  );
}

export function HostItem({ host, index, actions }: { host: HostRow; index: TreeIndex; actions: RowActions }) {
  const group = host.group_id === null ? undefined : index.groupById.get(host.group_id);
  const openHost = () => actions.onOpen(hostRequest(host, group));
  return (
    <div
      className="host"
      tabIndex={0}
      title={`${visibleText(hostWhere(host))} — double-click to connect`}
      style={{ borderInlineStartColor: group?.tab_color ?? 'transparent' }}
      onDoubleClick={openHost}
      onKeyDown={onEnter(openHost)}
    >
      <span className="dot" />
      {/* A label is the user's or an import's text: a bidirectional control in it shows, not reorders. */}
      <span className="rowname">{visibleText(host.label)}</span>
      <span className="rowacts" onDoubleClick={stopDoubleClick}>
        <RowButton title="Edit" label={`Edit ${host.label}`} onClick={() => actions.editHost(host)}>
          ✎
        </RowButton>
        <RowButton title="Settings for this host" label={`Settings for ${host.label}`} onClick={() => actions.onSettings({ kind: 'host', id: host.id }, `Host: ${host.label}`)}>
          ⚙
        </RowButton>
        <RowButton title="Delete" label={`Delete ${host.label}`} onClick={() => actions.deleteHost(host)}>
          ×
        </RowButton>
      </span>
    </div>
  );
}

interface GroupItemProps {
  group: GroupRow;
  depth: number;
  index: TreeIndex;
  collapsed: ReadonlySet<number>;
  actions: RowActions;
}

/** A group's row, then (unless collapsed) its groups and its hosts. */
export function GroupItem({ group, depth, index, collapsed, actions }: GroupItemProps) {
  const isOpen = !collapsed.has(group.id);
  const stop = (action: () => void) => (e: MouseEvent) => {
    e.stopPropagation();
    action();
  };
  return (
    <Fragment>
      <div className="grp" style={{ paddingInlineStart: 14 + 12 * depth }} onClick={() => actions.toggle(group.id)}>
        <span className="tri">{isOpen ? '▾' : '▸'}</span>
        {group.tab_color && <span className="gchip" style={{ background: group.tab_color }} />}
        <b className="rowname">{group.name}</b>
        <span className="rowacts" onDoubleClick={stopDoubleClick}>
          <RowButton title="New host in this group" label={`New host in ${group.name}`} onClick={stop(() => actions.newHostIn(group))}>
            +
          </RowButton>
          <RowButton title="Edit group" label={`Edit ${group.name}`} onClick={stop(() => actions.editGroup(group))}>
            ✎
          </RowButton>
          <RowButton title="Settings for this group" label={`Settings for ${group.name}`} onClick={stop(() => actions.onSettings({ kind: 'group', id: group.id }, `Group: ${group.name}`))}>
            ⚙
          </RowButton>
          <RowButton title="Delete group" label={`Delete ${group.name}`} onClick={stop(() => actions.deleteGroup(group))}>
            ×
          </RowButton>
        </span>
      </div>
      {isOpen && (
        <>
          {(index.childGroups.get(group.id) ?? []).map((g) => (
            <GroupItem key={`g${g.id}`} group={g} depth={depth + 1} index={index} collapsed={collapsed} actions={actions} />
          ))}
          {(index.hostsOf.get(group.id) ?? []).map((h) => (
            <HostItem key={`h${h.id}`} host={h} index={index} actions={actions} />
          ))}
        </>
      )}
    </Fragment>
  );
}

interface ShellGroupProps {
  shells: readonly LocalShell[];
  open: boolean;
  elevated: boolean;
  onToggle: () => void;
  onRestart: () => void;
  onOpen: (request: OpenRequest) => void;
}

/** The machine's local shells, and the way to restart with Administrator rights. */
export function ShellGroup({ shells, open, elevated, onToggle, onRestart, onOpen }: ShellGroupProps) {
  return (
    <div className="shells">
      <div className="grp" onClick={onToggle}>
        <span className="tri">{open ? '▾' : '▸'}</span>
        <b className="rowname">Local shells</b>
        {elevated ? (
          <span className="badge admin" title="Every local shell starts with Administrator rights">
            <ShieldIcon size={11} />
            admin
          </span>
        ) : (
          <span className="rowacts" onDoubleClick={stopDoubleClick}>
            <button
              type="button"
              className="rowbtn shield"
              title="Restart as Administrator"
              aria-label="Restart as Administrator"
              onClick={(e) => {
                e.stopPropagation();
                onRestart();
              }}
            >
              <ShieldIcon size={13} />
            </button>
          </span>
        )}
      </div>
      {open &&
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
  );
}
