// The root's list of its tabs' sessions (frame/sessionList.ts), bound to rendering: `infos`
// changes whenever a tab's SessionInfo (state, connect time, size, cipher, latency) does.
import { useEffect, useMemo, useRef, useState } from 'react';
import { sessionClient } from '../backend';
import type { SessionState } from '../clients/types';
import { SessionList, type SessionListHooks } from './sessionList';
import type { SessionReport } from '../terminal/props';
import type { ReconnectHooks } from './reconnect';

export type SessionHooks = SessionListHooks;

export function useSessions(hooks: SessionHooks) {
  const listRef = useRef<SessionList>();
  const list = (listRef.current ??= new SessionList(hooks, sessionClient));
  list.hooks = hooks;
  const [infos, setInfos] = useState(list.infos);
  list.onChange = () => setInfos(list.infos);

  useEffect(() => list.listen(), [list]);

  const api = useMemo(
    () => ({
      list,
      sessionIdOf: (key: string) => list.sessionIdOf(key),
      applySessionState: (key: string, state: SessionState) => list.applySessionState(key, state),
      report: (key: string, report: SessionReport) => list.report(key, report),
      unmap: (key: string) => list.unmap(key),
      startTab: (key: string, reconnect?: ReconnectHooks) => void list.add(key, reconnect),
      forgetTab: (key: string) => list.remove(key),
    }),
    [list],
  );
  return { ...api, infos };
}
