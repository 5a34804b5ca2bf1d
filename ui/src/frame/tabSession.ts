// One tab's session, from the page's side. Each time the tab's terminal is mounted it opens a
// session at the terminal's size, keeps what arrives before the terminal is ready (output, the id
// told while connecting), hands the output to the terminal and acknowledges what it has drawn. It
// follows the session's states, cipher and latency (SessionList routes them here by id), opens the
// session again when the tab's look asks for it (by mounting a new terminal: `reopen`), and closes
// the session with the terminal or the tab.
import type { CryptoSummary, OpenSpec, SessionApi, SessionState } from '../clients/types';
import type { Size } from '../terminal/firstSize';
import { connectFailure } from '../terminal/input';
import type { SessionView, TerminalSession } from '../terminal/props';
import { Reconnect, type ReconnectHooks } from './reconnect';
import type { SessionInfo } from './types';

/** What the list of sessions learns from a tab's session. */
export interface SessionOwner {
  /** The id (none before it is known) and size: the id's held state and facts apply now. */
  report(key: string, report: { id: string | null; cols: number; rows: number }): void;
  /** Its state: the step of a state before it is recorded (a playbook's "open"), and after a "closed". */
  stateStep(key: string, state: SessionState): void;
  closed(key: string): void;
  /** The tab's info changed. */
  changed(): void;
}

export type SessionFacts = { crypto?: CryptoSummary; latencyMs?: number };

export class TabSession implements TerminalSession {
  /** The session of the terminal mounted now, once its id is known. */
  id: string | null = null;
  /** State, connect time, size, cipher, latency; none until the terminal first reports. */
  info: SessionInfo | undefined;
  /** Monotonic clock reading when the tab was made. */
  readonly startMs = performance.now();
  readonly reconnect: Reconnect;

  private view: SessionView | null = null;
  /** Counts opens and ends: answers for an earlier terminal's session find another number. */
  private attempt = 0;
  private early: Uint8Array[] = [];
  private earlyId: string | null = null;
  /** Bytes drawn before the id was known, acknowledged together once it is. */
  private drawnBeforeId = 0;
  private size: Size = { cols: 0, rows: 0 };

  constructor(
    readonly key: string,
    private readonly owner: SessionOwner,
    private readonly client: Pick<SessionApi, 'open' | 'write' | 'resize' | 'ack' | 'close'>,
    reconnect: ReconnectHooks,
  ) {
    this.reconnect = new Reconnect(reconnect);
  }

  /**
   * Opens a session of `spec` at `size`: the terminal's, or the size it will have once built.
   * What it sends waits until `attach`.
   */
  open(spec: OpenSpec, size: Size): void {
    const attempt = ++this.attempt;
    const opened = size;
    if (!this.view) this.size = size;
    const current = () => attempt === this.attempt;
    this.client
      .open(
        { ...spec, ...size },
        (bytes) => current() && this.take(bytes),
        (id) => current() && this.connecting(id),
      )
      .then(
        (id) => {
          if (!current()) {
            void this.client.close(id).catch(() => {});
            return;
          }
          this.id = id;
          // Resized while the session was opening: it still has the size it was opened with.
          if (this.size.cols !== opened.cols || this.size.rows !== opened.rows)
            void this.client.resize(id, this.size.cols, this.size.rows).catch(() => {});
          if (this.drawnBeforeId > 0) this.client.ack(id, this.drawnBeforeId);
          this.drawnBeforeId = 0;
          this.report();
        },
        (error) => {
          if (!current()) return;
          this.view?.failed(connectFailure(error));
          // A session that could not be opened ends like one that closed, so close on exit and
          // reconnection apply.
          this.state('closed');
        },
      );
  }

  /** The terminal is ready for output, at `size`: what came before goes to it now. */
  attach(view: SessionView, size: Size): void {
    this.view = view;
    this.size = size;
    if (this.earlyId) this.connecting(this.earlyId);
    for (const bytes of this.early.splice(0)) view.output(bytes);
  }

  /** The terminal goes (the tab closes, or a new terminal replaces it): its session closes. */
  detach(): void {
    if (this.id) void this.client.close(this.id).catch(() => {});
    this.attempt++;
    this.view = null;
    this.id = null;
    this.early = [];
    this.earlyId = null;
    this.drawnBeforeId = 0;
  }

  /** Everything the session sent before a Ctrl+C has been delivered. */
  interrupted(flood: boolean): void {
    this.view?.interrupted(flood);
  }

  /** The terminal has drawn `bytes` of the output. */
  drawn(bytes: number): void {
    if (!this.view) return;
    if (this.id) this.client.ack(this.id, bytes);
    else this.drawnBeforeId += bytes;
  }

  write(text: string, binary = false): void {
    if (this.id) void this.client.write(this.id, text, binary).catch(() => {});
  }

  /** The terminal's size changed, whatever changed it: the session follows. */
  resized(size: Size): void {
    this.size = size;
    if (this.id) void this.client.resize(this.id, size.cols, size.rows).catch(() => {});
    this.report();
  }

  /** Tells the list the id and size (at the terminal's making, once opened, after every resize). */
  report(): void {
    this.owner.report(this.key, { id: this.id, cols: this.size.cols, rows: this.size.rows });
  }

  /** A state of the session. */
  state(state: SessionState): void {
    this.reconnect.state(state);
    this.owner.stateStep(this.key, state);
    const info = this.info;
    if (info) {
      this.info = { ...info, state };
      if (state === 'open' && info.connectMs === undefined) this.info.connectMs = Math.round(performance.now() - this.startMs);
      this.owner.changed();
    }
    if (state === 'closed') {
      this.owner.closed(this.key);
      this.reconnect.closed();
    }
  }

  /** The terminal's report reached the list: its size, with the facts that waited for the id. */
  reported(size: Size, facts: SessionFacts | undefined): void {
    this.info = { ...(this.info ?? { state: 'connecting' }), ...facts, ...size };
    this.owner.changed();
  }

  /** Cipher or latency. */
  fact(fact: SessionFacts): void {
    if (!this.info) return;
    this.info = { ...this.info, ...fact };
    this.owner.changed();
  }

  /** The tab closes: nothing more is attempted. */
  close(): void {
    this.reconnect.stop();
  }

  private take(bytes: Uint8Array): void {
    if (this.view) this.view.output(bytes);
    else this.early.push(bytes);
  }

  /** The id is known while the session still connects: closing the tab then ends the attempt. */
  private connecting(id: string): void {
    if (!this.view) {
      this.earlyId ??= id;
      return;
    }
    if (this.id) return;
    this.id = id;
    this.report();
  }
}
