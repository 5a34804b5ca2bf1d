import { useCallback, useState, type ReactNode } from 'react';
import type { Question, Scope } from '../clients/types';
import type { HelpTopicKey } from '../frame/HelpDialog';
import { CloseSessionDialog, SftpGateDialog, type SftpGate } from '../widgets/dialogs';
import { AppearancePopup, HelpDialog, PasteDialog, PromptDialog, SettingsDialog } from './onDemand';

interface PasteRequest {
  text: string;
  lines: number;
  decide: (yes: boolean) => void;
}

interface SettingsTarget {
  scope: Scope;
  label: string;
}

interface AppearanceTarget {
  key: string;
  scope: Scope;
  title: string;
  at: { x: number; y: number };
}

/** The window's dialogs on screen: questions queue, each other kind shows one at a time. */
export interface Dialogs {
  prompts: Question[];
  paste: PasteRequest | null;
  /** The tab whose closing waits for the user's confirmation. */
  closing: string | null;
  help: HelpTopicKey | null;
  gate: SftpGate | null;
  settings: SettingsTarget | null;
  appearance: AppearanceTarget | null;
}

const none: Dialogs = { prompts: [], paste: null, closing: null, help: null, gate: null, settings: null, appearance: null };

/** The dialogs' state, a way to show or hide some, and the questions' queue. */
export function useDialogs() {
  const [dialogs, setDialogs] = useState<Dialogs>(none);
  const show = useCallback((change: Partial<Dialogs>) => setDialogs((d) => ({ ...d, ...change })), []);
  const ask = useCallback((q: Question) => setDialogs((d) => ({ ...d, prompts: [...d.prompts, q] })), []);
  const confirmPaste = useCallback(
    (text: string, lines: number) =>
      new Promise<boolean>((decide) => {
        // A new request replaces the one on screen, whose paste is dropped unanswered.
        show({ paste: { text, lines, decide } });
      }),
    [show],
  );
  return { dialogs, show, ask, confirmPaste, setDialogs };
}

interface AppDialogsProps {
  dialogs: Dialogs;
  setDialogs: (change: (d: Dialogs) => Dialogs) => void;
  labelOf: (key: string) => string;
  closeTab: (key: string) => void;
  /** The look of a tab's scope changed. */
  lookApplied: (key: string, scope: Scope) => void;
  /** The open panel, drawn among the dialogs. */
  panel: ReactNode;
}

export function AppDialogs({ dialogs, setDialogs, labelOf, closeTab, lookApplied, panel }: AppDialogsProps) {
  const { prompts, paste, closing, help, gate, settings, appearance } = dialogs;
  const hide = (change: Partial<Dialogs>) => setDialogs((d) => ({ ...d, ...change }));
  return (
    <>
      {prompts.length > 0 && <PromptDialog request={prompts[0]} onDone={() => setDialogs((d) => ({ ...d, prompts: d.prompts.slice(1) }))} />}
      {paste && (
        <PasteDialog
          text={paste.text}
          lines={paste.lines}
          onAnswer={(yes) => {
            paste.decide(yes);
            hide({ paste: null });
          }}
        />
      )}
      {closing !== null && (
        <CloseSessionDialog
          label={labelOf(closing)}
          onKeep={() => hide({ closing: null })}
          onClose={() => {
            closeTab(closing);
            hide({ closing: null });
          }}
        />
      )}
      {gate && <SftpGateDialog gate={gate} onClose={() => hide({ gate: null })} />}
      {help && <HelpDialog topic={help} onClose={() => hide({ help: null })} />}
      {panel}
      {appearance && (
        <AppearancePopup
          key={appearance.key}
          scope={appearance.scope}
          title={appearance.title}
          at={appearance.at}
          onApplied={() => lookApplied(appearance.key, appearance.scope)}
          onClose={() => hide({ appearance: null })}
        />
      )}
      {settings && <SettingsDialog scope={settings.scope} scopeLabel={settings.label} onClose={() => hide({ settings: null })} />}
    </>
  );
}
