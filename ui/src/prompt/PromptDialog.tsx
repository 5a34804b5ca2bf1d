import { useCallback, useEffect, useId, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { sessionClient, vaultClient } from '../backend';
import type { PromptResponse, Question } from '../clients/types';
import { useEscape } from '../widgets/useEscape';
import { visibleText } from '../widgets/visibleText';
import './prompt.css';

export interface PromptDialogProps {
  /** The question on screen (the payload of a `prompt` event). */
  request: Question;
  /** Called after the answer was sent; the root shows the next queued question. */
  onDone: () => void;
}

const CANCEL: PromptResponse = { kind: 'cancel' };

/**
 * Asks one host-key, password, passphrase or keyboard-interactive question. The root keeps the
 * dialog mounted while questions are queued, so a host key's "remember" box keeps its value from
 * one question to the next. Host names, user names and key paths show their controls visibly: a
 * bidirectional control would show one name as another.
 */
export function PromptDialog({ request, onDone }: PromptDialogProps) {
  const [value, setValue] = useState('');
  const [store, setStore] = useState(true);
  const [remember, setRemember] = useState(false);
  const [unlocked, setUnlocked] = useState<boolean | null>(null);
  const field = useRef<HTMLInputElement>(null);
  const box = useRef<HTMLDivElement>(null);
  const fieldId = useId();
  const sending = useRef(false);

  const asksSecret = request.kind === 'password' || request.kind === 'passphrase';
  useEffect(() => {
    // The text field takes the focus; without one the dialog does, so keys stay out of the terminal.
    (field.current ?? box.current)?.focus();
    if (!asksSecret) return;
    setRemember(false);
    setUnlocked(null);
    let current = true;
    vaultClient.status().then(
      (s) => current && setUnlocked(s.unlocked),
      () => current && setUnlocked(false),
    );
    return () => {
      current = false;
    };
  }, [request, asksSecret]);

  // Exactly one answer per question; a failed answer leaves the question on screen.
  const answer = useCallback(
    async (response: PromptResponse) => {
      if (sending.current) return;
      sending.current = true;
      try {
        await sessionClient.respondToPrompt(request.nonce, response);
      } catch {
        return;
      } finally {
        sending.current = false;
      }
      setValue('');
      onDone();
    },
    [request, onDone],
  );
  const cancel = useCallback(() => void answer(CANCEL), [answer]);
  const escapeRef = useEscape(cancel);

  const sendText = () => {
    if (!value) return;
    void answer(request.kind === 'interactive' ? { kind: 'text', value } : { kind: 'text', value, remember: remember && unlocked === true });
  };
  const onEnter = (e: KeyboardEvent) => {
    if (e.key === 'Enter') {
      e.preventDefault();
      sendText();
    }
  };

  let body: ReactNode;
  let danger = false;
  let label: string;
  if (request.kind === 'host_key') {
    const { host, port, algorithm, fingerprint_sha256, changed } = request.prompt;
    danger = changed;
    label = changed ? 'Host key has changed' : 'Unknown host key';
    body = (
      <>
        <h2>{label}</h2>
        {changed ? (
          <p className="warn">
            The key stored for this host does not match the one it just presented. Either the server was rebuilt, or
            something is intercepting this connection. Do not continue unless you know which.
          </p>
        ) : (
          <p>This server has not been seen before. Check the fingerprint against a source you trust before accepting.</p>
        )}
        <div className="facts">
          <span>Host</span>
          <span>
            {visibleText(host)}:{port}
          </span>
          <span>Algorithm</span>
          <span>{algorithm}</span>
          <span>SHA-256</span>
          <span className="fp">{fingerprint_sha256}</span>
        </div>
        <label className="check">
          <input type="checkbox" checked={store} onChange={(e) => setStore(e.target.checked)} />
          Remember this host so it is not asked again
        </label>
        <div className="acts">
          <button type="button" onClick={cancel}>
            Reject
          </button>
          <button
            type="button"
            className={changed ? 'danger' : 'primary'}
            onClick={() => void answer({ kind: 'accept_host_key', store })}
          >
            {changed ? 'Accept the new key' : 'Accept and connect'}
          </button>
        </div>
      </>
    );
  } else if (request.kind === 'interactive') {
    const { name, instructions, prompt, echo } = request.prompt;
    // The heading is ours and names who asks; the server's title and instructions come below,
    // marked as its words, so a server cannot pass its question off as one of ours.
    label = `Sign-in question from ${visibleText(request.username)}@${visibleText(request.host)}:${request.port}`;
    body = (
      <>
        <h2>{label}</h2>
        {(name.trim() || instructions.trim()) && <p className="fromserver">The server writes:</p>}
        {name.trim() && <p className="servertext">{name}</p>}
        {instructions.trim() && <pre className="servertext">{instructions}</pre>}
        <div className="field">
          <label htmlFor={fieldId}>{prompt.trim() || 'Response'}</label>
          <input
            id={fieldId}
            ref={field}
            className="pw"
            type={echo ? 'text' : 'password'}
            autoComplete="off"
            value={value}
            onChange={(e) => setValue(e.target.value)}
            onKeyDown={onEnter}
          />
        </div>
        <p className="note">Not remembered — one-time codes must not be reused.</p>
        <TextButtons label="Send" ready={!!value} onCancel={cancel} onSend={sendText} />
      </>
    );
  } else {
    label = request.kind === 'password' ? 'Password required' : 'Key passphrase';
    body = (
      <>
        <h2>{label}</h2>
        {request.kind === 'password' ? (
          <p>
            Enter the password for <b>{visibleText(request.username)}</b>
            {request.host && (
              <>
                {' on '}
                <b>{visibleText(request.host)}</b>
              </>
            )}
            .
          </p>
        ) : (
          <p>
            This key is encrypted: <code>{visibleText(request.key_path)}</code>
          </p>
        )}
        <input
          ref={field}
          className="pw"
          type="password"
          placeholder="Password"
          autoComplete="off"
          value={value}
          onChange={(e) => setValue(e.target.value)}
          onKeyDown={onEnter}
        />
        {unlocked === true ? (
          <label className="vaultcheck">
            <input type="checkbox" checked={remember} onChange={(e) => setRemember(e.target.checked)} />
            <span>
              Save to the vault, so this is not asked again
              <small>Encrypted with your master passphrase. Remove it any time from Keys and identities.</small>
            </span>
          </label>
        ) : (
          <p className="note">
            Held for this session only.{unlocked === false && ' Unlock the vault to save it for next time.'}
          </p>
        )}
        <TextButtons label="Connect" ready={!!value} onCancel={cancel} onSend={sendText} />
      </>
    );
  }

  return (
    <div ref={escapeRef} className="scrim" onMouseDown={cancel}>
      <div
        ref={box}
        tabIndex={-1}
        className={danger ? 'dlg danger' : 'dlg'}
        role="dialog"
        aria-modal="true"
        aria-label={label}
        onMouseDown={(e) => e.stopPropagation()}
      >
        {body}
      </div>
    </div>
  );
}

/** Cancel, and the button that sends the typed text (disabled while there is none). */
function TextButtons({ label, ready, onCancel, onSend }: { label: string; ready: boolean; onCancel: () => void; onSend: () => void }) {
  return (
    <div className="acts">
      <button type="button" onClick={onCancel}>
        Cancel
      </button>
      <button type="button" className="primary" disabled={!ready} onClick={onSend}>
        {label}
      </button>
    </div>
  );
}
