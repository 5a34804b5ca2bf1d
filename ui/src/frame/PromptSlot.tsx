// The question dialog of the prompt queue, behind the properties the full prompt dialog takes. The
// stand-in answers host keys, passwords, passphrases and keyboard-interactive prompts plainly; the
// full dialog replaces it here.
import { useState } from 'react';
import { sessionClient } from '../backend';
import type { PromptResponse, Question } from '../clients/types';
import { useEscape } from '../ui/useEscape';

export interface PromptDialogProps {
  request: Question;
  onDone: () => void;
}

export function PromptSlot({ request, onDone }: PromptDialogProps) {
  const [value, setValue] = useState('');
  const answer = (response: PromptResponse) => {
    void sessionClient.respondToPrompt(request.nonce, response).catch(() => {}).finally(onDone);
  };
  const cancel = () => answer({ kind: 'cancel' });
  useEscape(cancel);

  const isKey = request.kind === 'host_key';
  const title =
    request.kind === 'host_key'
      ? `Trust ${request.prompt.host}?`
      : request.kind === 'password'
        ? `Password for ${request.username}@${request.host}`
        : request.kind === 'passphrase'
          ? `Passphrase for ${request.key_path}`
          : request.prompt.prompt;
  return (
    <div className="scrim" onMouseDown={cancel}>
      <div className="dlg" role="dialog" aria-modal="true" aria-label={title} onMouseDown={(e) => e.stopPropagation()}>
        <h2>{title}</h2>
        {isKey ? (
          <p>{request.prompt.fingerprint_sha256}</p>
        ) : (
          <input
            className="pw"
            type={request.kind === 'interactive' && request.prompt.echo ? 'text' : 'password'}
            value={value}
            autoFocus
            onChange={(e) => setValue(e.target.value)}
          />
        )}
        <div className="acts">
          <button type="button" onClick={cancel}>
            Reject
          </button>
          <button
            type="button"
            className="primary"
            disabled={!isKey && !value}
            onClick={() => answer(isKey ? { kind: 'accept_host_key', store: true } : { kind: 'text', value, remember: false })}
          >
            {isKey ? 'Accept' : 'Continue'}
          </button>
        </div>
      </div>
    </div>
  );
}
