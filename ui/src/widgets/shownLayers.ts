// The dialogs, panels and menus on screen: each one Escape closes (useEscape) counts while it is
// shown. While any is up the keys are its own; when the last goes, however it was closed, the active
// terminal takes the keyboard back, so typing goes on without a click.
import { useSyncExternalStore } from 'react';

let shown = 0;
const listeners = new Set<() => void>();

function change(by: number) {
  shown += by;
  for (const listener of [...listeners]) listener();
}

function subscribe(listener: () => void) {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

/** Counts the caller as shown until the returned function is called. */
export function layerShown(): () => void {
  change(1);
  return () => change(-1);
}

/** Whether a dialog, panel or menu is on screen; redraws the caller when that changes. */
export function useLayerShown(): boolean {
  return useSyncExternalStore(subscribe, () => shown > 0);
}
