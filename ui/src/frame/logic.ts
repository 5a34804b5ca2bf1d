// The frame's decisions that need no React: quick connect, which tab becomes active, reconnection
// delays and the geometry of the split grid. Each is a plain function so a table of cases tests it.
import type { Look, SessionState } from '../clients/types';

export interface QuickTarget {
  user: string;
  host: string;
  port: number;
}

/** The port used when the quick-connect text gives none, or one that is not a number or 0. */
export const DEFAULT_SSH_PORT = 22;

/**
 * "user@host:port" as typed in the header's box. Without "@" the user is root; further "@" or ":"
 * pieces are dropped, so an IPv6 address cannot be typed here. A port outside 1…65535 is passed on
 * as read, for the back end to refuse. Blank text gives nothing.
 */
export function parseQuickConnect(text: string): QuickTarget | null {
  const typed = text.trim();
  if (!typed) return null;
  let user = 'root';
  let rest = typed;
  if (typed.includes('@')) {
    const pieces = typed.split('@');
    user = pieces[0];
    rest = pieces[1];
  }
  const [host, portText] = rest.split(':');
  const port = portText === undefined || portText.trim() === '' ? NaN : Number(portText);
  return { user, host, port: Number.isNaN(port) || port === 0 ? DEFAULT_SSH_PORT : port };
}

/** The active tab after `closing` goes: unchanged unless it was active; then its right neighbour, else its left, else none. */
export function nextActiveTab(keys: readonly string[], closing: string, active: string | null): string | null {
  if (closing !== active) return active;
  const at = keys.indexOf(closing);
  if (at < 0) return active;
  return keys[at + 1] ?? keys[at - 1] ?? null;
}

export const RECONNECT_FIRST_DELAY_MS = 2_000;
export const RECONNECT_MAX_DELAY_MS = 30_000;

/** Wait before reconnection attempt n (1-based): 2 s, doubling, at most 30 s. */
export function reconnectDelayMs(attempt: number): number {
  return Math.min(RECONNECT_MAX_DELAY_MS, RECONNECT_FIRST_DELAY_MS * 2 ** (attempt - 1));
}

/** What the root reads of a tab's look, with the value used when the look does not say. */
export const lookDefaults = {
  warnOnClose: true,
  bellTaskbarFlash: true,
  closeOnExit: 'clean',
  autoReconnect: false,
  reconnectAttempts: 3,
} as const;

type LookPart = Partial<Pick<Look, keyof typeof lookDefaults>> | null | undefined;

export function lookValue<K extends keyof typeof lookDefaults>(look: LookPart, key: K): Look[K] {
  const value = look?.[key];
  return (value ?? lookDefaults[key]) as Look[K];
}

export const isEnded = (state: SessionState | undefined) => state === 'closed' || state === 'closed_clean';

/** Whether an ended session takes its tab with it: "always", or "clean" (the default) after a clean end. */
export function closesOnExit(state: SessionState | undefined, look: LookPart): boolean {
  const rule = lookValue(look, 'closeOnExit');
  return isEnded(state) && (rule === 'always' || (rule === 'clean' && state === 'closed_clean'));
}

/** Whether a tab whose session ended with "closed" is opened again, given the attempts made so far. */
export function reconnects(state: SessionState | undefined, look: LookPart, attempts: number): boolean {
  return state === 'closed' && lookValue(look, 'autoReconnect') === true && attempts < lookValue(look, 'reconnectAttempts');
}

// ---- split grid ------------------------------------------------------------------------------

export type SplitLayout = 'grid' | 'cols' | 'rows';

/** No track is dragged smaller than this share of an equal track. */
export const MIN_TRACK = 0.15;

/** Columns and rows of n tiles: one column stacked, n side by side, or the smallest square-ish grid. */
export function gridShape(layout: SplitLayout, n: number): { cols: number; rows: number } {
  const cols = layout === 'rows' ? 1 : layout === 'cols' ? n : Math.ceil(Math.sqrt(n));
  return { cols, rows: Math.max(1, Math.ceil(n / Math.max(1, cols))) };
}

/** The stored tracks when they fit the count, else equal tracks. */
export function tracksFor(stored: readonly number[], count: number): number[] {
  return stored.length === count ? [...stored] : Array<number>(count).fill(1);
}

/** Offsets of the dividers between tracks, in per cent of the stage. */
export function dividerOffsets(tracks: readonly number[]): number[] {
  const total = tracks.reduce((a, b) => a + b, 0);
  const offsets: number[] = [];
  let sum = 0;
  for (let i = 0; i < tracks.length - 1; i++) {
    sum += tracks[i];
    offsets.push((sum / total) * 100);
  }
  return offsets;
}

/**
 * Tracks after dragging divider i by `moved` pixels on a stage `size` pixels long, computed from
 * the tracks at the start of the drag: only the two tracks beside the divider change, their sum
 * stays, and neither drops below MIN_TRACK.
 */
export function dragTracks(start: readonly number[], i: number, moved: number, size: number): number[] {
  const total = start.reduce((a, b) => a + b, 0);
  const wanted = (moved / size) * total;
  const d = Math.min(start[i + 1] - MIN_TRACK, Math.max(-(start[i] - MIN_TRACK), wanted));
  const next = [...start];
  next[i] = start[i] + d;
  next[i + 1] = start[i + 1] - d;
  return next;
}

// ---- status bar ------------------------------------------------------------------------------

/** The status-bar text of each state before translation. */
export const stateLabels: Record<SessionState | 'idle', string> = {
  idle: 'Idle',
  connecting: 'Connecting…',
  authenticating: 'Authenticating…',
  open: 'Connected',
  closed: 'Closed',
  closed_clean: 'Closed',
};

export const isSettling = (state: SessionState | undefined) => state === undefined || state === 'connecting' || state === 'authenticating';

/** "1 session", "3 sessions". */
export const sessionCount = (n: number) => `${n} session${n === 1 ? '' : 's'}`;

/** "user@host:port", the user part only when there is one. */
export function addressOf(spec: { username: string; host: string; port: number }): string {
  return `${spec.username ? `${spec.username}@` : ''}${spec.host}:${spec.port}`;
}

/** Whole seconds since `startMs`. */
export const elapsedSeconds = (startMs: number, nowMs: number) => Math.floor((nowMs - startMs) / 1000);
