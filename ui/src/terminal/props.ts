import type { Look, OpenSpec, Trigger } from '../clients/types';

/** Colour scheme names; the root view picks the one matching the page's light or dark mode. */
export type SchemeName = 'Qarn Dark' | 'Qarn Light';

/** What a terminal view reports about its session: at creation (no id), once opened, after every resize. */
export interface SessionReport {
  id: string | null;
  cols: number;
  rows: number;
}

/** The properties of one tab's terminal. */
export interface TerminalViewProps {
  /** What `session_open` opens; the view puts its own cols and rows in. */
  spec: OpenSpec;
  theme: SchemeName | string;
  /** The base font stack and size; the look's font family goes in front, its size replaces the size. */
  fontFamily: string;
  fontSize: number;
  /** The tab's appearance; absent until it has been fetched. */
  look?: Look | null;
  /** Trigger rules watching the output; an empty list costs nothing. */
  triggers?: Trigger[];
  /** The active tab: the terminal takes the keyboard focus when this turns true. */
  focused?: boolean;
  /** Called for every chunk of output received. */
  onActivity?: () => void;
  onSession?: (report: SessionReport) => void;
  onTitle?: (title: string) => void;
  /** Called for every bell that the bell mode and the bell-storm limiter let through. */
  onBell?: () => void;
  /** A trigger match whose action is a notification, or after a "send" rule typed its reply. */
  onTrigger?: (rule: Trigger, line: string) => void;
  /** Session ids to write typed input to instead of this session, when more than one. */
  broadcast?: () => string[] | null | undefined;
  /** Asked before a paste of more than one line; resolves true to paste. */
  confirmPaste?: (text: string, lines: number) => Promise<boolean>;
  /** The session could not be opened at all; the failure is already written into the terminal. */
  onExit?: () => void;
}
