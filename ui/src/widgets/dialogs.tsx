// The root's own small dialogs: the close confirmation and the files gate.
import type { ReactNode } from 'react';
import type { SessionState } from '../clients/types';
import { focusOnMount } from './focusOnMount';
import { useEscape } from './useEscape';

/** A plain modal: backdrop press and Escape dismiss, presses inside the box stay inside. */
export function Modal({ label, onDismiss, className = 'dlg', children }: { label: string; onDismiss: () => void; className?: string; children: ReactNode }) {
  const escapeRef = useEscape(onDismiss);
  return (
    <div ref={escapeRef} className="scrim" onMouseDown={onDismiss}>
      <div className={className} role="dialog" aria-modal="true" aria-label={label} onMouseDown={(e) => e.stopPropagation()}>
        {children}
      </div>
    </div>
  );
}

function CloseRow({ onClose }: { onClose: () => void }) {
  return (
    <div className="acts">
      <button type="button" className="primary" onClick={onClose}>
        Close
      </button>
    </div>
  );
}

export function CloseSessionDialog({ label, onKeep, onClose }: { label: string; onKeep: () => void; onClose: () => void }) {
  return (
    <Modal label="Close this session?" onDismiss={onKeep}>
      <h2>Close this session?</h2>
      <p>
        <b>{label}</b> is still connected. Anything running in it will be interrupted.
      </p>
      <div className="acts">
        <button type="button" onClick={onKeep}>
          Keep it open
        </button>
        <button ref={focusOnMount} type="button" className="danger" onClick={onClose}>
          Close
        </button>
      </div>
    </Modal>
  );
}

const gateStates: Partial<Record<SessionState, string>> = {
  connecting: 'still connecting',
  authenticating: 'still authenticating — answer any prompt first',
  closed: 'closed',
};

/** What the files gate is told of the active tab: its label and state, none for either without a tab. */
export interface SftpGate {
  label: string | null;
  state: SessionState | null;
  /** Whether the tab is an SSH session; no other kind carries files. */
  ssh: boolean;
}

/** Why the files panel cannot open: nothing open, the active tab not an SSH session, or not connected yet. */
export function SftpGateDialog({ gate: { label, state, ssh }, onClose }: { gate: SftpGate; onClose: () => void }) {
  let reason: ReactNode = null;
  if (label === null)
    reason = (
      <p>
        Nothing is open. SFTP runs as a second channel on an SSH session, so open one first — double-click a host, or type{' '}
        <code>user@host</code> in the box above.
      </p>
    );
  else if (ssh)
    reason = (
      <p>
        <b>{label}</b> is {(state && gateStates[state]) ?? 'not connected'}. Files travel over the session itself, so it has to be
        open first.
      </p>
    );
  return (
    <Modal label="Files need a connected session" onDismiss={onClose}>
      <h2>Files need a connected session</h2>
      {reason}
      <p className="note">
        Local shells, telnet, raw and serial sessions cannot carry files — SFTP is part of SSH, not something layered on top of
        any connection.
      </p>
      <CloseRow onClose={onClose} />
    </Modal>
  );
}
