// A scripted stand-in for the program's bridge object, put on the page before its scripts run.
// The test drives it from outside: it answers commands from a table (or holds `session_open` until
// told), records every call, pushes bytes into the page's channels and raises events.
import type { Page } from 'playwright-core';

export interface FakeBridgeOptions {
  /** Replies by command name; a command not listed fails with "Command {} not found". */
  replies?: Record<string, unknown>;
  /** Hold every `session_open` until `openSession` answers it. */
  holdOpen?: boolean;
  /** Fail every `session_open` with this text. */
  openError?: string;
}

export type Call = [string, Record<string, unknown>];

/** Runs in the page. */
function install(options: FakeBridgeOptions) {
  const calls: [string, unknown][] = [];
  const channels: ((bytes: Uint8Array) => void)[] = [];
  const listeners = new Map<string, ((payload: unknown) => void)[]>();
  const heldOpens: ((id: string) => void)[] = [];
  let sessions = 0;
  const fake = {
    calls,
    push(channel: number, bytes: number[] | string, repeat = 1) {
      const one = typeof bytes === 'string' ? new TextEncoder().encode(bytes) : Uint8Array.from(bytes);
      const all = new Uint8Array(one.length * repeat);
      for (let i = 0; i < repeat; i++) all.set(one, i * one.length);
      channels[channel - 1](all);
    },
    emit(event: string, payload: unknown) {
      for (const fn of listeners.get(event) ?? []) fn(payload);
    },
    openSession(id: string) {
      heldOpens.shift()!(id);
    },
    heldOpens: () => heldOpens.length,
  };
  Object.assign(window, { fake });
  window.__VRLQ_IPC__ = Object.freeze({
    invoke: async (cmd: string, args?: Record<string, unknown>) => {
      calls.push([cmd, args ?? {}]);
      if (cmd === 'session_open') {
        if (options.openError) throw options.openError;
        if (options.holdOpen) return new Promise((resolve) => heldOpens.push(resolve));
        return `s${++sessions}`;
      }
      if (options.replies && cmd in options.replies) return options.replies[cmd];
      throw `Command ${cmd} not found`;
    },
    channel: (onMessage: (bytes: Uint8Array) => void) => `__CHANNEL__:${channels.push(onMessage)}`,
    listen: (event: string, fn: (payload: unknown) => void) => {
      listeners.set(event, [...(listeners.get(event) ?? []), fn]);
      return listeners.size;
    },
    unlisten: () => {},
  });
}

export const defaultReplies = {
  local_shells: [{ id: 'bash', label: 'bash', elevated: false }],
  vault_status: { exists: true, unlocked: false },
  session_ack: null,
  session_write: null,
  session_resize: null,
  session_close: null,
  prompt_respond: true,
};

export async function installFakeBridge(page: Page, options: FakeBridgeOptions = {}) {
  await page.addInitScript(install, { ...options, replies: { ...defaultReplies, ...options.replies } });
}

type Fake = { calls: Call[]; push(c: number, b: number[] | string, r?: number): void; emit(e: string, p: unknown): void; openSession(id: string): void; heldOpens(): number };
const fake = (page: Page) => ({
  calls: (name?: string) =>
    page.evaluate((n) => (window as unknown as { fake: Fake }).fake.calls.filter(([c]) => !n || c === n), name),
  push: (channel: number, bytes: number[] | string, repeat = 1) =>
    page.evaluate(([c, b, r]) => (window as unknown as { fake: Fake }).fake.push(c as number, b as number[] | string, r as number), [channel, bytes, repeat] as const),
  emit: (event: string, payload: unknown) =>
    page.evaluate(([e, p]) => (window as unknown as { fake: Fake }).fake.emit(e as string, p), [event, payload] as const),
  openSession: (id: string) => page.evaluate((i) => (window as unknown as { fake: Fake }).fake.openSession(i), id),
  heldOpens: () => page.evaluate(() => (window as unknown as { fake: Fake }).fake.heldOpens()),
});

export { fake as fakeBridge };
