import { spawn, type ChildProcess } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Page } from 'playwright-core';

/** The back end without a window, built by `make build`. */
export const BRIDGE_HOST = process.env.VRLQ_BRIDGE_HOST ?? new URL('../../build/vrlq-bridge-host', import.meta.url).pathname;

type Answer = { ok: unknown } | { err: string };

/** One `vrlq-bridge-host` process on a data folder of its own: one JSON call per line each way. */
export class BridgeHost {
  private readonly waiting = new Map<number, (a: Answer) => void>();
  private next = 1;
  private readonly exited: Promise<void>;

  private constructor(private readonly child: ChildProcess) {
    createInterface({ input: child.stdout! }).on('line', (line) => {
      const msg = JSON.parse(line) as { id?: number } & Partial<{ ok: unknown; err: string }>;
      if (typeof msg.id !== 'number') return; // events and channel data: not needed by these tests
      const done = this.waiting.get(msg.id);
      this.waiting.delete(msg.id);
      done?.('err' in msg ? { err: msg.err! } : { ok: msg.ok });
    });
    this.exited = new Promise((resolve) => child.on('exit', () => resolve()));
  }

  static start(dataHome: string): BridgeHost {
    const child = spawn(BRIDGE_HOST, [], {
      env: { ...process.env, XDG_DATA_HOME: dataHome, HOME: dataHome },
      stdio: ['pipe', 'pipe', 'inherit'],
    });
    return new BridgeHost(child);
  }

  call(cmd: string, args: Record<string, unknown> = {}): Promise<Answer> {
    const id = this.next++;
    return new Promise((resolve) => {
      this.waiting.set(id, resolve);
      this.child.stdin!.write(`${JSON.stringify({ id, cmd, args })}\n`);
    });
  }

  /** Ends its input: it answers what it was sent, then exits. */
  async stop(): Promise<void> {
    this.child.stdin!.end();
    await this.exited;
  }
}

/** A data folder for one test, removed with `cleanup`. */
export function dataFolder(): { path: string; db: string; cleanup: () => void } {
  const path = mkdtempSync(join(tmpdir(), 'vrlq-e2e-'));
  return { path, db: join(path, 'com.qarn.vorlantique', 'inventory.db'), cleanup: () => rmSync(path, { recursive: true, force: true }) };
}

/**
 * Gives the page the program's bridge object, its calls answered by whichever bridge host `current`
 * returns at the time, so a test can restart the back end under the same page.
 */
export async function attachBridge(page: Page, current: () => BridgeHost): Promise<void> {
  await page.exposeFunction('vrlqBridgeCall', (cmd: string, args: Record<string, unknown>) => current().call(cmd, args));
  await page.addInitScript(() => {
    const call = (window as unknown as { vrlqBridgeCall: (c: string, a: unknown) => Promise<{ ok?: unknown; err?: string }> }).vrlqBridgeCall;
    window.__VRLQ_IPC__ = Object.freeze({
      invoke: async (cmd: string, args?: Record<string, unknown>) => {
        const answer = await call(cmd, args ?? {});
        if ('err' in answer) throw answer.err;
        return answer.ok;
      },
      channel: () => '__CHANNEL__:0',
      listen: () => 0,
      unlisten: () => {},
    });
  });
}
