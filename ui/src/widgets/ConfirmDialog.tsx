import { useState, type ReactNode } from 'react';
import { failureText } from './failure';
import { focusOnMount } from './focusOnMount';
import { useEscape } from './useEscape';

export interface ConfirmDialogProps {
  title: string;
  body: ReactNode;
  confirmLabel: string;
  /** What confirming does; a failure keeps the dialog open and shows its text. */
  onConfirm: () => Promise<unknown>;
  /** Dismisses; the caller removes the dialog. */
  onCancel: () => void;
}

/** The generic confirmation: the confirming button is the dangerous one, and has the focus (Enter confirms). */
export function ConfirmDialog({ title, body, confirmLabel, onConfirm, onCancel }: ConfirmDialogProps) {
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const escapeRef = useEscape(onCancel);

  const confirm = async () => {
    setBusy(true);
    try {
      await onConfirm();
      // On success the caller removes the dialog; the button stays disabled until then.
    } catch (e) {
      setError(failureText(e));
      setBusy(false);
    }
  };

  return (
    <div ref={escapeRef} className="scrim" onMouseDown={onCancel}>
      <div className="dlg" role="dialog" aria-modal="true" aria-label={title} onMouseDown={(e) => e.stopPropagation()}>
        <h2>{title}</h2>
        <p>{body}</p>
        {error !== null && <p className="warn">{error}</p>}
        <div className="acts">
          <button type="button" onClick={onCancel}>
            Cancel
          </button>
          <button ref={focusOnMount} type="button" className="danger" disabled={busy} onClick={confirm}>
            {confirmLabel}
          </button>
        </div>
      </div>
    </div>
  );
}
