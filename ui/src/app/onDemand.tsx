// Parts of the page that its first view does not draw, each a chunk of its own fetched when it is
// first shown, so that the page's main script stays small and its first call leaves early. The
// panels opened from the sidebar load theirs through the table in panels.tsx.
import { lazy, Suspense, useState, type ComponentType } from 'react';

/**
 * The component exported as `name` by a module loaded on demand; until the module is there it
 * draws nothing, without holding up anything around it.
 */
export function onDemand<M, K extends keyof M>(load: () => Promise<M>, name: K, loaded?: () => M | undefined): M[K] {
  const Lazy = lazy(() => load().then((m) => ({ default: m[name] as ComponentType<object> })));
  const Shown = (props: object) => {
    // A module fetched ahead (see `loaded`) is drawn in the first pass, not after a pass that
    // suspends; each mount keeps the way it started, so that it is never mounted twice.
    const [Ready] = useState(() => loaded?.()?.[name] as ComponentType<object> | undefined);
    return Ready ? (
      <Ready {...props} />
    ) : (
      <Suspense fallback={null}>
        <Lazy {...props} />
      </Suspense>
    );
  };
  return Shown as M[K];
}

type TerminalModule = typeof import('../terminal/TerminalView');
let terminal: Promise<TerminalModule> | undefined;
let terminalModule: TerminalModule | undefined;
const loadTerminal = () => (terminal ??= import('../terminal/TerminalView').then((m) => (terminalModule = m)));

/**
 * The terminal (xterm.js) is needed by the first tab: the page fetches it as soon as it has drawn,
 * instead of when that tab opens.
 */
export function preloadTerminal(): void {
  void loadTerminal().catch(() => {
    terminal = undefined; // tried again when a tab opens
  });
}

export const TerminalView = onDemand(loadTerminal, 'TerminalView', () => terminalModule);
export const PasteDialog = onDemand(() => import('../terminal/PasteDialog'), 'PasteDialog');
export const PromptDialog = onDemand(() => import('../prompt/PromptDialog'), 'PromptDialog');
export const HelpDialog = onDemand(() => import('../frame/HelpDialog'), 'HelpDialog');
export const SettingsDialog = onDemand(() => import('../settings/SettingsDialog'), 'SettingsDialog');
export const AppearancePopup = onDemand(() => import('../settings/AppearancePopup'), 'AppearancePopup');
