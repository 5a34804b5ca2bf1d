import { useEffect, useLayoutEffect, useRef, type MouseEvent } from 'react';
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

/** A press that moves this far before it is released drags the strip instead of clicking a tab. */
const DRAG_PX = 5;

/**
 * Scrolls the tabs sideways: the wheel (either axis) and a drag with the mouse move them, and the
 * active tab is brought into view whenever it changes, the strip changes size or the page changes
 * its direction of writing (which starts the scrolling over from the other end).
 */
function useSideScroll(active: string | null, count: number) {
  const ref = useRef<HTMLDivElement>(null);
  const reveal = () => ref.current?.querySelector<HTMLElement>('.tab.on')?.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  const direction = document.documentElement.dir;
  useLayoutEffect(reveal, [active, count, direction]);
  useEffect(() => {
    const strip = ref.current!;
    const observer = new ResizeObserver(() => reveal());
    observer.observe(strip);
    const onWheel = (e: WheelEvent) => {
      const delta = Math.abs(e.deltaX) > Math.abs(e.deltaY) ? e.deltaX : e.deltaY;
      if (delta === 0 || strip.scrollWidth <= strip.clientWidth) return;
      e.preventDefault();
      // Down or right moves towards the strip's end, in either direction of writing.
      const towardsEnd = getComputedStyle(strip).direction === 'rtl' ? -1 : 1;
      strip.scrollLeft += delta * towardsEnd;
    };
    let drag: { x: number; left: number; moved: boolean } | null = null;
    const onDown = (e: PointerEvent) => {
      if (e.button === 0 && e.pointerType === 'mouse') drag = { x: e.clientX, left: strip.scrollLeft, moved: false };
    };
    const onMove = (e: PointerEvent) => {
      if (!drag || !(e.buttons & 1)) return;
      const dx = e.clientX - drag.x;
      if (!drag.moved && Math.abs(dx) < DRAG_PX) return;
      drag.moved = true;
      strip.scrollLeft = drag.left - dx;
    };
    // The click that ends a drag activates no tab.
    const onClick = (e: Event) => {
      if (drag?.moved) e.stopPropagation();
      drag = null;
    };
    strip.addEventListener('wheel', onWheel, { passive: false });
    strip.addEventListener('pointerdown', onDown);
    window.addEventListener('pointermove', onMove);
    strip.addEventListener('click', onClick, true);
    return () => {
      observer.disconnect();
      strip.removeEventListener('wheel', onWheel);
      strip.removeEventListener('pointerdown', onDown);
      window.removeEventListener('pointermove', onMove);
      strip.removeEventListener('click', onClick, true);
    };
  }, []);
  return ref;
}

/**
 * The tab strip: the tabs on one line, scrolling sideways when they do not fit, then the "+" and
 * the split controls, which stay in view at any number of tabs.
 */
export function TabStrip(p: TabStripProps) {
  const splitUp = p.tiled.length > 1;
  const scroller = useSideScroll(p.active, p.tabs.length);
  return (
    <div className="tabs">
      <div ref={scroller} className="tabscroll" role="tablist">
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
              <span className="tablabel" title={tab.label}>
                {tab.label}
              </span>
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
      </div>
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
