// Pieces the list panels (triggers, playbooks) share.

import { focusOnMount } from './focusOnMount';

export function PanelHead({ title, newLabel, onNew }: { title: string; newLabel: string; onNew: () => void }) {
  return (
    <div className="panelhead">
      <h2>{title}</h2>
      <button type="button" className="primary" onClick={onNew}>
        {newLabel}
      </button>
    </div>
  );
}

export function SaveCancel({ onSave, onCancel, disabled = false }: { onSave: () => void; onCancel: () => void; disabled?: boolean }) {
  return (
    <div className="row">
      <button type="button" className="primary" disabled={disabled} onClick={onSave}>
        Save
      </button>
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
    </div>
  );
}

/** The editor's first field: the name, focused when the editor opens. */
export function NameField({ value, onChange }: { value: string; onChange: (name: string) => void }) {
  return (
    <label>
      Name
      <input ref={focusOnMount} value={value} onChange={(e) => onChange(e.target.value)} />
    </label>
  );
}

/** The right-aligned "Close" row under a panel. */
export function CloseRow({ onClose }: { onClose: () => void }) {
  return (
    <div className="row end">
      <button type="button" onClick={onClose}>
        Close
      </button>
    </div>
  );
}
