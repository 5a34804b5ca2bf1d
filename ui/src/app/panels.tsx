// The panels the window opens over the stage, one line each: its key, its item in the sidebar, the
// chunk that draws it (loaded when first shown) and the props the root gives it. The sidebar draws
// its items from this table and the root shows the one open panel from it.
import type { ComponentProps, ComponentType } from 'react';
import type { HostRow } from '../clients/types';
import { Modal } from '../widgets/dialogs';
import { CloseRow } from '../widgets/parts';
import { withLineFeed } from '../workflow/snippetLogic';
import { onDemand } from './onDemand';

/** The workflow panels (triggers, playbooks, bench) get sidebar items only in builds that ship them. */
export const showWorkflowNav: boolean = __VRLQ_WORKFLOW__;

export type PanelKey = 'keys' | 'triggers' | 'playbooks' | 'bench' | 'snippets' | 'forwarding' | 'files' | 'vault';

/** What the root offers the open panel. */
export interface PanelContext {
  close: () => void;
  /** The session of the active tab, if it has one. */
  activeSessionId: string | undefined;
  writeToActive: (text: string) => void;
  runPlaybook: (hosts: HostRow[], commands: string[], name: string) => void;
  readTriggers: () => void;
  readVault: () => void;
  /** The session the files panel browses and its tab's label; none once that tab has no session. */
  files: { sessionId: string; label: string } | null;
}

interface PanelSpec<P> {
  key: PanelKey;
  /** The sidebar item's text, in the sidebar's order; none for a panel opened elsewhere. */
  nav?: string;
  /** The item's text is shown through `translate`. */
  translated?: boolean;
  /** The item's tooltip. */
  title?: string;
  workflow?: boolean;
  /** What draws the panel; none where the item opens something else (the root's own opener). */
  Component?: ComponentType<P>;
  /** The panel's props, or none while it cannot be shown. */
  props?: (c: PanelContext) => P | null;
}

export type Panel = PanelSpec<object>;

const panel = <P extends object>(spec: PanelSpec<P>) => spec as unknown as Panel;

const TriggersPanel = onDemand(() => import('../workflow/TriggersPanel'), 'TriggersPanel');
const FilesPanel = onDemand(() => import('../files/FilesPanel'), 'FilesPanel');

function TriggersBox({ onChanged, onClose }: { onChanged: () => void; onClose: () => void }) {
  return (
    <Modal label="Triggers" className="settings snips" onDismiss={onClose}>
      <TriggersPanel onChanged={onChanged} />
      <CloseRow onClose={onClose} />
    </Modal>
  );
}

/** A new session of the tab (it reconnected) gets a new files panel. */
function FilesOfSession(props: ComponentProps<typeof FilesPanel>) {
  return <FilesPanel key={props.sessionId} {...props} />;
}

export const panels: Panel[] = [
  panel({
    key: 'keys',
    nav: 'Keys and identities',
    translated: true,
    Component: onDemand(() => import('../vault/KeyGenDialog'), 'KeyGenDialog'),
    props: (c) => ({ onClose: c.close }),
  }),
  panel({ key: 'triggers', nav: 'Triggers', workflow: true, Component: TriggersBox, props: (c) => ({ onChanged: c.readTriggers, onClose: c.close }) }),
  panel({
    key: 'playbooks',
    nav: 'Playbooks',
    workflow: true,
    Component: onDemand(() => import('../workflow/PlaybooksPanel'), 'PlaybooksPanel'),
    props: (c) => ({ onRun: c.runPlaybook, onClose: c.close }),
  }),
  panel({
    key: 'bench',
    nav: 'ERPNext bench',
    workflow: true,
    Component: onDemand(() => import('../workflow/ErpPanel'), 'ErpPanel'),
    props: (c) => ({ sessionId: c.activeSessionId ?? null, onSend: (text: string) => c.writeToActive(`${text}\n`), onClose: c.close }),
  }),
  panel({
    key: 'snippets',
    nav: 'Snippets',
    Component: onDemand(() => import('../workflow/SnippetsPanel'), 'SnippetsPanel'),
    props: (c) => ({ canRun: c.activeSessionId !== undefined, onRun: (text: string) => c.writeToActive(withLineFeed(text)), onClose: c.close }),
  }),
  // Tunnels are settings: the item opens the settings dialog at them.
  panel({ key: 'forwarding', nav: 'Port forwarding', title: 'Tunnels are settings, so a group can share them' }),
  // Opened through the files gate, for the tab active at the time.
  panel({ key: 'files', nav: 'SFTP', Component: FilesOfSession, props: (c) => c.files && { ...c.files, onClose: c.close } }),
  panel({
    key: 'vault',
    Component: onDemand(() => import('../vault/VaultDialog'), 'VaultDialog'),
    props: (c) => ({ onClose: c.close, onChanged: c.readVault }),
  }),
];
