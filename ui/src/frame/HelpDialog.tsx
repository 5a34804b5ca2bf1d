import type { ReactNode } from 'react';
import { useEscape } from '../widgets/useEscape';

export interface HelpTopic {
  title: string;
  body: ReactNode;
}

export const helpTopics = {
  split: {
    title: 'Split view',
    body: (
      <>
        <p>Show several sessions at once instead of one at a time.</p>
        <ol className="steps">
          <li>
            Open at least two tabs. <b>Split all</b> appears in the tab bar once there are two.
          </li>
          <li>
            Click <b>Split all</b> — every open tab tiles together.
          </li>
          <li>
            Choose an arrangement: <b>⊞</b> grid, <b>▥</b> side by side, <b>▤</b> stacked.
          </li>
          <li>Click a tile to type in it. The one with the orange border is where your keystrokes go.</li>
        </ol>
        <h3>Adding and removing</h3>
        <ul className="steps">
          <li>
            <b>Remove one:</b> the <b>×</b> on the tile's name badge. The session stays open as an ordinary tab — it is only
            taken out of the grid.
          </li>
          <li>
            <b>Add one back:</b> click its tab in the strip. Anything you focus is shown, so a tab can never be active but
            invisible.
          </li>
          <li>
            <b>New sessions join automatically</b> while a split is up, for the same reason.
          </li>
          <li>
            <b>Resize:</b> drag the line between two tiles. Only the two either side move, so adjusting one pair does not
            shuffle the rest.
          </li>
          <li>
            <b>Type to all of them:</b> <b>Broadcast</b> in the tab bar. While it is on the status bar says so and counts the
            tiles, because a command that went to eight production hosts by accident is not a mistake worth being able to
            make.
          </li>
          <li>
            <b>Stop splitting:</b> <b>Exit split</b> in the tab bar. Broadcast turns itself off with the split rather than
            waiting to surprise the next one.
          </li>
        </ul>
        <h3>Worth knowing</h3>
        <ul className="steps">
          <li>There is no limit. The grid arranges itself — four tile two by two, nine tile three by three.</li>
          <li>
            Each pane resizes its remote terminal to match its tile, so full-screen programs like <code>top</code> and{' '}
            <code>vim</code> redraw correctly.
          </li>
          <li>Tabs currently on screen are underlined in the tab strip.</li>
        </ul>
      </>
    ),
  },
} satisfies Record<string, HelpTopic>;

export type HelpTopicKey = keyof typeof helpTopics;

/** One help topic in a modal box; Escape, "Got it" or a press on the backdrop closes it. */
export function HelpDialog({ topic, onClose }: { topic: HelpTopicKey; onClose: () => void }) {
  const escapeRef = useEscape(onClose);
  const { title, body } = helpTopics[topic];
  return (
    <div ref={escapeRef} className="scrim" onMouseDown={onClose}>
      <div className="dlg wide help" role="dialog" aria-modal="true" aria-label={title} onMouseDown={(e) => e.stopPropagation()}>
        <h2>{title}</h2>
        {body}
        <div className="acts">
          <button type="button" className="primary" onClick={onClose}>
            Got it
          </button>
        </div>
      </div>
    </div>
  );
}

/** A secret reference as the vault lists it: "ask:password:root@db1" reads "Password for root@db1". */
export function secretRefLabel(ref: string): string {
  const rest = ref.startsWith('ask:') ? ref.slice(4) : ref;
  const [kind, ...target] = rest.split(':');
  if (kind === 'password') return `Password for ${target.join(':')}`;
  if (kind === 'passphrase') return `Key passphrase for ${target.join(':')}`;
  return ref;
}
