// The records the root view keeps about its tabs; the split view, header and status bar read them.
import type { CryptoSummary, Look, OpenSpec, Scope, SessionState } from '../clients/types';

/** What the host tree, quick connect's twin and a playbook run hand to `openTab`. */
export interface OpenRequest {
  /** The saved host's id; 0 for a local shell. */
  hostId: number;
  label: string;
  /** Host name or address; for a local shell the shell's id. */
  hostname: string;
  port: number;
  username: string;
  protocol: string;
  accent?: string | null;
  flag?: string | null;
  admin?: boolean;
}

/** One open tab, in strip order. */
export interface TabRecord {
  /** "t1", "t2", …, never reused while the page lives. */
  key: string;
  /** The host's label until the terminal reports a title. */
  label: string;
  accent: string | null;
  flag: string | null;
  admin: boolean;
  /** "ssh", "telnet", "raw", "serial" or "local": only an SSH session carries files. */
  protocol: string;
  scope: Scope;
  spec: OpenSpec;
  /** The scope's appearance; none until it has arrived. */
  look: Look | null;
  /** Remount counter: each increase replaces the terminal, which opens a new session. */
  gen: number;
}

/** What the root knows of a tab's current session. */
export interface SessionInfo {
  state: SessionState;
  /** From the tab's opening to its first "open", kept across reconnections. */
  connectMs?: number;
  cols: number;
  rows: number;
  crypto?: CryptoSummary;
  latencyMs?: number;
}
