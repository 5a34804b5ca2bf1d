// One tab's reconnection: a session that ended with "closed" is opened again when the tab's look
// asks for it and attempts remain, after a delay that doubles with each attempt; an "open" starts
// the count again. A tab that closes on exit is gone before any reconnection could follow.
import type { Look, SessionState } from '../clients/types';
import { closesOnExit, lookValue, reconnectDelayMs, reconnects } from './logic';

export interface ReconnectHooks {
  /** The tab's label and look now; none once the tab is gone. */
  tab: () => { label: string; look: Look | null } | undefined;
  note: (text: string) => void;
  /** Replaces the tab's terminal, which opens a new session. */
  reopen: () => void;
}

export class Reconnect {
  private attempts = 0;
  /** The last state recorded is a "closed" that has not led to a reconnection yet. */
  private unhandledClose = false;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(private readonly hooks: ReconnectHooks) {}

  /** A state of the tab's session, before it is recorded. */
  state(state: SessionState): void {
    if (state !== 'closed') this.unhandledClose = false;
    if (state === 'open') this.attempts = 0;
  }

  /** After a "closed" state has been recorded. */
  closed(): void {
    this.unhandledClose = true;
    this.consider(this.hooks.tab()?.look ?? null);
  }

  /** The tab's look arrived or changed: a look without reconnection stops the one waiting. */
  lookChanged(look: Look | null): void {
    if (!lookValue(look, 'autoReconnect')) this.cancel();
    this.consider(look);
  }

  /** The tab closes: nothing more is attempted. */
  stop(): void {
    this.cancel();
    this.unhandledClose = false;
    this.attempts = 0;
  }

  private cancel(): void {
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  private consider(look: Look | null): void {
    const tab = this.hooks.tab();
    if (!tab || !this.unhandledClose) return;
    if (closesOnExit('closed', look)) return;
    if (!reconnects('closed', look, this.attempts)) return;
    this.unhandledClose = false;
    const n = ++this.attempts;
    this.hooks.note(`Reconnecting to ${tab.label} — attempt ${n} of ${lookValue(look, 'reconnectAttempts')}…`);
    this.cancel();
    this.timer = setTimeout(() => {
      this.timer = undefined;
      this.hooks.reopen();
    }, reconnectDelayMs(n));
  }
}
