/** Decided once per page load: the program's own window carries the desktop bridge. */
export const hasBackend = typeof window !== 'undefined' && !!window.__VRLQ_IPC__;
export const browserMode = !hasBackend;
