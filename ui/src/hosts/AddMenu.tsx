import { useState } from 'react';

interface AddMenuProps {
  importing: boolean;
  onNewHost: () => void;
  onNewGroup: () => void;
  onImport: (which: 'putty' | 'ssh') => void;
}

/** The sidebar head's "+": a new host or group, or an import. */
export function AddMenu({ importing, onNewHost, onNewGroup, onImport }: AddMenuProps) {
  const [open, setOpen] = useState(false);
  const choose = (action: () => void) => () => {
    setOpen(false);
    action();
  };
  return (
    <span className="addwrap">
      <button type="button" className="plus" title="Add" aria-label="Add a host or group" aria-expanded={open} onClick={() => setOpen((m) => !m)}>
        +
      </button>
      {open && (
        <>
          <div className="menuscrim" onMouseDown={() => setOpen(false)} />
          <div className="menu" role="menu">
            <button type="button" role="menuitem" onClick={choose(onNewHost)}>
              New host
            </button>
            <button type="button" role="menuitem" onClick={choose(onNewGroup)}>
              New group
            </button>
            <div className="sep" />
            <button type="button" role="menuitem" disabled={importing} onClick={choose(() => onImport('ssh'))}>
              {importing ? 'Importing…' : 'Import ~/.ssh/config'}
            </button>
            <button type="button" role="menuitem" disabled={importing} onClick={choose(() => onImport('putty'))}>
              {importing ? 'Importing…' : 'Import PuTTY sessions'}
            </button>
          </div>
        </>
      )}
    </span>
  );
}
