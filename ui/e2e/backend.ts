// The real back end behind the page: `build/vrlq-bridge-host` runs as a child process and the page
// gets a bridge object like the program's that forwards every call to it, and its answers, events
// and byte-channel messages back, all in the order the host wrote them.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Page } from 'playwright-core';
import { afterEach } from 'vitest';

export const BRIDGE_HOST =
  process.env.VRLQ_BRIDGE_HOST ?? new URL('../../build/vrlq-bridge-host', import.meta.url).pathname;

export interface Backend {
  /** The folder that stands in for the user's home and data folders. */
  home: string;
  /** Every line the host wrote to its error stream. */
  stderr: string[];
  /** The host's process id. */
  pid: number;
  /** Every call the page has made, in order. */
  calls: { cmd: string; args: Record<string, unknown> }[];
  close(): Promise<void>;
}

/**
 * Runs in the page: the bridge object, talking to the host through `__vrlqSend`, with the monospace
 * font families the host lists (the window hands its page the same list).
 */
function installForwardingBridge(fonts: string[]) {
  type Send = (line: string) => Promise<void>;
  const send = (window as unknown as { __vrlqSend: Send }).__vrlqSend;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  const channels = new Map<number, (bytes: Uint8Array) => void>();
  const listeners = new Map<string, Map<number, (payload: unknown) => void>>();
  let nextCall = 1;
  let nextChannel = 1;
  let nextListen = 1;
  const bytesOf = (base64: string) => {
    const text = atob(base64);
    const out = new Uint8Array(text.length);
    for (let i = 0; i < text.length; i++) out[i] = text.charCodeAt(i);
    return out;
  };
  type Line = { id?: number | null; ok?: unknown; err?: unknown; channel?: number; data?: string; event?: string; payload?: unknown };
  Object.assign(window, {
    __vrlqDeliver(lines: Line[]) {
      for (const msg of lines) {
        if (typeof msg.channel === 'number') {
          channels.get(msg.channel)?.(bytesOf(msg.data ?? ''));
        } else if (typeof msg.event === 'string') {
          for (const fn of [...(listeners.get(msg.event)?.values() ?? [])]) fn(msg.payload);
        } else if (typeof msg.id === 'number') {
          const p = pending.get(msg.id);
          pending.delete(msg.id);
          if ('err' in msg) p?.reject(msg.err);
          else p?.resolve(msg.ok ?? null);
        }
      }
    },
  });
  window.__VRLQ_IPC__ = Object.freeze({
    invoke: (cmd: string, args?: Record<string, unknown>) =>
      new Promise((resolve, reject) => {
        const id = nextCall++;
        pending.set(id, { resolve, reject });
        void send(JSON.stringify({ id, cmd, args: args ?? {} }));
      }),
    channel: (onMessage: (bytes: Uint8Array) => void) => {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return `__CHANNEL__:${id}`;
    },
    listen: (event: string, fn: (payload: unknown) => void) => {
      const id = nextListen++;
      if (!listeners.has(event)) listeners.set(event, new Map());
      listeners.get(event)!.set(id, fn);
      return id;
    },
    unlisten: (id: number) => {
      for (const map of listeners.values()) map.delete(id);
    },
    fonts: Object.freeze(fonts),
  });
}

/**
 * Starts the bridge host for the page, with a fresh home and data folder (or `ownHome`), and puts the
 * forwarding bridge on the page before its scripts run. Call before `page.goto`.
 */
export async function attachBackend(page: Page, env: Record<string, string> = {}, ownHome?: string): Promise<Backend> {
  if (!existsSync(BRIDGE_HOST)) throw new Error(`no bridge host at ${BRIDGE_HOST}: build the back end first (make build)`);
  // A home the caller gives outlives this host, so a test can start the back end again on its data.
  const home = ownHome ?? mkdtempSync(join(tmpdir(), 'vrlq-e2e-'));
  const hostEnv = { ...process.env, HOME: home, XDG_DATA_HOME: join(home, 'data'), XDG_CONFIG_HOME: join(home, 'config'), ...env };
  const fonts = JSON.parse(execFileSync(BRIDGE_HOST, ['--monospace-fonts'], { env: hostEnv }).toString()) as string[];
  const child: ChildProcess = spawn(BRIDGE_HOST, [], { cwd: home, env: hostEnv, stdio: ['pipe', 'pipe', 'pipe'] });
  const stderr: string[] = [];
  createInterface({ input: child.stderr! }).on('line', (l) => stderr.push(l));

  const calls: Backend['calls'] = [];
  await page.exposeFunction('__vrlqSend', (line: string) => {
    const { cmd, args } = JSON.parse(line) as Backend['calls'][number];
    calls.push({ cmd, args });
    // A page still open while the back end is closed (a resize at a test's end) has nobody to call.
    if (child.stdin!.writable) child.stdin!.write(`${line}\n`);
  });
  await page.addInitScript(installForwardingBridge, fonts);

  // Lines go to the page in batches, one delivery at a time, so their order holds.
  let batch: unknown[] = [];
  let delivering: Promise<unknown> = Promise.resolve();
  const flush = () => {
    if (batch.length === 0) return;
    const lines = batch;
    batch = [];
    delivering = delivering
      .then(() => page.evaluate((l) => (window as unknown as { __vrlqDeliver(l: unknown[]): void }).__vrlqDeliver(l), lines))
      .catch(() => {}); // the page has gone
  };
  createInterface({ input: child.stdout! }).on('line', (line) => {
    if (batch.length === 0) setImmediate(flush);
    batch.push(JSON.parse(line));
  });

  const exited = new Promise<void>((resolve) => child.once('exit', () => resolve()));
  return {
    home,
    stderr,
    pid: child.pid!,
    calls,
    async close() {
      child.stdin!.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 15_000);
      await exited;
      clearTimeout(timer);
      if (!ownHome) rmSync(home, { recursive: true, force: true });
    },
  };
}

/** The back end a test of this file attached (`live.backend = await attachBackend(...)`), closed after each test. */
export function useBackend(): { backend?: Backend } {
  const live: { backend?: Backend } = {};
  afterEach(async () => {
    await live.backend?.close();
    live.backend = undefined;
  });
  return live;
}
