// One terminal on the stage, until the root view's tabs take over: a local shell inside the
// program, the mock session in a browser. It holds the prompt queue and the paste confirmation.
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { browserMode, inventoryClient, sessionClient, settingsClient } from '../backend';
import type { Look, OpenSpec, Question, Scope } from '../clients/types';
import { PromptDialog } from '../prompt/PromptDialog';
import { PasteDialog } from './PasteDialog';
import { TerminalView } from './TerminalView';

const BASE_FONT = '"Cascadia Mono","JetBrains Mono",Consolas,monospace';
const MOCK_SPEC: OpenSpec = { host: 'erp-app-01', port: 22, username: 'root', cols: 80, rows: 24 };

async function firstShellSpec(): Promise<OpenSpec> {
  if (browserMode) return MOCK_SPEC;
  const [shell] = await inventoryClient.localShells();
  return { protocol: 'local', host: shell?.id ?? 'bash', port: 0, username: '', cols: 80, rows: 24 };
}

/** The settings layer of the session: the local shell's own, or the global one for the mock. */
const scopeOf = (spec: OpenSpec): Scope => (spec.protocol === 'local' ? { kind: 'shell', id: spec.host } : { kind: 'global' });

export function InterimStage({ mode, children }: { mode: 'dark' | 'light'; children: ReactNode }) {
  const [spec, setSpec] = useState<OpenSpec | null>(null);
  const [title, setTitle] = useState<string | null>(null);
  const [look, setLook] = useState<Look | null>(null);
  const [queue, setQueue] = useState<Question[]>([]);
  const [paste, setPaste] = useState<{ text: string; lines: number; decide: (yes: boolean) => void } | null>(null);

  useEffect(() => sessionClient.onPrompt((q) => setQueue((list) => [...list, q])), []);
  // The look arrives after the terminal exists, as it does for a tab.
  useEffect(() => {
    if (spec) settingsClient.appearance(scopeOf(spec)).then(setLook, () => {});
  }, [spec]);
  const nextPrompt = useCallback(() => setQueue((list) => list.slice(1)), []);
  const confirmPaste = useCallback(
    (text: string, lines: number) => new Promise<boolean>((decide) => setPaste({ text, lines, decide })),
    [],
  );
  const pasteRef = useRef(paste);
  pasteRef.current = paste;
  const answerPaste = (yes: boolean) => {
    pasteRef.current?.decide(yes);
    setPaste(null);
  };

  if (!spec) {
    return (
      <>
        {children}
        <button type="button" className="interim-open" onClick={() => void firstShellSpec().then(setSpec, () => {})}>
          Open a terminal
        </button>
      </>
    );
  }
  return (
    <>
      <div className="pane" data-title={title ?? ''}>
        <TerminalView
          spec={spec}
          theme={mode === 'dark' ? 'Qarn Dark' : 'Qarn Light'}
          fontFamily={BASE_FONT}
          fontSize={13}
          look={look}
          focused={queue.length === 0 && !paste}
          onTitle={setTitle}
          confirmPaste={confirmPaste}
        />
      </div>
      {queue.length > 0 && <PromptDialog request={queue[0]} onDone={nextPrompt} />}
      {paste && <PasteDialog text={paste.text} lines={paste.lines} onAnswer={answerPaste} />}
    </>
  );
}
