import { useLayoutEffect, useRef, type RefObject } from 'react';
import { topDialog } from './keyboardTrap';
import { layerShown } from './shownLayers';

const OWNER = 'data-escape';

/**
 * Calls `onEscape` when Escape is pressed anywhere in the window, while the caller is shown and the
 * dialog on top is its own: the element the returned ref is given to is the nearest Escape owner
 * around it (a dialog inside with no handler of its own, such as a confirmation, counts as its
 * owner's). It listens in the capture phase: a focused terminal stops the keys it handles from going
 * further. It listens from the render that shows the caller, before that is painted: a listener
 * added after the first paint missed an Escape pressed as the dialog appeared. While shown, the caller
 * holds the keyboard (shownLayers): the active terminal takes it back when the last one goes.
 */
export function useEscape<T extends HTMLElement = HTMLDivElement>(onEscape: () => void): RefObject<T> {
  const own = useRef<T>(null);
  useLayoutEffect(layerShown, []);
  useLayoutEffect(() => {
    own.current?.setAttribute(OWNER, '');
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Escape') return;
      const top = topDialog();
      if (own.current && top && top.closest(`[${OWNER}]`) !== own.current) return;
      // Handled: the engine then sends no key press after it. WebKitGTK sent one to whatever had
      // the focus by then, the terminal the dialog gave the keyboard back to, which typed an ESC.
      e.preventDefault();
      onEscape();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onEscape]);
  return own;
}
