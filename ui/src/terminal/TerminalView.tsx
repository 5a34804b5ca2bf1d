import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal, type IDisposable } from '@xterm/xterm';
import '@xterm/xterm/css/xterm.css';
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { sessionClient } from '../backend';
import { BlockSelection } from './blockSelection';
import { readCopiedText, type Selection } from './clipboard';
import { BellLimiter, connectFailure, echoOf, LineEditor } from './input';
import { keyAction } from './keys';
import { lookOptions, pasteLines, startupSequences, terminalTheme, withOpacity } from './look';
import { firstSize, type Size } from './firstSize';
import { filterModes, OutputFilter } from './outputFilter';
import { paceFrames } from './framePacer';
import { OutputQueue } from './outputQueue';
import type { TerminalViewProps } from './props';
import { TerminalMenu } from './TerminalMenu';
import { ReplyWatch } from './replies';
import { keepReverseVideoInBackground } from './reverseVideo';
import './terminal.css';
import { TriggerHook } from './triggerHook';

export type { SessionReport, TerminalViewProps } from './props';

// Every terminal's output counts towards the page's frame pace.
const framePacer = paceFrames();

const FONT_MIN = 4;
const FONT_MAX = 72;
const CSI = '\x1b[';
/** Ctrl+C: output the page has not parsed yet is dropped when the user types it into a flood. */
const INTERRUPT = '\x03';
const yellow = (text: string) => `\r\n${CSI}33m${text}${CSI}0m`;
const red = (text: string) => `\r\n${CSI}31m${text}${CSI}0m`;

/** Web links open outside the window: the window hands http(s) pages to the system's browser. */
function openLink(event: MouseEvent, uri: string) {
  event.preventDefault();
  if (/^https?:\/\//i.test(uri)) window.open(uri, '_blank', 'noopener,noreferrer');
}

/** An 880 Hz blip of 100 ms; silent on any failure. */
export function beep(): void {
  try {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.frequency.value = 880;
    const t = ctx.currentTime;
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(0.12, t + 0.01);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.09);
    osc.connect(gain).connect(ctx.destination);
    osc.onended = () => void ctx.close().catch(() => {});
    osc.start(t);
    osc.stop(t + 0.1);
  } catch {
    /* no audio */
  }
}

/** Everything one mounted view keeps for its life. */
interface Live {
  term: Terminal;
  fit: FitAddon;
  filter: OutputFilter;
  id: string | null;
  disposed: boolean;
  /** Bytes drawn before the session id was known, acknowledged together once it is. */
  drawnBeforeId: number;
  /** Bytes handed to the emulator that it has not taken yet (the frame pacer counts them). */
  untaken: number;
  /** The look's start-up sequences and title have been applied. */
  lookStarted: boolean;
  fitNow(): void;
  /** What the terminal's own menu does. */
  copySelection(): void;
  paste(): void;
}

