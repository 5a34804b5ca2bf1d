// A bridge like the program's window gives the page, for unit tests: it records every call,
// answers each from `reply`, and lets the test push bytes into channels and raise events.
import type { VrlqIpc } from './bridge/ipc';

export function fakeBridge(reply: (cmd: string, args: Record<string, unknown>) => unknown = () => null) {
  const calls: [string, Record<string, unknown>][] = [];
  const handlers = new Map<string, (payload: unknown) => void>();
  const channels: ((bytes: Uint8Array) => void)[] = [];
  const ipc: VrlqIpc = {
    invoke: async (cmd, args = {}) => {
      calls.push([cmd, args]);
      return reply(cmd, args);
    },
    channel: (onMessage) => `__CHANNEL__:${channels.push(onMessage)}`,
    listen: (event, handler) => {
      handlers.set(event, handler);
      return handlers.size;
    },
    unlisten: () => {},
  };
  return { ipc, calls, handlers, channels, emit: (event: string, payload: unknown) => handlers.get(event)?.(payload) };
}
