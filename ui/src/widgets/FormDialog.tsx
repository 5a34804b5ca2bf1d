import type { FormEvent, ReactNode } from 'react';
import type { GroupRow } from '../clients/types';
import { useEscape } from './useEscape';

export interface FormDialogProps {
  title: string;
  submitLabel: string;
  saving: boolean;
  error: string | null;
  onSubmit: () => void;
  onCancel: () => void;
  children: ReactNode;
}

/**
 * A modal form: Enter in a field submits, Escape or a press outside the form cancels. The fields'
 * own checks run in `onSubmit`; the error text stands above the buttons.
 */
export function FormDialog({ title, submitLabel, saving, error, onSubmit, onCancel, children }: FormDialogProps) {
  const escapeRef = useEscape(onCancel);
  const submit = (e: FormEvent) => {
    e.preventDefault();
    onSubmit();
  };
  return (
    <div ref={escapeRef} className="scrim" onMouseDown={onCancel}>
      <form className="dlg" role="dialog" aria-modal="true" aria-label={title} onMouseDown={(e) => e.stopPropagation()} onSubmit={submit} noValidate>
        <h2>{title}</h2>
        {children}
        {error !== null && <p className="warn">{error}</p>}
        <div className="acts">
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button type="submit" className="primary" disabled={saving}>
            {submitLabel}
          </button>
        </div>
      </form>
    </div>
  );
}

/** A list of groups by name, after a first entry (`none`) that stands for no group. */
export function GroupField({ id, label, none, groups, value, onChange }: {
  id: string;
  label: string;
  none: string;
  groups: GroupRow[];
  value: number | null;
  onChange: (group: number | null) => void;
}) {
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <select
        id={id}
        className="pw"
        value={value === null ? '' : String(value)}
        onChange={(e) => onChange(e.target.value === '' ? null : Number(e.target.value))}
      >
        <option value="">{none}</option>
        {groups.map((g) => (
          <option key={g.id} value={g.id}>
            {g.name}
          </option>
        ))}
      </select>
    </div>
  );
}
