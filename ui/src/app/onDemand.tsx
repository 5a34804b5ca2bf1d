// Parts of the page that its first view does not draw, each a chunk of its own fetched when it is
// first shown, so that the page's main script stays small and its first call leaves early. The
// panels opened from the sidebar load theirs through the table in panels.tsx.
import { lazy, Suspense, type ComponentType } from 'react';

/**
 * The component exported as `name` by a module loaded on demand; until the module is there it
 * draws nothing, without holding up anything around it.
 */
export function onDemand<M, K extends keyof M>(load: () => Promise<M>, name: K): M[K] {
  const Lazy = lazy(() => load().then((m) => ({ default: m[name] as ComponentType<object> })));
  const Shown = (props: object) => (
    <Suspense fallback={null}>
      <Lazy {...props} />
    </Suspense>
  );
  return Shown as M[K];
}

let terminal: Promise<typeof import('../terminal/TerminalView')> | undefined;
const loadTerminal = () => (terminal ??= import('../terminal/TerminalView'));

/**
 * The terminal (xterm.js) is needed by the first tab: the page starts fetching it at once, beside
 * its first render and first calls, instead of when that tab opens.
 */
export function preloadTerminal(): void {
  void loadTerminal().catch(() => {
    terminal = undefined; // tried again when a tab opens
  });
}

export const TerminalView = onDemand(loadTerminal, 'TerminalView');
export const PasteDialog = onDemand(() => import('../terminal/PasteDialog'), 'PasteDialog');
export const PromptDialog = onDemand(() => import('../prompt/PromptDialog'), 'PromptDialog');
export const HelpDialog = onDemand(() => import('../frame/HelpDialog'), 'HelpDialog');
export const SettingsDialog = onDemand(() => import('../settings/SettingsDialog'), 'SettingsDialog');
export const AppearancePopup = onDemand(() => import('../settings/AppearancePopup'), 'AppearancePopup');
