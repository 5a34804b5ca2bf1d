// The stage's terminal, behind the properties every tab's terminal takes. The stand-in below opens
// and draws the session with xterm.js and little else; the full terminal view replaces it here.
import { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useRef } from 'react';
import { sessionClient } from '../backend';
import type { Look, OpenSpec, Trigger } from '../clients/types';

export interface SessionReport {
  id?: string;
  cols: number;
  rows: number;
}

export interface TerminalViewProps {
  spec: OpenSpec;
  theme: 'Qarn Dark' | 'Qarn Light';
  fontFamily: string;
  fontSize: number;
  look: Look | null;
  triggers: Trigger[];
  focused: boolean;
  onActivity: () => void;
  onSession: (report: SessionReport) => void;
  onTitle: (title: string) => void;
  onBell: () => void;
  onTrigger: (rule: Trigger, line: string) => void;
  /** The sessions typed input goes to instead of this one, when more than one. */
  broadcast: () => string[] | undefined;
  confirmPaste: (text: string, lines: number) => Promise<boolean>;
  /** The session could not be opened at all. */
  onExit: () => void;
}

const DARK = { background: '#0b0b0b', foreground: '#f2f2f2', cursor: '#ff6700' };
const LIGHT = { background: '#ffffff', foreground: '#1a1a1a', cursor: '#ff6700' };

/** Columns and rows that fit the element, from the font's cell. */
function fitted(term: Terminal, host: HTMLElement): { cols: number; rows: number } {
  const core = (term as unknown as { _core?: { _renderService?: { dimensions?: { css: { cell: { width: number; height: number } } } } } })._core;
  const cell = core?._renderService?.dimensions?.css.cell;
  if (!cell || !cell.width || !cell.height || !host.clientWidth) return { cols: term.cols, rows: term.rows };
  return { cols: Math.max(2, Math.floor(host.clientWidth / cell.width)), rows: Math.max(1, Math.floor(host.clientHeight / cell.height)) };
}

export function TerminalSlot(props: TerminalViewProps) {
  const host = useRef<HTMLDivElement>(null);
  const term = useRef<Terminal | null>(null);
  const latest = useRef(props);
  latest.current = props;

  useEffect(() => {
    const p = latest.current;
    const t = new Terminal({
      fontFamily: p.fontFamily,
      fontSize: p.fontSize,
      theme: p.theme === 'Qarn Dark' ? DARK : LIGHT,
      allowProposedApi: true,
    });
    term.current = t;
    t.open(host.current!);
    let id: string | undefined;
    let gone = false;
    let unacked = 0;
    const size = fitted(t, host.current!);
    t.resize(size.cols, size.rows);
    p.onSession({ ...size });

    sessionClient
      .open({ ...p.spec, cols: t.cols, rows: t.rows }, (bytes) => {
        latest.current.onActivity();
        t.write(bytes, () => {
          if (id) sessionClient.ack(id, bytes.length);
          else unacked += bytes.length;
        });
      })
      .then(
        (sid) => {
          if (gone) {
            void sessionClient.close(sid).catch(() => {});
            return;
          }
          id = sid;
          if (unacked) sessionClient.ack(sid, unacked);
          latest.current.onSession({ id, cols: t.cols, rows: t.rows });
        },
        (err) => {
          if (gone) return;
          t.write(`\x1b[31mconnection failed: ${String(err)}\x1b[0m\r\n`);
          latest.current.onExit();
        },
      );

    const typed = t.onData((data) => {
      const targets = latest.current.broadcast();
      if (targets && targets.length > 1) targets.forEach((s) => void sessionClient.write(s, data).catch(() => {}));
      else if (id) void sessionClient.write(id, data).catch(() => {});
    });
    const titled = t.onTitleChange((title) => latest.current.onTitle(title));
    const rang = t.onBell(() => latest.current.onBell());
    const observer = new ResizeObserver(() => {
      const next = fitted(t, host.current!);
      if (next.cols === t.cols && next.rows === t.rows) return;
      t.resize(next.cols, next.rows);
      latest.current.onSession({ id, ...next });
      if (id) void sessionClient.resize(id, next.cols, next.rows).catch(() => {});
    });
    observer.observe(host.current!);

    return () => {
      gone = true;
      observer.disconnect();
      typed.dispose();
      titled.dispose();
      rang.dispose();
      if (id) void sessionClient.close(id).catch(() => {});
      t.dispose();
      term.current = null;
    };
  }, []);

  useEffect(() => {
    if (props.focused) term.current?.focus();
  }, [props.focused]);

  return <div className="termhost" ref={host} />;
}
