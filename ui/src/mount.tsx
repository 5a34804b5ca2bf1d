import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { bridge } from './bridge';
import { hasBackend } from './env';
import { AppRoot } from './app/AppRoot';
import { applyFontLists } from './frame/fontLists';
import { installKeyboardTrap } from './widgets/keyboardTrap';

export function mountApp(): void {
  installKeyboardTrap();
  applyFontLists(document.documentElement);
  // The bridge module the first view's calls go through is fetched beside its first render (the
  // session client binds its events as it is made; the terminal follows the first paint).
  if (hasBackend) void bridge.core().catch(() => {});
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
