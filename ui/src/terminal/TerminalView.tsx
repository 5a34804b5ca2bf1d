import type { TerminalViewProps } from './props';

export type { SessionReport, TerminalViewProps } from './props';

/** One tab's terminal, bound to one session. */
export function TerminalView(_props: TerminalViewProps) {
  return <div className="termhost" dir="ltr" data-scrollbar="on" />;
}
