import type { ReactNode } from 'react';

/** One navigation item: what opens when it is pressed, its text and its tooltip. */
export interface NavEntry<K extends string> {
  key: K;
  label: string;
  title?: string;
}

export interface SidebarProps<K extends string> {
  /** The host tree; it takes the free height above the navigation items. */
  children: ReactNode;
  items: NavEntry<K>[];
  onOpen: (key: K) => void;
}

/** The window's left column: the host tree, then the navigation items. */
export function Sidebar<K extends string>({ children, items, onOpen }: SidebarProps<K>) {
  return (
    <aside>
      <div className="tex" />
      <div className="sidetree">{children}</div>
      <nav className="sidefoot">
        {items.map((item) => (
          <NavItem key={item.key} onClick={() => onOpen(item.key)} title={item.title}>
            {item.label}
          </NavItem>
        ))}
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
