import { ipc } from './core';

export type Unlisten = () => void;

/** Subscribes to a named back-end event; resolves with the operation that ends the subscription. */
export async function listen<T>(event: string, handler: (payload: T) => void): Promise<Unlisten> {
  const bridge = ipc();
  const id = bridge.listen(event, (payload) => handler(payload as T));
  return () => bridge.unlisten(id);
}
