import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { vaultClient } from '../backend';
import type { VaultEntry, VaultStatus } from '../clients/types';
import { failureText } from '../widgets/failure';
import { secretRefLabel } from '../frame/HelpDialog';
import { Modal } from '../widgets/dialogs';
import { PasswordField } from './PasswordField';
import './vault.css';

export interface VaultDialogProps {
  onClose: () => void;
  /** Called after every reading of the vault's state, so the status bar follows. */
  onChanged: () => void;
}

export const MISMATCH = 'The two passphrases do not match.';

const storedNote = (n: number) => (n === 0 ? 'Nothing stored yet — tick “remember” when a password is asked for.' : `${n} secret${n === 1 ? '' : 's'} stored.`);

/** Create, unlock, list and forget, change the master passphrase, lock. */
export function VaultDialog({ onClose, onChanged }: VaultDialogProps) {
  const [status, setStatus] = useState<VaultStatus | null>(null);
  const [entries, setEntries] = useState<VaultEntry[]>([]);
  const [pass, setPass] = useState('');
  const [confirm, setConfirm] = useState('');
  const [fresh, setFresh] = useState('');
  const [freshConfirm, setFreshConfirm] = useState('');
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [changing, setChanging] = useState(false);
  const changed = useRef(onChanged);
  changed.current = onChanged;

  const refresh = useCallback(async () => {
    try {
      const s = await vaultClient.status();
      setStatus(s);
      setEntries(s.unlocked ? await vaultClient.list() : []);
    } catch (e) {
      setError(failureText(e));
    }
    changed.current();
  }, []);

  useEffect(() => {
    void refresh();
  }, [refresh]);

  const act = async (action: () => Promise<unknown>) => {
    setBusy(true);
    setError(null);
    try {
      await action();
      setPass('');
      setConfirm('');
      setFresh('');
      setFreshConfirm('');
      await refresh();
    } catch (e) {
      setError(failureText(e));
    } finally {
      setBusy(false);
    }
  };

  const canCreate = !busy && pass !== '' && pass === confirm;
  const canUnlock = !busy && pass !== '';
  const canChange = !busy && pass !== '' && fresh !== '' && fresh === freshConfirm;
  const onEnter = (ready: boolean, action: () => void) => (e: KeyboardEvent) => {
    if (e.key === 'Enter' && ready) action();
  };
  const create = () => void act(() => vaultClient.create(pass));
  const unlock = () => void act(() => vaultClient.unlock(pass));
  const change = () => void act(() => vaultClient.rekey(pass, fresh));

  const title = status && !status.exists ? 'Create the vault' : status && !status.unlocked ? 'Unlock the vault' : 'Vault';
  return (
    <Modal label={title} onDismiss={onClose}>
      <h2>{title}</h2>
      {status && !status.exists && (
        <>
          <p>
            Passwords and key passphrases are encrypted with a key derived from this passphrase. It is never stored, so{' '}
            <b>if you forget it the contents cannot be recovered</b> — there is no reset, by design.
          </p>
          <PasswordField label="Master passphrase" value={pass} onChange={setPass} autoComplete="new-password" autoFocus />
          <PasswordField label="Confirm" value={confirm} onChange={setConfirm} autoComplete="new-password" onKeyDown={onEnter(canCreate, create)} />
          {pass !== '' && confirm !== '' && pass !== confirm && <p className="warn">{MISMATCH}</p>}
        </>
      )}
      {status?.exists && !status.unlocked && (
        <>
          <p>Unlock to stop being asked for passwords this session.</p>
          <PasswordField label="Master passphrase" value={pass} onChange={setPass} autoComplete="current-password" autoFocus onKeyDown={onEnter(canUnlock, unlock)} />
        </>
      )}
      {status?.exists && status.unlocked && (
        <>
          <p className="note">Unlocked. {storedNote(entries.length)}</p>
          {entries.length > 0 && (
            <div className="vaultlist">
              {entries.map((e) => (
                <div className="vaultrow" key={e.secret_ref}>
                  <span className="vref" title={e.secret_ref}>
                    {secretRefLabel(e.secret_ref)}
                  </span>
                  <span className="vwhen">{new Date(e.updated_at * 1000).toLocaleDateString()}</span>
                  <button
                    type="button"
                    className="rowbtn"
                    title="Forget this secret"
                    aria-label={`Forget ${e.secret_ref}`}
                    disabled={busy}
                    onClick={() => void act(() => vaultClient.forget(e.secret_ref))}
                  >
                    ×
                  </button>
                </div>
              ))}
            </div>
          )}
          {changing ? (
            <>
              <PasswordField label="Current passphrase" value={pass} onChange={setPass} autoComplete="current-password" autoFocus />
              <PasswordField label="New passphrase" value={fresh} onChange={setFresh} autoComplete="new-password" />
              <PasswordField label="Confirm new passphrase" value={freshConfirm} onChange={setFreshConfirm} autoComplete="new-password" onKeyDown={onEnter(canChange, change)} />
              {fresh !== '' && freshConfirm !== '' && fresh !== freshConfirm && <p className="warn">{MISMATCH}</p>}
              <p className="note">
                Every stored secret is re-encrypted in one step. The vault locks afterwards, so you will unlock it again with the new
                passphrase.
              </p>
            </>
          ) : (
            <button type="button" className="linkbtn" onClick={() => setChanging(true)}>
              Change the master passphrase
            </button>
          )}
        </>
      )}
      {error !== null && <p className="warn">{error}</p>}
      <div className="acts">
        <button type="button" onClick={onClose}>
          Close
        </button>
        {status && !status.exists && (
          <button type="button" className="primary" disabled={!canCreate} onClick={create}>
            Create
          </button>
        )}
        {status?.exists && !status.unlocked && (
          <button type="button" className="primary" disabled={!canUnlock} onClick={unlock}>
            Unlock
          </button>
        )}
        {status?.exists && status.unlocked && changing && (
          <button type="button" className="primary" disabled={!canChange} onClick={change}>
            Change it
          </button>
        )}
        {status?.exists && status.unlocked && !changing && (
          <button type="button" disabled={busy} onClick={() => void act(() => vaultClient.lock())}>
            Lock
          </button>
        )}
      </div>
    </Modal>
  );
}
