import { translate } from '../i18n';
import { ShieldIcon } from '../widgets/ShieldIcon';
import { addressOf, elapsedSeconds, isSettling, sessionCount, stateLabels } from './logic';
import type { SessionInfo, TabRecord } from './types';

/** The version the build defines (ui/package.json), never a second literal. */
export const APP_VERSION = `v${__VRLQ_VERSION__}`;

export interface StatusBarProps {
  tab: TabRecord | null;
  info: SessionInfo | null;
  /** When the active tab was made (monotonic clock, ms). */
  startMs: number | undefined;
  nowMs: number;
  note: string | null;
  tabCount: number;
  /** Tiled tabs while broadcasting, else 0. */
  broadcastingTo: number;
  vaultUnlocked: boolean;
  onVault: () => void;
}

/** The bottom line: flags, the active session's state and facts, the session count, the vault and the version. */
export function StatusBar({ tab, info, startMs, nowMs, note, tabCount, broadcastingTo, vaultUnlocked, onVault }: StatusBarProps) {
  const settling = tab !== null && isSettling(info?.state);
  return (
    <footer>
      {tab?.admin && (
        <span className="flag admin">
          <ShieldIcon size={11} />
          {translate('ADMINISTRATOR')}
        </span>
      )}
      {broadcastingTo > 0 && (
        <span className="flag warn" title="Typing reaches every tile">
          BROADCASTING TO {broadcastingTo}
        </span>
      )}
      {tab?.flag && <span className="flag">{tab.flag}</span>}
      {/* A note takes the direction of its own text, so an English one is cut at its end on an Arabic page too. */}
      <span className={`status${settling ? ' settling' : ''}`} dir="auto" title={note ?? undefined}>
        {note ?? (tab ? translate(stateLabels[info?.state ?? 'connecting']) : translate('No session'))}
        {note === null && settling && startMs !== undefined && (
          <span className="elapsed"> · {elapsedSeconds(startMs, nowMs)}s</span>
        )}
      </span>
      {tab && <span className="addr">{addressOf(tab.spec)}</span>}
      {info && (
        <span className="size">
          {info.cols}×{info.rows}
        </span>
      )}
      {info?.connectMs !== undefined && (
        <span className="connect">
          {info.connectMs} {translate('ms to connect')}
        </span>
      )}
      {info?.crypto && (
        <span
          className="crypto"
          title={`key exchange: ${info.crypto.kex}\nhost key: ${info.crypto.hostKey}\ncipher: ${info.crypto.cipher}\nMAC: ${info.crypto.mac}`}
        >
          {info.crypto.cipher}
        </span>
      )}
      {info?.latencyMs !== undefined && (
        <span className="latency" dir="auto" title="Round trip through the SSH session itself, not an ICMP ping">
          {info.latencyMs} ms
        </span>
      )}
      <span className="r">
        {/* English counts keep their own order in a right-to-left frame: "1 session", not "session 1". */}
        <span className="count" dir="auto">
          {sessionCount(tabCount)}
        </span>
        <button
          type="button"
          className="vaultbtn"
          title={vaultUnlocked ? 'Vault unlocked — click to manage' : 'Vault locked — click to unlock'}
          onClick={onVault}
        >
          {translate(vaultUnlocked ? 'Vault unlocked' : 'Vault locked')}
        </button>
        <span className="version">{APP_VERSION}</span>
      </span>
    </footer>
  );
}
