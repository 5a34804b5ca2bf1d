import type { ReactNode } from 'react';
import { browserMode, inventoryClient } from '../backend';
import type { GroupRow, HostDraft, HostRow, HostTreeData, ImportReport } from '../clients/types';
import { ConfirmDialog } from '../widgets/ConfirmDialog';
import { GroupDialog, type GroupLook } from './GroupDialog';
import { HostDialog } from './HostDialog';

/** The host tree's dialog on screen, if any. */
export type TreeDialog =
  | { kind: 'host'; host: HostRow | null; defaultGroup: number | null }
  | { kind: 'group'; group: GroupRow | null }
  | { kind: 'import'; report: ImportReport }
  | { kind: 'deleteHost'; host: HostRow }
  | { kind: 'deleteGroup'; group: GroupRow }
  | { kind: 'restart' }
  | null;

interface TreeDialogsProps {
  open: TreeDialog;
  tree: HostTreeData;
  saveHost: (host: HostRow | null, draft: HostDraft) => Promise<void>;
  saveGroup: (group: GroupRow | null, name: string, parentId: number | null, look: GroupLook | null) => Promise<void>;
  /** Closes the dialog and reads the tree again. */
  closeAndReload: () => Promise<void>;
  onClose: () => void;
}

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

/** The tree's dialogs: edit a host or group, an import's report, deletes, the elevated restart. */
export function TreeDialogs({ open, tree, saveHost, saveGroup, closeAndReload, onClose }: TreeDialogsProps) {
  const deleteDialog = (title: string, body: ReactNode, confirmLabel: string, remove: () => Promise<void>) => (
    <ConfirmDialog
      title={title}
      body={body}
      confirmLabel={confirmLabel}
      onConfirm={async () => {
        await remove();
        await closeAndReload();
      }}
      onCancel={onClose}
    />
  );
  switch (open?.kind) {
    case 'host':
      return <HostDialog host={open.host} groups={tree.groups} defaultGroup={open.defaultGroup} onSave={(draft) => saveHost(open.host, draft)} onCancel={onClose} />;
    case 'group':
      return <GroupDialog group={open.group} groups={tree.groups} onSave={(name, parentId, look) => saveGroup(open.group, name, parentId, look)} onCancel={onClose} />;
    case 'import':
      return (
        <ConfirmDialog
          title={open.report.missing ? 'Nothing to import' : 'Import finished'}
          body={importBody(open.report)}
          confirmLabel="Done"
          onConfirm={async () => onClose()}
          onCancel={onClose}
        />
      );
    case 'deleteHost':
      return deleteDialog(
        'Delete this host?',
        <>
          <b>{open.host.label}</b> ({open.host.hostname}:{open.host.port}) will be removed from the tree. Nothing on the server is touched.
        </>,
        'Delete host',
        () => inventoryClient.deleteHost(open.host.id),
      );
    case 'deleteGroup':
      return deleteDialog(
        'Delete this group?',
        <>
          <b>{open.group.name}</b> and any groups inside it will be removed. The hosts they contain are <b>kept</b> and moved to
          Ungrouped, so nothing in the inventory is lost — but they stop inheriting this group’s settings, including its accent.
        </>,
        'Delete group',
        () => inventoryClient.deleteGroup(open.group.id),
      );
    case 'restart':
      return (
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
            onClose();
          }}
          onCancel={onClose}
        />
      );
    default:
      return null;
  }
}
