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
  // What the first view needs at once is fetched beside its first render: the bridge modules its
  // first calls and the first tab's session events go through (the terminal follows the first paint).
  if (hasBackend) {
    void bridge.core().catch(() => {});
    void bridge.event().catch(() => {});
  }
  createRoot(document.getElementById('root')!).render(
    <StrictMode>
      <AppRoot />
    </StrictMode>,
  );
}