/** One tab's terminal, bound to one session. */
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
    const look = () => latest.current.look;
    const options = {
      allowProposedApi: true,
      allowTransparency: true,
      minimumContrastRatio: 4.5,
      theme: terminalTheme(p.theme, p.look),
      ...lookOptions(p.look, p.fontFamily, p.fontSize),
    };

    // The session starts before the emulator is built where the size it will fit to is known
    // ahead (firstSize). What the session sends and its id reach the view through takeBytes and
    // takeId, which keep them until the view below is ready for them.
    const early: Uint8Array[] = [];
    let earlyId: string | null = null;
    let takeBytes = (bytes: Uint8Array): void => void early.push(bytes);
    let takeId = (id: string): void => void (earlyId ??= id);
    const openSession = (size: Size) => ({
      size,
      done: sessionClient.open({ ...p.spec, ...size }, (bytes) => takeBytes(bytes), (id) => takeId(id)),
    });
    const expected = firstSize(host, options, p.look);
    const openedEarly = expected && openSession(expected);

    const term = new Terminal(options);
    const fit = new FitAddon();
    term.loadAddon(fit);
    term.loadAddon(new Unicode11Addon());
    term.unicode.activeVersion = '11';
    term.loadAddon(new WebLinksAddon(openLink));
    term.open(host);
    void loadWebgl(term);

    const disposables: IDisposable[] = [keepReverseVideoInBackground(term)];
    const live: Live = {
      term,
      fit,
      filter: new OutputFilter(filterModes(p.look, term.rows), (text) => {
        if (live.id) void sessionClient.write(live.id, text).catch(() => {});
      }),
      id: null,
      disposed: false,
      drawnBeforeId: 0,
      untaken: 0,
      lookStarted: false,
      fitNow: () => sizeTerminal(term, fit, look()),
      copySelection: () => copy(term.getSelection()),
      paste: () => void paste(),
    };
    liveRef.current = live;
    const report = () => latest.current.onSession?.({ id: live.id, cols: term.cols, rows: term.rows });

    live.fitNow();
    if (p.look) startLook(live, p.look, p.onTitle);
    term.focus();

    // ---- output -----------------------------------------------------------------------------
    const triggers = TriggerHook.create(p.triggers, p.spec.host, term, {
      bell: () => term.write('\x07'),
      send: (m) => {
        if (live.id) void sessionClient.write(live.id, m.text).catch(() => {});
        latest.current.onTrigger?.(m.rule, m.line);
      },
      notify: (m) => latest.current.onTrigger?.(m.rule, m.line),
      stopped: (rule) => term.write(yellow(`[trigger] \`${rule.name}\` was stopped — its pattern took too long on a line`) + '\r\n'),
    });
    for (const name of triggers.broken) term.write(yellow(`[trigger] \`${name}\` has a pattern that will not compile`) + '\r\n');

    const acknowledge = (bytes: number) => {
      if (live.disposed) return;
      if (live.id) sessionClient.ack(live.id, bytes);
      else live.drawnBeforeId += bytes;
    };
    const taken = (size: number) => {
      live.untaken -= size;
      framePacer.taken(size);
    };
    const output = new OutputQueue({
      write: (bytes, parsed) => {
        const size = bytes.length;
        const shown = live.filter.push(bytes);
        const watched = triggers.hook?.push(shown);
        term.write(shown, () => {
          if (live.disposed) return;  // its untaken bytes were given back then
          taken(size);
          parsed();
          if (!watched) return acknowledge(size);
          watched.drawn();
          void watched.released.then(() => acknowledge(size));
        });
      },
      dropped: (size) => {
        taken(size);
        acknowledge(size);
      },
    });
    const onBytes = (bytes: Uint8Array) => {
      if (live.disposed) return;
      framePacer.output(bytes.length);
      live.untaken += bytes.length;
      output.push(bytes);
      if (look()?.scrollOnOutput) term.scrollToBottom();
      latest.current.onActivity?.();
    };

    // ---- input ------------------------------------------------------------------------------
    const editor = new LineEditor();
    const writeOwn = (data: string) => {
      if (live.id) void sessionClient.write(live.id, data).catch(() => {});
    };
    const send = (data: string) => {
      const targets = latest.current.broadcast?.();
      if (targets && targets.length > 1) for (const id of targets) void sessionClient.write(id, data).catch(() => {});
      else writeOwn(data);
    };
    const input = (data: string) => {
      if (!live.id) return;
      if (data.includes(INTERRUPT)) output.interrupt();
      const l = look();
      if (l?.localLineEditing) {
        const { send: line, echo } = editor.take(data);
        if (echo) term.write(echo);
        if (line) send(line);
        return;
      }
      if (l?.localEcho) term.write(echoOf(data));
      send(data);
    };
    // The emulator's answers to the program's queries go to this session only, as they are.
    const replies = new ReplyWatch(term, host);
    disposables.push(replies, term.onData((data) => (replies.replying ? writeOwn(data) : input(data))));

    const paste = async (from: Selection = 'clipboard') => {
      if (!live.id) return;
      const text = await readCopiedText(from);
      if (!text || live.disposed) return;
      const lines = pasteLines(text);
      const confirm = latest.current.confirmPaste;
      if (lines > 1 && look()?.confirmMultilinePaste !== false && confirm) {
        if (!(await confirm(text, lines)) || live.disposed) return;
      }
      term.paste(text);
    };
    const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => {});

    term.attachCustomKeyEventHandler((ev) => {
      const action = keyAction(ev, look(), term.hasSelection(), term.modes.applicationKeypadMode);
      if (action.kind === 'pass') return true;
      ev.preventDefault();
      switch (action.kind) {
        case 'copy':
          copy(term.getSelection());
          term.clearSelection();
          break;
        case 'paste':
          void paste();
          break;
        case 'send':
          if (action.data.includes(INTERRUPT)) output.interrupt();
          writeOwn(action.data);
          break;
        case 'type':
          input(action.data);
          break;
      }
      return false;
    });

    disposables.push(
      term.onSelectionChange(() => {
        const text = term.getSelection();
        if (look()?.copyOnSelect && text) copy(text);
      }),
    );
    // A right-click pastes, or opens the terminal's own small menu.
    const onContextMenu = (e: MouseEvent) => {
      e.preventDefault();
      if (look()?.pasteOnRightClick) void paste();
      else setMenu({ x: e.clientX, y: e.clientY, canCopy: term.hasSelection() });
    };
    host.addEventListener('contextmenu', onContextMenu);
    // A middle-click pastes the primary selection, through the same confirmation; the engine's own
    // middle-click paste into the emulator's text field would skip it.
    const onMiddleButton = (e: MouseEvent) => {
      if (e.button !== 1) return;
      e.preventDefault();
      if (e.type === 'mousedown') void paste('primary');
    };
    host.addEventListener('mousedown', onMiddleButton);
    host.addEventListener('mouseup', onMiddleButton);
    const block = new BlockSelection(host, term, () => look()?.rectSelectModifier, copy);

    // ---- bell and title -----------------------------------------------------------------------
    const bells = new BellLimiter();
    disposables.push(
      term.onBell(() => {
        const mode = look()?.bellMode ?? 'visual';
        if (mode === 'none') return;
        if (look()?.bellOverloadOff !== false && !bells.ring(performance.now())) return;
        if (mode === 'visual' || mode === 'both') {
          host.classList.remove('belling');
          void host.offsetWidth; // restart the animation
          host.classList.add('belling');
        }
        if (mode === 'sound' || mode === 'both') beep();
        latest.current.onBell?.();
      }),
      term.onTitleChange((title) => {
        if (look()?.disableRemoteTitle) return;
        latest.current.onTitle?.(look()?.windowTitle || title);
      }),
    );

    // ---- size ---------------------------------------------------------------------------------
    const observer = new ResizeObserver(() => {
      if (live.disposed) return;
      try {
        live.fitNow();
        live.filter.update(filterModes(look(), term.rows));
      } catch {
        /* a pane without a size */
      }
    });
    observer.observe(host);
    // A program's switch to 132 or 80 columns (DECCOLM) clears the screen as it should, but the
    // size stays the pane's: the terminal is fitted again once the output that switched is taken.
    const refitAfterColumnMode = (params: (number | number[])[]) => {
      if (params.includes(3))
        queueMicrotask(() => {
          try {
            if (!live.disposed) live.fitNow();
          } catch {
            /* a pane without a size */
          }
        });
      return false;
    };
    disposables.push(
      term.parser.registerCsiHandler({ prefix: '?', final: 'h' }, refitAfterColumnMode),
      term.parser.registerCsiHandler({ prefix: '?', final: 'l' }, refitAfterColumnMode),
    );
    // Every change of size, whatever made it (the pane, a new font or look), reaches the session.
    disposables.push(
      term.onResize(({ cols, rows }) => {
        if (live.id) void sessionClient.resize(live.id, cols, rows).catch(() => {});
        report();
      }),
    );

    // ---- session ------------------------------------------------------------------------------
    // The id is known while the session still connects: closing the tab then ends the attempt.
    const connecting = (id: string) => {
      if (live.disposed || live.id) return;
      live.id = id;
      report();
    };
    takeBytes = onBytes;
    takeId = connecting;
    if (earlyId) connecting(earlyId);
    for (const bytes of early.splice(0)) onBytes(bytes);
    const { size: opened, done } = openedEarly || openSession({ cols: term.cols, rows: term.rows });
    done.then(
      (id) => {
        if (live.disposed) {
          void sessionClient.close(id).catch(() => {});
          return;
        }
        live.id = id;
        // Resized while the session was opening: it still has the size it was opened with.
        if (term.cols !== opened.cols || term.rows !== opened.rows) void sessionClient.resize(id, term.cols, term.rows).catch(() => {});
        if (live.drawnBeforeId > 0) sessionClient.ack(id, live.drawnBeforeId);
        live.drawnBeforeId = 0;
        report();
      },
      (error) => {
        if (live.disposed) return;
        term.write(red(connectFailure(error)));
        latest.current.onExit?.();
      },
    );
    // Told after the open has left: what the app renders for it would otherwise go first.
    report();

    return () => {
      live.disposed = true;
      framePacer.taken(live.untaken);
      triggers.hook?.dispose();
      observer.disconnect();
      host.removeEventListener('contextmenu', onContextMenu);
      host.removeEventListener('mousedown', onMiddleButton);
      host.removeEventListener('mouseup', onMiddleButton);
      block.dispose();
      disposables.forEach((d) => d.dispose());
      if (live.id) void sessionClient.close(live.id).catch(() => {});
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
    try {
      live.fitNow();
    } catch {
      /* a pane without a size */
    }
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

/**
 * The GPU renderer where the engine offers WebGL; otherwise the emulator's own renderer stays.
 * Where the engine has no WebGL at all (the window turns it off when it draws in software) the
 * renderer's module is not even loaded: it held about 5 MiB of the page's memory for nothing.
 */
async function loadWebgl(term: Terminal) {
  if (typeof WebGL2RenderingContext === 'undefined') return;
  try {
    const { WebglAddon } = await import('@xterm/addon-webgl');
    const webgl = new WebglAddon();
    webgl.onContextLoss(() => webgl.dispose());
    term.loadAddon(webgl);
  } catch {
    /* no WebGL: the DOM renderer draws */
  }
}

/** Fits the terminal to its pane, or in font mode keeps the initial size and scales the font. */
export function sizeTerminal(
  term: Pick<Terminal, 'cols' | 'rows' | 'options' | 'element' | 'resize'>,
  fit: Pick<FitAddon, 'fit' | 'proposeDimensions'>,
  look: TerminalViewProps['look'],
) {
  if (look?.resizeAction !== 'font') {
    fit.fit();
    return;
  }
  const cols = look.initialCols || 80;
  const rows = look.initialRows || 24;
  const el = term.element?.parentElement;
  if (el && el.clientWidth > 0 && el.clientHeight > 0) {
    const proposed = fit.proposeDimensions();
    if (proposed && proposed.cols > 0 && proposed.rows > 0) {
      const current = term.options.fontSize || 12;
      const scaled = Math.round(current * Math.min(proposed.cols / cols, proposed.rows / rows));
      const size = Math.min(FONT_MAX, Math.max(FONT_MIN, scaled));
      if (size !== current) term.options.fontSize = size;
    }
  }
  if (term.cols !== cols || term.rows !== rows) term.resize(cols, rows);
}
