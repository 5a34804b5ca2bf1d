// The root's own small dialogs: the close confirmation, the files gate, and the stand-in
// shown by an opener whose panel is not part of this build yet.
import type { ReactNode } from 'react';
import type { SessionState } from '../clients/types';
import { useEscape } from '../ui/useEscape';

/** A plain modal: backdrop press and Escape dismiss, presses inside the box stay inside. */
function Modal({ label, onDismiss, className = 'dlg', children }: { label: string; onDismiss: () => void; className?: string; children: ReactNode }) {
  useEscape(onDismiss);
  return (
    <div className="scrim" onMouseDown={onDismiss}>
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
        <button type="button" className="danger" onClick={onClose}>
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

/** Why the files panel cannot open: nothing open, or the active session not connected yet. */
export function SftpGateDialog({ label, state, onClose }: { label: string | null; state: SessionState | null; onClose: () => void }) {
  return (
    <Modal label="Files need a connected session" onDismiss={onClose}>
      <h2>Files need a connected session</h2>
      {label === null ? (
        <p>
          Nothing is open. SFTP runs as a second channel on an SSH session, so open one first — double-click a host, or type{' '}
          <code>user@host</code> in the box above.
        </p>
      ) : (
        <p>
          <b>{label}</b> is {(state && gateStates[state]) ?? 'not connected'}. Files travel over the session itself, so it has to be
          open first.
        </p>
      )}
      <p className="note">
        Local shells, telnet, raw and serial sessions cannot carry files — SFTP is part of SSH, not something layered on top of
        any connection.
      </p>
      <CloseRow onClose={onClose} />
    </Modal>
  );
}

/** What an opener shows while its panel is not part of this build. */
export function PendingPanel({ name, onClose }: { name: string; onClose: () => void }) {
  return (
    <Modal label={name} onDismiss={onClose}>
      <h2>{name}</h2>
      <p>{name} is not part of this build yet.</p>
      <CloseRow onClose={onClose} />
    </Modal>
  );
}
