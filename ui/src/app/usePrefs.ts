import { useLayoutEffect, useState } from 'react';
import { loadPrefs, savePrefs, setLanguage, type Prefs } from '../i18n';

/**
 * The interface preferences as state: read once, written back in their normal form, and applied to
 * the document (language, direction, light or dark tokens) in the same update that changes them.
 */
export function usePrefs(): [Prefs, (change: Partial<Prefs>) => void] {
  const [prefs, setPrefs] = useState(() => {
    const stored = loadPrefs();
    setLanguage(stored.lang);
    return stored;
  });

  useLayoutEffect(() => {
    savePrefs(prefs);
    setLanguage(prefs.lang);
    document.documentElement.setAttribute('data-mode', prefs.mode);
  }, [prefs]);

  const change = (next: Partial<Prefs>) => {
    const updated = { ...prefs, ...next };
    // Texts drawn through `translate` read the current language while this very update renders.
    setLanguage(updated.lang);
    setPrefs(updated);
  };
  return [prefs, change];
}
