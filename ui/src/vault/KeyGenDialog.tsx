import { useEffect, useId, useRef, useState } from 'react';
import { browserMode, inventoryClient } from '../backend';
import type { GeneratedKey } from '../clients/types';
import { Modal } from '../widgets/dialogs';
import { failureText } from '../widgets/failure';
import { PasswordField } from './PasswordField';
import { MISMATCH } from './VaultDialog';

export const keyTypes = [
  { value: 'ed25519', label: 'Ed25519 (recommended)', note: 'Short, fast, and strong. One size, so there is nothing to choose wrongly.' },
  { value: 'rsa', label: 'RSA', note: 'Use only for older servers that will not accept Ed25519.' },
] as const;
export const rsaKeySizes = [2048, 3072, 4096] as const;

/** Where the key goes: the folder without its trailing separators, one `/`, the file name. */
export function keyPath(folder: string, fileName: string): string {
  return `${folder.replace(/[\\/]+$/, '')}/${fileName.trim()}`;
}

/** The "New key pair" form, then what was made. */
export function KeyGenDialog({ onClose }: { onClose: () => void }) {
  const [type, setType] = useState<string>('ed25519');
  const [bits, setBits] = useState(3072);
  const [comment, setComment] = useState('');
  const [pass, setPass] = useState('');
  const [confirm, setConfirm] = useState('');
  const [fileName, setFileName] = useState('id_ed25519');
  const [folder, setFolder] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [result, setResult] = useState<GeneratedKey | null>(null);
  const [copied, setCopied] = useState(false);
  const [copyFailed, setCopyFailed] = useState(false);
  const typeField = useRef<HTMLSelectElement>(null);
  const ids = { type: useId(), bits: useId(), folder: useId(), name: useId(), comment: useId() };

  useEffect(() => {
    typeField.current?.focus();
    let current = true;
    inventoryClient.defaultKeyDir().then(
      (dir) => current && setFolder(dir),
      () => current && setFolder(''),
    );
    return () => {
      current = false;
    };
  }, []);

  const changeType = (next: string) => {
    if (fileName === `id_${type}`) setFileName(`id_${next}`);
    setType(next);
  };

  const generate = async () => {
    if (pass !== confirm) return setError(MISMATCH);
    if (fileName.trim() === '') return setError('Give the key a file name.');
    setBusy(true);
    setError(null);
    try {
      setResult(
        await inventoryClient.generateKey({
          keyType: type,
          bits: type === 'rsa' ? bits : 0,
          comment,
          passphrase: pass === '' ? null : pass,
          path: keyPath(folder, fileName),
        }),
      );
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const copy = async () => {
    try {
      await navigator.clipboard.writeText(result!.publicLine);
      setCopied(true);
    } catch {
      setCopyFailed(true);
    }
  };

  if (result) {
    return (
      <Modal label="Key created" onDismiss={onClose}>
        <h2>Key created</h2>
        <div className="facts">
          <span>Type</span>
          <span>{result.algorithm}</span>
          <span>Fingerprint</span>
          <span className="fp">{result.fingerprint}</span>
          <span>Private key</span>
          <span className="fp">{result.privatePath}</span>
          <span>Public key</span>
          <span className="fp">{result.publicPath}</span>
        </div>
        <p>
          Add this line to <code>~/.ssh/authorized_keys</code> on the server you want to reach. Until you do, the key opens nothing.
        </p>
        <pre className="publine">{result.publicLine}</pre>
        {copyFailed && <p className="warn">Could not reach the clipboard — select the line above instead.</p>}
        <div className="acts">
          <button type="button" onClick={() => void copy()}>
            {copied ? 'Copied' : 'Copy public key'}
          </button>
          <button type="button" className="primary" onClick={onClose}>
            Done
          </button>
        </div>
      </Modal>
    );
  }

  const chosen = keyTypes.find((k) => k.value === type) ?? keyTypes[0];
  return (
    <Modal label="New key pair" onDismiss={onClose}>
      <h2>New key pair</h2>
      <div className="row">
        <div className="field grow">
          <label htmlFor={ids.type}>Type</label>
          <select id={ids.type} ref={typeField} className="pw" value={type} onChange={(e) => changeType(e.target.value)}>
            {keyTypes.map((k) => (
              <option key={k.value} value={k.value}>
                {k.label}
              </option>
            ))}
          </select>
        </div>
        {type === 'rsa' && (
          <div className="field narrow">
            <label htmlFor={ids.bits}>Bits</label>
            <select id={ids.bits} className="pw" value={bits} onChange={(e) => setBits(Number(e.target.value))}>
              {rsaKeySizes.map((n) => (
                <option key={n} value={n}>
                  {n}
                </option>
              ))}
            </select>
          </div>
        )}
      </div>
      <p className="note">{chosen.note}</p>
      <div className="field">
        <label htmlFor={ids.folder}>Folder</label>
        <input id={ids.folder} className="pw mono" value={folder} onChange={(e) => setFolder(e.target.value)} />
      </div>
      <div className="field">
        <label htmlFor={ids.name}>File name</label>
        <input id={ids.name} className="pw mono" value={fileName} onChange={(e) => setFileName(e.target.value)} />
      </div>
      <div className="field">
        <label htmlFor={ids.comment}>Comment</label>
        <input
          id={ids.comment}
          className="pw"
          placeholder="you@machine — helps identify the key on a server"
          value={comment}
          onChange={(e) => setComment(e.target.value)}
        />
      </div>
      <PasswordField label="Passphrase" value={pass} onChange={setPass} autoComplete="new-password" />
      <PasswordField label="Confirm" value={confirm} onChange={setConfirm} autoComplete="new-password" />
      <p className="note">
        {pass !== ''
          ? 'The key file is encrypted. You will be asked for this each time it is used, unless it is loaded into an agent.'
          : 'Without a passphrase, anyone who copies this file can use the key. That is a real trade — convenient, and worth thinking about for anything reaching production.'}
      </p>
      {browserMode && <p className="warn">Running in a browser with no backend — key generation needs the desktop app.</p>}
      {error !== null && <p className="warn">{error}</p>}
      <div className="acts">
        <button type="button" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="primary" disabled={busy || browserMode} onClick={() => void generate()}>
          {busy ? 'Generating…' : 'Generate'}
        </button>
      </div>
    </Modal>
  );
}
