import type { Terminal } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { sessionClient } from '../backend';
import { createEmulator, sizeTerminal, tryFit } from './emulator';
import { firstSize } from './firstSize';
import { paceFrames } from './framePacer';
import { lookOptions, startupSequences, terminalTheme, withOpacity } from './look';
import { filterModes, OutputFilter } from './outputFilter';
import type { TerminalSession, TerminalViewProps } from './props';
import { keepReverseVideoInBackground } from './reverseVideo';
import { terminalInput } from './terminalInput';
import { terminalOutput } from './terminalOutput';
import { bellAndTitle, followSize } from './terminalSignals';
import { TerminalMenu } from './TerminalMenu';
import './terminal.css';
import { TriggerHook } from './triggerHook';

export type { SessionReport, TerminalViewProps } from './props';
export { sizeTerminal } from './emulator';
export { beep } from './terminalSignals';

// Every terminal's output counts towards the page's frame pace.
const framePacer = paceFrames();

const CSI = '\x1b[';
const yellow = (text: string) => `\r\n${CSI}33m${text}${CSI}0m`;
const red = (text: string) => `\r\n${CSI}31m${text}${CSI}0m`;

/** Everything one mounted view keeps for its life. */
interface Live {
  term: Terminal;
  filter: OutputFilter;
  /** The look's start-up sequences and title have been applied. */
  lookStarted: boolean;
  fitNow(): void;
  /** What the terminal's own menu does. */
  copySelection(): void;
  paste(): void;
}

/** One tab's terminal: the view of its session, which it opens when mounted and closes when unmounted. */
export function TerminalView(props: TerminalViewProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  // Handlers read the latest properties, not those of the first render.
  const latest = useRef(props);
  latest.current = props;
  const liveRef = useRef<Live | null>(null);
  const [menu, setMenu] = useState<{ x: number; y: number; canCopy: boolean } | null>(null);

  // A layout effect: the session opens and the emulator is built in the task that rendered the tab,
  // before its first paint; an effect would wait for that paint (a frame, or more while the page is
  // busy), and keys typed meanwhile would miss the terminal.
  useLayoutEffect(() => {
    const host = hostRef.current!;
    const p = latest.current;
    const session = p.session;
    const look = () => latest.current.look;
    const options = {
      allowProposedApi: true,
      allowTransparency: true,
      minimumContrastRatio: 4.5,
      theme: terminalTheme(p.theme, p.look),
      ...lookOptions(p.look, p.fontFamily, p.fontSize),
    };
    // The session starts before the emulator is built where the size it will fit to is known ahead
    // (firstSize); what it sends meanwhile waits in the session until the view attaches.
    const expected = firstSize(host, options, p.look);
    if (expected) session.open(p.spec, expected);

    const { term, fit } = createEmulator(host, options);
    const reverseVideo = keepReverseVideoInBackground(term);
    const filter = new OutputFilter(filterModes(p.look, term.rows), (text) => session.write(text));
    const live: Live = { term, filter, lookStarted: false, fitNow: () => sizeTerminal(term, fit, look()), copySelection: () => {}, paste: () => {} };
    liveRef.current = live;
    live.fitNow();
    if (p.look) startLook(live, p.look, p.onTitle);
    term.focus();

    const parts = connectTerminal(live, host, session, latest, setMenu);
    // Why an open failed goes behind what the session sent before (a server's banner, notices),
    // which may still wait in the output's queue.
    const failed = (text: string) => parts.output(new TextEncoder().encode(red(text)));
    session.attach({ output: parts.output, failed, interrupted: parts.interrupted }, { cols: term.cols, rows: term.rows });
    if (!expected) session.open(p.spec, { cols: term.cols, rows: term.rows });
    // Told after the open has left: what the app renders for it would otherwise go first.
    session.report();

    return () => {
      parts.dispose();
      reverseVideo.dispose();
      session.detach();
      liveRef.current = null;
      term.dispose();
    };
  }, []);

  // A new theme or look: colours again.
  const { theme, look, fontFamily, fontSize, focused } = props;
  useEffect(() => {
    const live = liveRef.current;
    if (live) live.term.options.theme = terminalTheme(theme, look);
  }, [theme, look]);

  // A new base font or look: every option the look sets, the filter's modes, and the size.
  useEffect(() => {
    const live = liveRef.current;
    if (!live) return;
    Object.assign(live.term.options, lookOptions(look, fontFamily, fontSize));
    live.filter.update(filterModes(look, live.term.rows));
    if (look) startLook(live, look, latest.current.onTitle);
    tryFit(live.fitNow);
  }, [look, fontFamily, fontSize]);

  useLayoutEffect(() => {
    if (focused) liveRef.current?.term.focus();
  }, [focused]);

  const closeMenu = () => {
    setMenu(null);
    liveRef.current?.term.focus();
  };
  return (
    <>
      <div
        ref={hostRef}
        className="termhost"
        dir="ltr"
        data-scrollbar={look?.scrollbarVisible === false ? 'off' : 'on'}
        style={{
          fontVariantLigatures: look?.ligatures ? 'normal' : 'none',
          // The emulator's own background stays transparent (the stage shows through); a chosen
          // background colour is painted behind it, across the whole pane.
          backgroundColor: look?.backgroundColor ? withOpacity(look.backgroundColor, look.backgroundOpacity ?? 1) : undefined,
        }}
      />
      {menu && (
        <TerminalMenu
          at={menu}
          canCopy={menu.canCopy}
          onCopy={() => liveRef.current?.copySelection()}
          onPaste={() => liveRef.current?.paste()}
          onSelectAll={() => liveRef.current?.term.selectAll()}
          onClose={closeMenu}
        />
      )}
    </>
  );
}

