import { useState } from 'react';
import { failureText } from '../widgets/failure';
import { focusOnMount } from '../widgets/focusOnMount';
import { FormDialog } from '../widgets/FormDialog';
import { visibleText } from '../widgets/visibleText';
import { badFileNameText, type Answer } from './batchPlan';
import { isPlainFileName, proposedLocalName } from './logic';

/** The question for a name that exists on the target side. */
export function ConflictDialog({ name, onAnswer }: { name: string; onAnswer: (a: Answer) => void }) {
  return (
    <div
      className="scrim"
      onMouseDown={(e) => {
        e.stopPropagation();
        onAnswer('skip');
      }}
    >
      <div className="dlg" role="alertdialog" aria-modal="true" aria-label={`${visibleText(name)} already exists`} onMouseDown={(e) => e.stopPropagation()}>
        <h2>{visibleText(name)} already exists</h2>
        <p>Replacing it cannot be undone, and the existing file is not backed up first.</p>
        <div className="acts">
          <button type="button" onClick={() => onAnswer('skipAll')}>
            Skip all
          </button>
          <button type="button" onClick={() => onAnswer('skip')}>
            Skip
          </button>
          <button type="button" className="danger" onClick={() => onAnswer('overwriteAll')}>
            Overwrite all
          </button>
          <button type="button" className="primary" onClick={() => onAnswer('overwrite')}>
            Overwrite
          </button>
        </div>
      </div>
    </div>
  );
}

/** The local name for a server's name that cannot be one; null when the user gives none. */
export function SaveAsDialog({ remote, onAnswer }: { remote: string; onAnswer: (name: string | null) => void }) {
  const [value, setValue] = useState(() => proposedLocalName(remote));
  const [error, setError] = useState<string | null>(null);
  const submit = () => {
    if (isPlainFileName(value)) onAnswer(value);
    else setError(badFileNameText);
  };
  return (
    <FormDialog title="Save under which name?" submitLabel="Save" saving={false} error={error} onSubmit={submit} onCancel={() => onAnswer(null)}>
      <p>
        The server calls this file <code>{visibleText(remote)}</code>, which cannot be a file name here: it holds “/” or a NUL
        character, or is “.” or “..”.
      </p>
      <div className="field">
        <label htmlFor="fp-saveas">Save as</label>
        <input
          id="fp-saveas"
          className="pw"
          ref={focusOnMount}
          spellCheck={false}
          value={value}
          onChange={(e) => {
            setValue(e.target.value);
            setError(null);
          }}
        />
      </div>
    </FormDialog>
  );
}

/**
 * The name of a new remote folder, asked in a dialog of the page (the window answers no
 * window.prompt); a blank name does nothing, as a cancel does, and a failure of `create` stays in
 * the dialog so the name can be changed.
 */
export function NewFolderDialog({ create, onClose }: { create: (name: string) => Promise<void>; onClose: () => void }) {
  const [name, setName] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [saving, setSaving] = useState(false);
  const submit = async () => {
    const trimmed = name.trim();
    if (!trimmed) {
      onClose();
      return;
    }
    setSaving(true);
    setError(null);
    try {
      await create(trimmed);
      onClose();
    } catch (e) {
      setSaving(false);
      setError(failureText(e));
    }
  };
  return (
    <FormDialog title="New folder" submitLabel="Create" saving={saving} error={error} onSubmit={() => void submit()} onCancel={onClose}>
      <div className="field">
        <label htmlFor="fp-folder">Name</label>
        <input id="fp-folder" className="pw" ref={focusOnMount} value={name} onChange={(e) => setName(e.target.value)} />
      </div>
    </FormDialog>
  );
}
