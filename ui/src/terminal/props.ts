import type { Look, OpenSpec, Trigger } from '../clients/types';
import type { Size } from './firstSize';

/** Colour scheme names; the root view picks the one matching the page's light or dark mode. */
export type SchemeName = 'Qarn Dark' | 'Qarn Light';

/** What a terminal view reports about its session: at creation (no id), once opened, after every resize. */
export interface SessionReport {
  id: string | null;
  cols: number;
  rows: number;
}

/** What the terminal takes from its session. */
export interface SessionView {
  output(bytes: Uint8Array): void;
  /** The session could not be opened; the reason, for the screen. */
  failed(text: string): void;
  /** Everything the session sent before a Ctrl+C has arrived; `flood`: it dropped what it held of that. */
  interrupted(flood: boolean): void;
}

/** What a terminal view needs of its tab's session (the root's `TabSession`). */
export interface TerminalSession {
  /** The id of the session open now, once known. */
  readonly id: string | null;
  /** Opens a session of `spec` at `size` (the terminal's, or the size it will have once built). */
  open(spec: OpenSpec, size: Size): void;
  /** The terminal is ready for output, at `size`: what came before goes to it now. */
  attach(view: SessionView, size: Size): void;
  /** The terminal goes: its session closes. */
  detach(): void;
  /** The terminal has drawn `bytes` of the output. */
  drawn(bytes: number): void;
  /** `binary`: each character is one byte (the emulator's mouse reports), not text. */
  write(text: string, binary?: boolean): void;
  /** The terminal's size changed, whatever changed it. */
  resized(size: Size): void;
  /** Tells the root the id and size (at the terminal's making, once opened, after every resize). */
  report(): void;
}

/** The properties of one tab's terminal. */
export interface TerminalViewProps {
  /** What `session_open` opens; the view puts its own cols and rows in. */
  spec: OpenSpec;
  /** The tab's session, which the view opens when mounted and closes when unmounted. */
  session: TerminalSession;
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
  onTitle?: (title: string) => void;
  /** Called for every bell that the bell mode and the bell-storm limiter let through. */
  onBell?: () => void;
  /** A trigger match whose action is a notification, or after a "send" rule typed its reply. */
  onTrigger?: (rule: Trigger, line: string) => void;
  /** Session ids to write typed input to instead of this session, when more than one. */
  broadcast?: () => string[] | null | undefined;
  /** Asked before a paste of more than one line; resolves true to paste. */
  confirmPaste?: (text: string, lines: number) => Promise<boolean>;
}
