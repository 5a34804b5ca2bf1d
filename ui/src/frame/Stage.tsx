import { useRef, type MouseEvent as ReactMouseEvent, type ReactNode } from 'react';
import { browserMode } from '../backend';
import type { Mode } from '../i18n';
import { ShieldIcon } from '../widgets/ShieldIcon';
import { dividerOffsets, dragTracks, tracksFor } from './logic';
import type { TabRecord } from './types';

export interface StageProps {
  tabs: TabRecord[];
  active: string | null;
  /** Tiled tab keys; the split is up with more than one. */
  tiled: string[];
  shape: { cols: number; rows: number };
  colTracks: number[];
  rowTracks: number[];
  busy: boolean;
  mode: Mode;
  onTracks: (axis: 'cols' | 'rows', tracks: number[]) => void;
  onActivate: (key: string) => void;
  onRemoveFromSplit: (key: string) => void;
  terminal: (tab: TabRecord) => ReactNode;
}

const fr = (tracks: number[]) => tracks.map((t) => `${t}fr`).join(' ');

/** The area under the tabs: one pane per tab, the active one shown, or several tiled in a grid. */
export function Stage(p: StageProps) {
  const stage = useRef<HTMLDivElement>(null);
  const splitUp = p.tiled.length > 1;
  const cols = tracksFor(p.colTracks, p.shape.cols);
  const rows = tracksFor(p.rowTracks, p.shape.rows);

  const startDrag = (axis: 'cols' | 'rows', i: number) => (e: ReactMouseEvent) => {
    e.preventDefault();
    e.stopPropagation();
    const box = stage.current?.getBoundingClientRect();
    if (!box) return;
    const start = axis === 'cols' ? cols : rows;
    const size = axis === 'cols' ? box.width : box.height;
    // In a right-to-left document the columns run from the right, so a move to the left widens the first.
    const sign = axis === 'cols' && getComputedStyle(stage.current!).direction === 'rtl' ? -1 : 1;
    const from = axis === 'cols' ? e.clientX : e.clientY;
    const move = (m: MouseEvent) => p.onTracks(axis, dragTracks(start, i, sign * ((axis === 'cols' ? m.clientX : m.clientY) - from), size));
    // Captured, so a terminal under the pointer cannot keep the moves or the release to itself.
    const stop = () => {
      window.removeEventListener('mousemove', move, true);
      window.removeEventListener('mouseup', stop, true);
      document.body.classList.remove('dragging');
    };
    document.body.classList.add('dragging');
    window.addEventListener('mousemove', move, true);
    window.addEventListener('mouseup', stop, true);
  };

  return (
    <div
      ref={stage}
      className={`stage${splitUp ? ' split' : ''}`}
      data-busy={p.busy}
      style={splitUp ? { gridTemplateColumns: fr(cols), gridTemplateRows: fr(rows) } : undefined}
    >
      <div className="mark">
        <img src={p.mode === 'dark' ? '/assets/emblem-dark.svg' : '/assets/emblem-gray.svg'} alt="" />
      </div>
      {splitUp &&
        (['cols', 'rows'] as const).flatMap((axis) =>
          dividerOffsets(axis === 'cols' ? cols : rows).map((at, i) => (
            <div
              key={`${axis}${i}`}
              className={`divider ${axis === 'cols' ? 'v' : 'h'}`}
              role="separator"
              aria-orientation={axis === 'cols' ? 'vertical' : 'horizontal'}
              style={axis === 'cols' ? { insetInlineStart: `${at}%` } : { top: `${at}%` }}
              onMouseDown={startDrag(axis, i)}
            />
          )),
        )}
      {p.tabs.map((tab) => {
        const tiled = splitUp && p.tiled.includes(tab.key);
        const shown = tiled || (!splitUp && tab.key === p.active);
        const focused = tiled && tab.key === p.active;
        return (
          <div
            key={tab.key}
            className={`pane${tiled ? ' tiled' : ''}${focused ? ' focused' : ''}`}
            data-tab={tab.key}
            style={shown ? undefined : { display: 'none' }}
            onMouseDown={tiled ? () => p.onActivate(tab.key) : undefined}
          >
            {tiled && (
              <div className="tilelabel">
                {tab.admin && <ShieldIcon size={10} />}
                <span className="tilename">{tab.label}</span>
                <button
                  type="button"
                  className="tileout"
                  title="Remove from the split (the session stays open)"
                  aria-label={`Remove ${tab.label} from the split`}
                  onMouseDown={(e) => e.stopPropagation()}
                  onClick={() => p.onRemoveFromSplit(tab.key)}
                >
                  ×
                </button>
              </div>
            )}
            <div key={tab.gen} className="termwrap">
              {p.terminal(tab)}
            </div>
          </div>
        );
      })}
      {p.active === null && (
        <div className="empty">
          <p>
            Double-click a host, or type <code>user@host</code> above.
          </p>
          {browserMode && (
            <p className="hint">
              No backend attached — running the mock session. Try <code>bench</code>, <code>colors</code>, <code>help</code>.
            </p>
          )}
        </div>
      )}
    </div>
  );
}
