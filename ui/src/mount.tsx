import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { bridge } from './bridge';
import { hasBackend } from './env';
import { AppRoot } from './app/AppRoot';
import { preloadTerminal } from './app/onDemand';
import { applyFontLists } from './frame/fontLists';
import { installKeyboardTrap } from './widgets/keyboardTrap';

export function mountApp(): void {
  installKeyboardTrap();
  applyFontLists(document.documentElement);
  // What the first view needs at once is fetched beside its first render: the bridge modules its
  // first calls and the first tab's session events go through, and the terminal of the first tab.
  if (hasBackend) {
    void bridge.core().catch(() => {});
    void bridge.event().catch(() => {});
  }
  preloadTerminal();
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
