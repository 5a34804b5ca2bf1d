// What the root knows of each tab's session: back-end session ids mapped to tabs, states that came
// (and facts: cipher, latency) before their id was known, and each tab's SessionInfo (state, connect time, size, cipher, latency).
import { useCallback, useEffect, useRef, useState } from 'react';
import { sessionClient } from '../backend';
import type { Question, SessionState } from '../clients/types';
import type { SessionReport } from '../terminal/props';
import type { SessionInfo } from './types';

export interface SessionHooks {
  /** Step one of a state for a tab, before it is recorded: "open" resets attempts and types queued commands. */
  onState: (key: string, state: SessionState) => void;
  /** After a "closed" state has been recorded. */
  onClosed: (key: string) => void;
  onNote: (text: string) => void;
  onPrompt: (question: Question) => void;
}

export function useSessions(hooks: SessionHooks) {
  const [infos, setInfos] = useState<Record<string, SessionInfo>>({});
  /** Session id → tab key. */
  const sessions = useRef(new Map<string, string>());
  /** Session id → the last state that came before the id was mapped. */
  const held = useRef(new Map<string, SessionState>());
  /** Session id → cipher and latency that came before the id was mapped (an SSH session reports its
   * cipher while it connects, before its open is answered). */
  const heldFacts = useRef(new Map<string, Partial<SessionInfo>>());
  /** Tab key → monotonic clock reading when the tab was made. */
  const starts = useRef(new Map<string, number>());
  const latest = useRef(hooks);
  latest.current = hooks;

  const sessionIdOf = useCallback((key: string): string | undefined => {
    for (const [id, tab] of sessions.current) if (tab === key) return id;
    return undefined;
  }, []);

  const applySessionState = useCallback((key: string, state: SessionState) => {
    latest.current.onState(key, state);
    const start = starts.current.get(key);
    const now = performance.now();
    setInfos((all) => {
      const info = all[key];
      if (!info) return all;
      const next = { ...info, state };
      if (state === 'open' && info.connectMs === undefined && start !== undefined) next.connectMs = Math.round(now - start);
      return { ...all, [key]: next };
    });
    if (state === 'closed') latest.current.onClosed(key);
  }, []);

  /** A terminal's report: at its making (no id), once its session opened, and after every resize. */
  const report = useCallback(
    (key: string, { id, cols, rows }: SessionReport) => {
      let pending: SessionState | undefined;
      let facts: Partial<SessionInfo> | undefined;
      if (id) {
        sessions.current.set(id, key);
        pending = held.current.get(id);
        held.current.delete(id);
        facts = heldFacts.current.get(id);
        heldFacts.current.delete(id);
      }
      setInfos((all) => ({ ...all, [key]: { ...(all[key] ?? { state: 'connecting' }), ...facts, cols, rows } }));
      if (pending !== undefined) applySessionState(key, pending);
    },
    [applySessionState],
  );

  const setFact = useCallback((id: string, fact: Partial<SessionInfo>) => {
    const key = sessions.current.get(id);
    if (key === undefined) {
      heldFacts.current.set(id, { ...heldFacts.current.get(id), ...fact });
      return;
    }
    setInfos((all) => (all[key] ? { ...all, [key]: { ...all[key], ...fact } } : all));
  }, []);

  useEffect(() => {
    sessionClient.onState((id, state) => {
      const key = sessions.current.get(id);
      if (key === undefined) held.current.set(id, state);
      else applySessionState(key, state);
    });
    sessionClient.onNote((_, text) => latest.current.onNote(text));
    sessionClient.onCrypto((id, crypto) => setFact(id, { crypto }));
    sessionClient.onLatency((id, ms) => setFact(id, { latencyMs: ms }));
    sessionClient.onPrompt((q) => latest.current.onPrompt(q));
  }, [applySessionState, setFact]);

  /** Session ids of the tab are forgotten: its terminal is being replaced or closed. */
  const unmap = useCallback((key: string) => {
    for (const [id, tab] of sessions.current) if (tab === key) sessions.current.delete(id);
  }, []);

  const startTab = useCallback((key: string) => {
    starts.current.set(key, performance.now());
  }, []);

  const forgetTab = useCallback(
    (key: string) => {
      unmap(key);
      starts.current.delete(key);
      setInfos((all) => {
        if (!(key in all)) return all;
        const { [key]: _gone, ...rest } = all;
        return rest;
      });
    },
    [unmap],
  );

  return { infos, sessionIdOf, applySessionState, report, unmap, startTab, forgetTab, starts: starts.current };
}
