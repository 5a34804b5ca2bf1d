// The tabs' sessions, by tab key, and the routing of the back end's session events to them: a
// state, cipher or latency goes to the tab whose terminal reported that session's id; one that comes
// before its id was reported is held and applied with that report (only the last state held).
// Notes and the connection's questions go to the window.
import type { Question, SessionApi, SessionState } from '../clients/types';
import type { SessionReport } from '../terminal/props';
import type { ReconnectHooks } from './reconnect';
import { TabSession, type SessionFacts, type SessionOwner } from './tabSession';
import type { SessionInfo } from './types';

export interface SessionListHooks {
  /** A state of a tab's session, before it is recorded ("open" types a playbook's commands). */
  onState: (key: string, state: SessionState) => void;
  /** After a "closed" state has been recorded. */
  onClosed: (key: string) => void;
  onNote: (text: string) => void;
  onPrompt: (question: Question) => void;
}

const noReconnect: ReconnectHooks = { tab: () => undefined, note: () => {}, reopen: () => {} };

export class SessionList implements SessionOwner {
  /** Each tab's info, a new object whenever one changes. */
  infos: Record<string, SessionInfo> = {};
  /** Called after `infos` changed. */
  onChange: () => void = () => {};

  private readonly tabs = new Map<string, TabSession>();
  /** Session id → tab key. */
  private readonly ids = new Map<string, string>();
  /** Session id → the last state that came before the id was mapped. */
  private readonly held = new Map<string, SessionState>();
  /** Session id → cipher and latency that came before the id was mapped (an SSH session reports its
   * cipher while it connects, before its open is answered). */
  private readonly heldFacts = new Map<string, SessionFacts>();

  constructor(
    public hooks: SessionListHooks,
    private readonly client: SessionApi,
  ) {}

  /** Takes the client's session events (one set of callbacks per page). */
  listen(): void {
    this.client.onState((id, state) => {
      const key = this.ids.get(id);
      if (key === undefined) this.held.set(id, state);
      else this.applySessionState(key, state);
    });
    this.client.onNote((_, text) => this.hooks.onNote(text));
    this.client.onCrypto((id, crypto) => this.setFact(id, { crypto }));
    this.client.onLatency((id, ms) => this.setFact(id, { latencyMs: ms }));
    this.client.onInterrupted((id, flood) => {
      const key = this.ids.get(id);
      if (key !== undefined) this.tabs.get(key)?.interrupted(flood);
    });
    this.client.onPrompt((q) => this.hooks.onPrompt(q));
  }

  /** A new tab's session; `reconnect` tells it about its tab. */
  add(key: string, reconnect: ReconnectHooks = noReconnect): TabSession {
    const session = new TabSession(key, this, this.client, reconnect);
    this.tabs.set(key, session);
    return session;
  }

  get(key: string): TabSession | undefined {
    return this.tabs.get(key);
  }

  /** The tab closes: its session ids and info are forgotten. */
  remove(key: string): void {
    this.tabs.get(key)?.close();
    this.tabs.delete(key);
    this.unmap(key);
    this.publish();
  }

  sessionIdOf(key: string): string | undefined {
    for (const [id, tab] of this.ids) if (tab === key) return id;
    return undefined;
  }

  /** Session ids of the tab are forgotten: its terminal is being replaced or closed. */
  unmap(key: string): void {
    for (const [id, tab] of this.ids) if (tab === key) this.ids.delete(id);
  }

  applySessionState(key: string, state: SessionState): void {
    this.tabs.get(key)?.state(state);
  }

  /** A terminal's report: at its making (no id), once its session opened, and after every resize. */
  report(key: string, { id, cols, rows }: SessionReport): void {
    let pending: SessionState | undefined;
    let facts: SessionFacts | undefined;
    if (id) {
      this.ids.set(id, key);
      pending = this.held.get(id);
      this.held.delete(id);
      facts = this.heldFacts.get(id);
      this.heldFacts.delete(id);
    }
    this.tabs.get(key)?.reported({ cols, rows }, facts);
    if (pending !== undefined) this.applySessionState(key, pending);
  }

  stateStep(key: string, state: SessionState): void {
    this.hooks.onState(key, state);
  }

  closed(key: string): void {
    this.hooks.onClosed(key);
  }

  changed(): void {
    this.publish();
  }

  private setFact(id: string, fact: SessionFacts): void {
    const key = this.ids.get(id);
    if (key === undefined) this.heldFacts.set(id, { ...this.heldFacts.get(id), ...fact });
    else this.tabs.get(key)?.fact(fact);
  }

  private publish(): void {
    const infos: Record<string, SessionInfo> = {};
    for (const [key, tab] of this.tabs) if (tab.info) infos[key] = tab.info;
    this.infos = infos;
    this.onChange();
  }
}
