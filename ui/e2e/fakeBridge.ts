// A bridge like the program's, put on the page before any script runs, answering from a table the
// test gives. It records every call and lets the test send session events and terminal output.
import type { Page } from 'playwright-core';

export interface FakeConfig {
  /** Replies by command name; a command without one fails with "Command … not found". */
  replies?: Record<string, unknown>;
  /**
   * How `session_open` answers: "ok" gives the next id ("s1", "s2", …); "held" first sends the
   * states "connecting" and "open" for that id and then answers; any other text is the failure.
   */
  open?: string;
}

export interface FakeCalls {
  calls: [string, Record<string, unknown>][];
}

function install(config: FakeConfig) {
  const calls: [string, Record<string, unknown>][] = [];
  const listeners = new Map<string, ((payload: unknown) => void)[]>();
  const channels = new Map<string, (bytes: Uint8Array) => void>();
  const sessionChannels = new Map<string, string>();
  let nextChannel = 1;
  let nextSession = 0;
  const emit = (event: string, payload: unknown) => (listeners.get(event) ?? []).forEach((fn) => fn(payload));
  const fake = {
    calls,
    config,
    emit,
    /** Terminal output for a session, as its byte channel would carry it. */
    output: (id: string, text: string) => channels.get(sessionChannels.get(id)!)?.(new TextEncoder().encode(text)),
    writes: (id: string) => calls.filter(([cmd, a]) => cmd === 'session_write' && a.id === id).map(([, a]) => a.data),
    count: (cmd: string) => calls.filter(([c]) => c === cmd).length,
  };
  Object.assign(window, { fake });
  window.__VRLQ_IPC__ = Object.freeze({
    invoke: async (cmd: string, args: Record<string, unknown> = {}) => {
      calls.push([cmd, args]);
      if (cmd === 'session_open') {
        const plan = fake.config.open ?? 'ok';
        if (plan !== 'ok' && plan !== 'held') throw plan;
        const id = `s${++nextSession}`;
        sessionChannels.set(id, String(args.channel));
        if (plan === 'held') {
          emit('session_state', { id, state: 'connecting' });
          emit('session_state', { id, state: 'open' });
        }
        return id;
      }
      if (Object.hasOwn(fake.config.replies ?? {}, cmd)) return fake.config.replies![cmd];
      if (['session_write', 'session_resize', 'session_ack', 'session_close', 'flash_taskbar'].includes(cmd)) return null;
      throw `Command ${cmd} not found`;
    },
    channel: (onMessage: (bytes: Uint8Array) => void) => {
      const handle = `__CHANNEL__:${nextChannel++}`;
      channels.set(handle, onMessage);
      return handle;
    },
    listen: (event: string, handler: (payload: unknown) => void) => {
      listeners.set(event, [...(listeners.get(event) ?? []), handler]);
      return 1;
    },
    unlisten: () => {},
  });
}

/** Opens the built page with the fake bridge in place. */
export async function openWithFakeBridge(page: Page, url: string, config: FakeConfig = {}) {
  await page.addInitScript(install, config);
  await page.goto(url);
  await page.locator('footer .status').waitFor();
}

type Fake = {
  calls: [string, Record<string, unknown>][];
  config: FakeConfig;
  emit(event: string, payload: unknown): void;
  output(id: string, text: string): void;
  writes(id: string): string[];
  count(cmd: string): number;
};

/** Runs `fn` against the page's fake bridge. */
export function withFake<T, A = undefined>(page: Page, fn: (fake: Fake, arg: A) => T, arg?: A): Promise<T> {
  return page.evaluate(
    ([source, a]) => {
      const f = new Function(`return (${source})`)() as (fake: unknown, arg: unknown) => T;
      return f((window as unknown as { fake: unknown }).fake, a);
    },
    [fn.toString(), arg] as const,
  ) as Promise<T>;
}
