// The keyboard belongs to the dialog on top. Dialogs lie above one another in the order they stand
// in the document (the root mounts them in their stacking order), so the last one is on top: Tab and
// Shift+Tab cycle through its controls, and no key reaches anything behind it (the sidebar, a
// terminal, a dialog underneath). Escape is left to the top dialog's own handler (useEscape).

const DIALOGS = '[role="dialog"], [role="alertdialog"]';
const CONTROLS =
  'a[href], button:not([disabled]), input:not([disabled]):not([type="hidden"]), select:not([disabled]), textarea:not([disabled]), [tabindex]:not([tabindex="-1"])';

/** The dialog on top, or null when none is shown. */
export function topDialog(): HTMLElement | null {
  const all = document.querySelectorAll<HTMLElement>(DIALOGS);
  return all.length ? all[all.length - 1] : null;
}

/** The controls of `dialog` the keyboard can reach, in order; those of a dialog inside it are not its own. */
function controlsOf(dialog: HTMLElement): HTMLElement[] {
  return [...dialog.querySelectorAll<HTMLElement>(CONTROLS)].filter(
    (el) => el.closest(DIALOGS) === dialog && el.getClientRects().length > 0,
  );
}

function focusInto(dialog: HTMLElement, backwards: boolean) {
  const controls = controlsOf(dialog);
  const at = controls.indexOf(document.activeElement as HTMLElement);
  let next: HTMLElement | undefined;
  if (at < 0) next = backwards ? controls[controls.length - 1] : controls[0];
  else next = controls[(at + (backwards ? -1 : 1) + controls.length) % controls.length];
  if (next) next.focus();
  else {
    if (!dialog.hasAttribute('tabindex')) dialog.tabIndex = -1;
    dialog.focus();
  }
}

function onKey(e: KeyboardEvent) {
  const dialog = topDialog();
  if (!dialog) return;
  if (e.key === 'Tab') {
    e.preventDefault();
    e.stopImmediatePropagation();
    focusInto(dialog, e.shiftKey);
    return;
  }
  const inside = e.target instanceof Node && dialog.contains(e.target);
  if (inside) return;
  // A key aimed behind the dialog goes nowhere (Escape only to the window's own Escape handlers,
  // which listen beside this one); the dialog takes the focus for the next key.
  e.preventDefault();
  if (e.key === 'Escape') {
    e.stopPropagation();
    return;
  }
  e.stopImmediatePropagation();
  focusInto(dialog, false);
}

let installed = false;

/** Installs the trap once for the page's life; before any other key handler of the window. */
export function installKeyboardTrap(): void {
  if (installed) return;
  installed = true;
  window.addEventListener('keydown', onKey, true);
}
