import { useEffect } from 'react';

/**
 * Calls `onEscape` when Escape is pressed anywhere in the window, while the caller is shown. It listens
 * in the capture phase: a focused terminal stops the keys it handles from going further.
 */
export function useEscape(onEscape: () => void): void {
  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onEscape();
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [onEscape]);
}
