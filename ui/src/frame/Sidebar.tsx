import type { ReactNode } from 'react';
import { translate } from '../i18n';

/** Panels of the workflow features (triggers, playbooks, bench) get sidebar openers only in builds that ship them. */
export const showWorkflowNav: boolean = __VRLQ_WORKFLOW__;

export interface SidebarProps {
  /** The host tree; it takes the free height above the navigation items. */
  children: ReactNode;
  onKeys: () => void;
  onSnippets: () => void;
  onPortForwarding: () => void;
  onSftp: () => void;
  onTriggers: () => void;
  onPlaybooks: () => void;
  onBench: () => void;
}

/** The window's left column: the host tree, then the navigation items. */
export function Sidebar({ children, onKeys, onSnippets, onPortForwarding, onSftp, onTriggers, onPlaybooks, onBench }: SidebarProps) {
  return (
    <aside>
      <div className="tex" />
      <div className="sidetree">{children}</div>
      <nav className="sidefoot">
        <NavItem onClick={onKeys}>{translate('Keys and identities')}</NavItem>
        {showWorkflowNav && (
          <>
            <NavItem onClick={onTriggers}>Triggers</NavItem>
            <NavItem onClick={onPlaybooks}>Playbooks</NavItem>
            <NavItem onClick={onBench}>ERPNext bench</NavItem>
          </>
        )}
        <NavItem onClick={onSnippets}>Snippets</NavItem>
        <NavItem onClick={onPortForwarding} title="Tunnels are settings, so a group can share them">
          Port forwarding
        </NavItem>
        <NavItem onClick={onSftp}>SFTP</NavItem>
      </nav>
    </aside>
  );
}

function NavItem({ onClick, title, children }: { onClick: () => void; title?: string; children: ReactNode }) {
  return (
    <div className="navitem" role="button" tabIndex={0} title={title} onClick={onClick} onKeyDown={(e) => e.key === 'Enter' && onClick()}>
      {children}
    </div>
  );
}
