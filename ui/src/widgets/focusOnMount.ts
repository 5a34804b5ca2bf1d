// A field that takes the focus when it appears (a dialog's first field, a panel's search box, the
// confirming button of a confirmation, so that Enter confirms), as a ref. The `autofocus` attribute is not enough: the engine honours it only for the first field that
// asks in the document's life, so every later dialog would open with nothing focused.
export const focusOnMount = (el: HTMLElement | null) => el?.focus();
