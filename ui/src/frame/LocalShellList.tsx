import { useEffect, useState } from 'react';
import { inventoryClient } from '../backend';
import type { LocalShell } from '../clients/types';
import { ShieldIcon } from '../ui/ShieldIcon';
import type { OpenRequest } from './types';

/**
 * The local shells of the machine, each opened by a double-click or Enter. It stands in the
 * sidebar where the host tree goes until the tree exists.
 */
export function LocalShellList({ onOpen }: { onOpen: (request: OpenRequest) => void }) {
  const [shells, setShells] = useState<LocalShell[]>([]);
  useEffect(() => {
    inventoryClient.localShells().then(setShells, () => setShells([]));
  }, []);

  const open = (s: LocalShell) =>
    onOpen({ hostId: 0, label: s.label, admin: s.elevated, hostname: s.id, port: 0, username: '', protocol: 'local' });

  return (
    <div className="shells">
      {shells.length > 0 && <div className="sidehead">Local shells</div>}
      {shells.map((s) => (
        <div
          key={s.id}
          className="shellrow"
          role="button"
          tabIndex={0}
          title={`Double-click to open ${s.label}`}
          onDoubleClick={() => open(s)}
          onKeyDown={(e) => e.key === 'Enter' && open(s)}
        >
          <span className="dot" />
          <span className="shellname">{s.label}</span>
          {s.elevated && <ShieldIcon size={12} />}
        </div>
      ))}
    </div>
  );
}
