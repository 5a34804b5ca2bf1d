// What the user does in a terminal view: keys, pastes and mouse reports (with local echo and line
// editing, broadcast to the tiled sessions), the emulator's own answers to a program's queries,
// copy and paste (with the multi-line confirmation), copy on select, the right-click and
// middle-click, block selection.
import type { IDisposable, Terminal } from '@xterm/xterm';
import type { Look } from '../clients/types';
import { BlockSelection } from './blockSelection';
import { readCopiedText, type Selection } from './clipboard';
import { echoOf, LineEditor } from './input';
import { keyAction } from './keys';
import { cleanPaste, pasteLines } from './paste';
import { ReplyWatch } from './replies';

/** Ctrl+C: written to the view's session, it stops the output older than it (terminalOutput). */
const INTERRUPT = '\x03';

export interface InputParts {
  term: Terminal;
  host: HTMLElement;
  look: () => Look | null | undefined;
  /** The view's session: whether it has an id, and writing to it (`binary`: one byte a character). */
  session: { readonly id: string | null; write(text: string, binary?: boolean): void };
  /** Session ids to write the user's input to instead, when more than one. */
  broadcast: () => string[] | null | undefined;
  writeTo: (id: string, data: string, binary: boolean) => void;
  /** Asks before a paste of more than one line, where the view has a way to ask. */
  confirmPaste: () => ((text: string, lines: number) => Promise<boolean>) | undefined;
  /** Ctrl+C is about to be written to the view's session. */
  interrupt: () => void;
  /** The terminal's own small menu, at the pointer. */
  openMenu: (at: { x: number; y: number; canCopy: boolean }) => void;
}

export function terminalInput(p: InputParts) {
  const { term, host, look, session } = p;
  let disposed = false;
  const editor = new LineEditor();
  const interrupting = (data: string) => {
    if (session.id && data.includes(INTERRUPT)) p.interrupt();
  };
  // This session alone: the user's input without a broadcast, and the emulator's answers to the
  // program's queries, which never go to other tiles and take no line editing or echo.
  const writeOwn = (data: string, binary = false) => {
    interrupting(data);
    session.write(data, binary);
  };
  const send = (data: string, binary: boolean) => {
    const targets = p.broadcast();
    if (targets && targets.length > 1) {
      if (session.id && targets.includes(session.id)) interrupting(data);
      for (const id of targets) p.writeTo(id, data, binary);
    } else writeOwn(data, binary);
  };
  /**
   * Everything the user gives the terminal (keys, pastes, mouse reports: `binary` for those the
   * emulator hands out as bytes) takes this one path: line editing or local echo, then every
   * session of the broadcast, or this one.
   */
  const input = (data: string, binary = false) => {
    if (!session.id) return;
    const l = look();
    if (l?.localLineEditing) {
      // A click has no place in a line being edited.
      if (binary) return;
      const { send: line, echo } = editor.take(data);
      if (echo) term.write(echo);
      if (line) send(line, false);
      return;
    }
    if (l?.localEcho && !binary) term.write(echoOf(data));
    send(data, binary);
  };
  // While a paste is being read (the clipboard answers asynchronously) what the user gives after
  // it waits behind it, in order; null when no paste is being read.
  let held: (() => void)[] | null = null;
  const inOrder = (action: () => void) => (held ? held.push(action) : action());

  const replies = new ReplyWatch(term, host, writeOwn);
  const disposables: IDisposable[] = [
    replies,
    term.onData((data) => (replies.replying ? writeOwn(data) : inOrder(() => input(data)))),
    term.onBinary((data) => inOrder(() => input(data, true))),
  ];

  /**
   * The text to paste (read from a selection, or as the engine handed it over) once cleaned and,
   * when it has more than one line, agreed to; '' for none.
   */
  const pasteText = async (from: Selection | { text: string }) => {
    const text = cleanPaste(typeof from === 'string' ? await readCopiedText(from) : from.text);
    if (!text || disposed) return '';
    const lines = pasteLines(text);
    const confirm = p.confirmPaste();
    if (lines > 1 && look()?.confirmMultilinePaste !== false && confirm) {
      if (!(await confirm(text, lines)) || disposed) return '';
    }
    return text;
  };
  const paste = async (from: Selection | { text: string } = 'clipboard') => {
    if (!session.id || disposed) return;
    if (held) return void held.push(() => void paste(from));
    held = [];
    let text = '';
    try {
      text = await pasteText(from);
    } finally {
      const after = held;
      held = null;
      // The emulator's paste (bracketed when the program asked, line ends as CR) takes the input path.
      if (text && !disposed) term.paste(text);
      // A paste among them starts holding again, and what follows it waits behind that one.
      for (const action of after) inOrder(action);
    }
  };
  const copy = (text: string) => void navigator.clipboard?.writeText(text).catch(() => {});

  term.attachCustomKeyEventHandler((ev) => {
    const action = keyAction(ev, look(), term.hasSelection(), term.modes.applicationKeypadMode);
    if (action.kind === 'pass') return true;
    ev.preventDefault();
    if (action.kind === 'copy') {
      copy(term.getSelection());
      term.clearSelection();
    } else if (action.kind === 'paste') void paste();
    else if (action.kind === 'type') inOrder(() => input(action.data));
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
    else p.openMenu({ x: e.clientX, y: e.clientY, canCopy: term.hasSelection() });
  };
  // A middle-click pastes the primary selection, through the same confirmation; the engine's own
  // middle-click paste into the emulator's text field would skip it.
  const onMiddleButton = (e: MouseEvent) => {
    if (e.button !== 1) return;
    e.preventDefault();
    if (e.type === 'mousedown') void paste('primary');
  };
  // The engine's own paste into the emulator's text field (its Ctrl+Shift+V, the input method)
  // would reach the session uncleaned and unasked: taken before the emulator sees it, it goes the
  // same way as ours.
  const onEnginePaste = (e: ClipboardEvent) => {
    e.preventDefault();
    e.stopImmediatePropagation();
    const text = e.clipboardData?.getData('text/plain');
    if (text) void paste({ text });
  };
  host.addEventListener('contextmenu', onContextMenu);
  host.addEventListener('mousedown', onMiddleButton);
  host.addEventListener('mouseup', onMiddleButton);
  host.addEventListener('paste', onEnginePaste, true);
  const block = new BlockSelection(host, term, () => look()?.rectSelectModifier, copy);

  return {
    paste: () => void paste(),
    copySelection: () => copy(term.getSelection()),
    dispose() {
      disposed = true;
      host.removeEventListener('contextmenu', onContextMenu);
      host.removeEventListener('mousedown', onMiddleButton);
      host.removeEventListener('mouseup', onMiddleButton);
      host.removeEventListener('paste', onEnginePaste, true);
      block.dispose();
      disposables.forEach((d) => d.dispose());
    },
  };
}
