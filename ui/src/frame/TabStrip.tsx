import type { MouseEvent } from 'react';
import { translate } from '../i18n';
import { ShieldIcon } from '../widgets/ShieldIcon';
import type { SplitLayout } from './logic';
import type { SplitState } from './reducer';
import type { TabRecord } from './types';

export interface TabStripProps {
  tabs: TabRecord[];
  active: string | null;
  tiled: string[];
  split: SplitState;
  onActivate: (key: string) => void;
  onClose: (key: string) => void;
  onLook: (key: string, at: { x: number; y: number }) => void;
  onSplitAll: () => void;
  onLayout: (layout: SplitLayout) => void;
  onBroadcast: () => void;
  onExitSplit: () => void;
  onHelp: () => void;
}

const LAYOUTS: { layout: SplitLayout; title: string; glyph: string }[] = [
  { layout: 'grid', title: 'Tile as a grid', glyph: '⊞' },
  { layout: 'cols', title: 'Side by side', glyph: '▥' },
  { layout: 'rows', title: 'Stacked', glyph: '▤' },
];

export function TabStrip(p: TabStripProps) {
  const splitUp = p.tiled.length > 1;
  return (
    <div className="tabs" role="tablist">
      {p.tabs.map((tab) => {
        const on = tab.key === p.active;
        const colour = tab.look?.tabColor ?? tab.accent;
        return (
          <div
            key={tab.key}
            role="tab"
            aria-selected={on}
            className={`tab${on ? ' on' : ''}${splitUp && p.tiled.includes(tab.key) ? ' tiled' : ''}`}
            style={on && colour ? { borderTopColor: colour } : undefined}
            title="Right-click to change colours"
            onClick={() => p.onActivate(tab.key)}
            onContextMenu={(e: MouseEvent) => {
              e.preventDefault();
              p.onActivate(tab.key);
              p.onLook(tab.key, { x: e.clientX, y: e.clientY });
            }}
          >
            {tab.admin && (
              <span className="tabshield" title="Administrator">
                <ShieldIcon size={11} />
              </span>
            )}
            <span className="tablabel">{tab.label}</span>
            <span
              className="x"
              role="button"
              aria-label={`Close ${tab.label}`}
              onClick={(e) => {
                e.stopPropagation();
                p.onClose(tab.key);
              }}
            >
              ×
            </span>
          </div>
        );
      })}
      <span className="newtab" title="New session">
        +
      </span>
      {p.tabs.length > 1 && (
        <div className="splitbar">
          <button type="button" className="splitbtn help" title="How split view works" aria-label="How split view works" onClick={p.onHelp}>
            ?
          </button>
          {!splitUp ? (
            <button type="button" className="splitbtn" title={`Show all ${p.tabs.length} tabs at once`} onClick={p.onSplitAll}>
              ⿴ Split all
            </button>
          ) : (
            <>
              <span className="splitcount">{p.tiled.length}</span>
              {LAYOUTS.map((l) => (
                <button
                  key={l.layout}
                  type="button"
                  className={`splitbtn${p.split.layout === l.layout ? ' on' : ''}`}
                  title={l.title}
                  aria-label={l.title}
                  onClick={() => p.onLayout(l.layout)}
                >
                  {l.glyph}
                </button>
              ))}
              <button
                type="button"
                className={`splitbtn${p.split.broadcast ? ' on' : ''}`}
                aria-pressed={p.split.broadcast}
                title="Send what you type to every tile at once"
                onClick={p.onBroadcast}
              >
                {translate(p.split.broadcast ? 'Broadcasting' : 'Broadcast')}
              </button>
              <button type="button" className="splitbtn" title="Stop splitting and show one tab" onClick={p.onExitSplit}>
                {translate('Exit split')}
              </button>
            </>
          )}
        </div>
      )}
    </div>
  );
}
