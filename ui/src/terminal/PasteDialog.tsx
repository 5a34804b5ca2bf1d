import { focusOnMount } from '../widgets/focusOnMount';
import { useEscape } from '../widgets/useEscape';
import { pastePreview } from './paste';

/** How much of a paste the confirmation previews. */
export const PASTE_PREVIEW_CHARS = 600;

export interface PasteDialogProps {
  text: string;
  lines: number;
  /** true pastes; false (Cancel, Escape or a press outside) drops the paste. */
  onAnswer: (paste: boolean) => void;
}

/** Asks before a paste of more than one line; Paste has the focus, so Enter pastes. */
export function PasteDialog({ text, lines, onAnswer }: PasteDialogProps) {
  const escapeRef = useEscape(() => onAnswer(false));
  const preview = pastePreview(text.length > PASTE_PREVIEW_CHARS ? `${text.slice(0, PASTE_PREVIEW_CHARS)}\n…` : text);
  const title = `Paste ${lines} lines?`;
  return (
    <div ref={escapeRef} className="scrim" onMouseDown={() => onAnswer(false)}>
      <div className="dlg" role="dialog" aria-modal="true" aria-label={title} onMouseDown={(e) => e.stopPropagation()}>
        <h2>{title}</h2>
        <p>Every line but the last ends in a newline, so they will run as commands as soon as they arrive.</p>
        <pre className="publine">{preview}</pre>
        <div className="acts">
          <button type="button" onClick={() => onAnswer(false)}>
            Cancel
          </button>
          <button ref={focusOnMount} type="button" className="primary" onClick={() => onAnswer(true)}>
            Paste
          </button>
        </div>
      </div>
    </div>
  );
}
