// The root's tabs and their sessions: opening one (a host, a shell, quick connect, a playbook's
// run), its look, reconnection and queued commands, closing it, and writing to its session.
import { useCallback, useEffect, useReducer, useRef } from 'react';
import { sessionClient, settingsClient } from '../backend';
import type { HostRow, Question, Scope } from '../clients/types';
import { closesOnExit, lookValue } from '../frame/logic';
import { PlaybookQueue } from '../frame/playbookQueue';
import { frameReducer, initialFrame } from '../frame/reducer';
import type { OpenRequest } from '../frame/types';
import { useSessions } from '../frame/useSessions';
import { broadcastIds, nextTabKey, tabForQuickConnect, tabForRequest, type NewTab } from './tabRequests';

export interface TabHooks {
  note: (text: string) => void;
  prompt: (question: Question) => void;
  /** A tab whose session is open asks before it closes. */
  confirmClose: (key: string) => void;
}

export function useTabs(hooks: TabHooks) {
  const [frame, dispatch] = useReducer(frameReducer, initialFrame);
  // Read by callbacks that outlive a render (session events, timers).
  const frameRef = useRef(frame);
  frameRef.current = frame;
  const playbooks = useRef(new PlaybookQueue());
  const tabOf = (key: string) => frameRef.current.tabs.find((t) => t.key === key);

  const sessions = useSessions({
    onState: (key, state) => {
      if (state === 'open') playbooks.current.opened(key, sessions.sessionIdOf(key), (id, text) => sessionClient.write(id, text));
    },
    onClosed: () => {},
    onNote: hooks.note,
    onPrompt: hooks.prompt,
  });

  const refreshLook = (key: string, scope: Scope) => {
    settingsClient.appearance(scope).then(
      (look) => {
        if (!tabOf(key)) return;
        dispatch({ type: 'look', key, look });
        sessions.list.get(key)?.reconnect.lookChanged(look);
      },
      () => {},
    );
  };

  const addTab = (tab: NewTab): string => {
    const key = nextTabKey();
    const reopen = () => {
      sessions.unmap(key);
      dispatch({ type: 'remount', key });
    };
    sessions.startTab(key, { tab: () => tabOf(key), note: hooks.note, reopen });
    dispatch({ type: 'open', tab: { ...tab, key, look: null, gen: 0 } });
    return key;
  };
  const openTab = (r: OpenRequest): string => {
    const tab = tabForRequest(r);
    const key = addTab(tab);
    refreshLook(key, tab.scope);
    return key;
  };
  const quickConnect = (text: string) => {
    const tab = tabForQuickConnect(text);
    if (tab) addTab(tab);
  };

  const closeTab = useCallback(
    (key: string) => {
      dispatch({ type: 'close', key });
      sessions.forgetTab(key);
      playbooks.current.forget(key);
    },
    [sessions.forgetTab],
  );
  const requestClose = (key: string) => {
    if (sessions.infos[key]?.state === 'open' && lookValue(tabOf(key)?.look, 'warnOnClose') !== false) hooks.confirmClose(key);
    else closeTab(key);
  };

  // Close on exit: an ended session takes its tab when its look says so.
  useEffect(() => {
    for (const tab of frame.tabs) if (closesOnExit(sessions.infos[tab.key]?.state, tab.look)) closeTab(tab.key);
  }, [frame.tabs, sessions.infos, closeTab]);

  /** Opens one tab per host, queues the commands for each and tiles the new tabs. */
  const runPlaybook = (hosts: HostRow[], commands: string[], name: string) => {
    if (hosts.length === 0) return;
    const keys = hosts.map((h) => {
      const key = openTab({ hostId: h.id, label: h.label, hostname: h.hostname, port: h.port, username: h.username, protocol: h.protocol });
      playbooks.current.set(key, commands);
      return key;
    });
    dispatch({ type: 'splitOnly', keys });
    hooks.note(`${name}: ${hosts.length} session${hosts.length === 1 ? '' : 's'} opening…`);
  };

  /** Writes to the session of the tab that is active now, if it has one. */
  const writeToActive = (text: string) => {
    const active = frameRef.current.active;
    const id = active !== null ? sessions.sessionIdOf(active) : undefined;
    if (id !== undefined) void sessionClient.write(id, text).catch(() => {});
  };

  const broadcast = useCallback(() => broadcastIds(frameRef.current, sessions.sessionIdOf), [sessions.sessionIdOf]);

  return { frame, dispatch, frameRef, tabOf, sessions, refreshLook, openTab, quickConnect, closeTab, requestClose, runPlaybook, writeToActive, broadcast };
}
