import type { VrlqIpc } from './ipc';

export function ipc(): VrlqIpc {
  const bridge = window.__VRLQ_IPC__;
  if (!bridge) throw new Error('the desktop bridge is not attached to this page');
  return bridge;
}

/** Calls one back-end command. A failure arrives as the back end's sentence, a plain string. */
export async function invoke<T>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return (await ipc().invoke(cmd, args)) as T;
}

/** Opens a byte channel; pass the returned handle as a command argument (as `channel`). */
export function channel(onMessage: (bytes: Uint8Array) => void): string {
  return ipc().channel(onMessage);
}
