import { translate } from '../i18n';
import { focusOnMount } from '../widgets/focusOnMount';
import { useEscape } from '../widgets/useEscape';

/** How far the menu keeps from the window's right and bottom edges, about its own size. */
const ROOM = { x: 200, y: 130 };

export interface TerminalMenuProps {
  at: { x: number; y: number };
  /** The terminal has a selection to copy. */
  canCopy: boolean;
  onCopy: () => void;
  onPaste: () => void;
  onSelectAll: () => void;
  /** Closes the menu; the terminal takes the keyboard back. */
  onClose: () => void;
}

/**
 * The terminal's own small menu at the pointer, for a right-click while right-click does not
 * paste (the web view's own menu is off). It takes the keyboard while open, so Escape closes it
 * instead of reaching the session.
 */
export function TerminalMenu({ at, canCopy, onCopy, onPaste, onSelectAll, onClose }: TerminalMenuProps) {
  useEscape(onClose);
  const pick = (action: () => void) => () => {
    onClose();
    action();
  };
  return (
    <>
      <div
        className="menuscrim"
        onMouseDown={onClose}
        onContextMenu={(e) => {
          e.preventDefault();
          onClose();
        }}
      />
      <div
        className="menu termmenu"
        role="menu"
        style={{ left: `min(${at.x}px, calc(100vw - ${ROOM.x}px))`, top: `min(${at.y}px, calc(100vh - ${ROOM.y}px))` }}
      >
        <button type="button" role="menuitem" disabled={!canCopy} onClick={pick(onCopy)}>
          {translate('Copy')}
        </button>
        <button ref={focusOnMount} type="button" role="menuitem" onClick={pick(onPaste)}>
          {translate('Paste')}
        </button>
        <button type="button" role="menuitem" onClick={pick(onSelectAll)}>
          {translate('Select all')}
        </button>
      </div>
    </>
  );
}
