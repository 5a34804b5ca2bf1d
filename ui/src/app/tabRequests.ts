// The root's decisions about tabs that need no React: what a new tab holds, where the files item
// leads, what the forwarding item opens, whether a bell flashes the taskbar and whom typing reaches.
import type { Scope, SessionState } from '../clients/types';
import { lookValue, parseQuickConnect } from '../frame/logic';
import { splitIsUp, tiledKeys, type FrameState } from '../frame/reducer';
import type { OpenRequest, TabRecord } from '../frame/types';
import type { SftpGate } from '../widgets/dialogs';

/** A tab before it has a key, a look or a remount. */
export type NewTab = Omit<TabRecord, 'key' | 'look' | 'gen'>;

/** Tab keys t1, t2, … for the life of the page. */
let tabSeq = 0;
export const nextTabKey = () => `t${++tabSeq}`;

/** A saved host's or local shell's tab; its look comes from the host's scope or the shell's. */
export function tabForRequest(r: OpenRequest): NewTab {
  const scope: Scope = r.hostId > 0 ? { kind: 'host', id: r.hostId } : { kind: 'shell', id: r.hostname };
  const target = r.hostId > 0 ? { hostId: r.hostId } : { protocol: r.protocol };
  return {
    label: r.label,
    accent: r.accent ?? null,
    flag: r.flag ?? null,
    admin: r.admin ?? false,
    protocol: r.protocol,
    scope,
    spec: { ...target, host: r.hostname, port: r.port, username: r.username, cols: 80, rows: 24 },
  };
}

/** An SSH tab for the header's quick-connect text, with the global look; none for blank text. */
export function tabForQuickConnect(text: string): NewTab | null {
  const t = parseQuickConnect(text);
  if (!t) return null;
  return {
    label: t.host,
    accent: null,
    flag: null,
    admin: false,
    protocol: 'ssh',
    scope: { kind: 'global' },
    spec: { host: t.host, port: t.port, username: t.user, cols: 80, rows: 24 },
  };
}

/** Files travel over an open SSH session: the files panel for that tab, or the gate's explanation. */
export function filesOrGate(tab: TabRecord | null, sessionId: string | undefined, state: SessionState | undefined): { files: string } | { gate: SftpGate } {
  const ssh = tab?.protocol === 'ssh';
  if (tab && ssh && sessionId !== undefined && state === 'open') return { files: tab.key };
  return { gate: { label: tab?.label ?? null, state: state ?? null, ssh } };
}

/** Tunnels are settings: the active tab's own scope, or the global defaults. */
export function forwardingTarget(tab: TabRecord | null): { scope: Scope; label: string } {
  if (tab && tab.scope.kind !== 'global') return { scope: tab.scope, label: `${tab.label} · tunnels` };
  return { scope: { kind: 'global' }, label: 'Global defaults · tunnels' };
}

/** A bell in a tab the user is not looking at flashes the taskbar, unless its look says not to. */
export function bellFlashes(key: string, tab: TabRecord | undefined, active: string | null, pageHidden: boolean): boolean {
  const background = key !== active || pageHidden;
  return background && lookValue(tab?.look, 'bellTaskbarFlash') !== false;
}

/** The sessions typing reaches while the split broadcasts; none otherwise. */
export function broadcastIds(frame: FrameState, sessionIdOf: (key: string) => string | undefined): string[] | undefined {
  if (!frame.split.broadcast || !splitIsUp(frame)) return undefined;
  return tiledKeys(frame)
    .map(sessionIdOf)
    .filter((id): id is string => id !== undefined);
}
