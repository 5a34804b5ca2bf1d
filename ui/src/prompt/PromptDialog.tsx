import type { Question } from '../clients/types';

export interface PromptDialogProps {
  /** The question on screen (the payload of a `prompt` event). */
  request: Question;
  /** Called after the answer was sent; the root shows the next queued question. */
  onDone: () => void;
}

/** Asks one host-key, password, passphrase or keyboard-interactive question. */
export function PromptDialog(_props: PromptDialogProps) {
  return null;
}
