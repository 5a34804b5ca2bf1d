import { useId, type KeyboardEvent } from 'react';
import { focusOnMount } from '../widgets/focusOnMount';

/** A labelled password field of the vault and key dialogs. */
export function PasswordField({ label, value, onChange, autoComplete, autoFocus, onKeyDown }: {
  label: string;
  value: string;
  onChange: (value: string) => void;
  autoComplete: 'new-password' | 'current-password';
  autoFocus?: boolean;
  onKeyDown?: (e: KeyboardEvent) => void;
}) {
  const id = useId();
  return (
    <div className="field">
      <label htmlFor={id}>{label}</label>
      <input
        id={id}
        className="pw"
        type="password"
        autoComplete={autoComplete}
        ref={autoFocus ? focusOnMount : undefined}
        value={value}
        onChange={(e) => onChange(e.target.value)}
        onKeyDown={onKeyDown}
      />
    </div>
  );
}