/** The output, input, bell, title and size of a mounted view, wired to its session. */
function connectTerminal(
  live: Live,
  host: HTMLElement,
  session: TerminalSession,
  latest: { current: TerminalViewProps },
  setMenu: (at: { x: number; y: number; canCopy: boolean }) => void,
) {
  const { term, filter } = live;
  const look = () => latest.current.look;
  const triggers = startTriggers(term, latest.current, session, latest);
  const output = terminalOutput({
    term,
    filter,
    triggers,
    pacer: framePacer,
    drawn: (bytes) => session.drawn(bytes),
    received: () => {
      if (look()?.scrollOnOutput) term.scrollToBottom();
      latest.current.onActivity?.();
    },
  });
  const input = terminalInput({
    term,
    host,
    look,
    session,
    broadcast: () => latest.current.broadcast?.(),
    writeTo: (id, data, binary) => void sessionClient.write(id, data, binary).catch(() => {}),
    confirmPaste: () => latest.current.confirmPaste,
    interrupt: () => output.interrupt(),
    openMenu: setMenu,
  });
  live.copySelection = input.copySelection;
  live.paste = input.paste;
  const signals = bellAndTitle(term, host, look, { bell: () => latest.current.onBell?.(), title: (title) => latest.current.onTitle?.(title) });
  const refit = () => {
    live.fitNow();
    filter.update(filterModes(look(), term.rows));
  };
  const size = followSize(term, host, refit, live.fitNow, (cols, rows) => session.resized({ cols, rows }));

  return {
    output: (bytes: Uint8Array) => output.push(bytes),
    interrupted: (flood: boolean) => output.interrupted(flood),
    dispose() {
      output.dispose();
      triggers?.dispose();
      size.dispose();
      input.dispose();
      signals.forEach((d) => d.dispose());
    },
  };
}

/** The trigger rules watching the output; a rule that will not compile is named in the terminal. */
function startTriggers(term: Terminal, p: TerminalViewProps, session: TerminalSession, latest: { current: TerminalViewProps }) {
  const triggers = TriggerHook.create(p.triggers, p.spec.host, term, {
    bell: () => term.write('\x07'),
    send: (m) => {
      session.write(m.text);
      latest.current.onTrigger?.(m.rule, m.line);
    },
    notify: (m) => latest.current.onTrigger?.(m.rule, m.line),
    stopped: (rule) => term.write(yellow(`[trigger] \`${rule.name}\` was stopped — its pattern took too long on a line`) + '\r\n'),
  });
  for (const name of triggers.broken) term.write(yellow(`[trigger] \`${name}\` has a pattern that will not compile`) + '\r\n');
  return triggers.hook;
}

/**
 * The look's start-up sequences and fixed title, once per view: at creation when the look is
 * known then, otherwise as soon as it arrives.
 */
function startLook(live: Live, look: NonNullable<TerminalViewProps['look']>, onTitle?: (t: string) => void) {
  if (live.lookStarted) return;
  live.lookStarted = true;
  const sequences = startupSequences(look);
  if (sequences) live.term.write(sequences);
  if (look.windowTitle) onTitle?.(look.windowTitle);
}
