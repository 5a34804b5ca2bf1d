// The size a new tab's terminal will take, worked out before the emulator exists: building and
// fitting it takes tens of milliseconds, and its session starts meanwhile. This follows the
// emulator's own arithmetic (xterm.js measures its cell with the canvas's font metrics and rounds
// it per device pixel at its first size, 80 × 24; the fit add-on divides the host's content box,
// less the scroll bar, by that cell). A guess that still comes out wrong costs one resize, sent as
// soon as the emulator has fitted.
import type { ITerminalOptions } from '@xterm/xterm';
import type { TerminalViewProps } from './props';

/** The emulator's size before its first fit, at which it rounds its cell. */
const FIRST_COLS = 80;
const FIRST_ROWS = 24;
/** The fit add-on's smallest size. */
const MIN_COLS = 2;
const MIN_ROWS = 1;
/** The width the emulator assumes for a scroll bar that takes no room. */
const FALLBACK_SCROLLBAR = 15;

export interface Size {
  cols: number;
  rows: number;
}

/** The width of the scroll bar the emulator's viewport would have in `host`, as the emulator measures it. */
function scrollbarWidth(host: HTMLElement): number {
  const probe = document.createElement('div');
  probe.className = 'xterm-viewport';
  probe.style.cssText = 'position:absolute;visibility:hidden;overflow-y:scroll;width:100px;height:10px';
  const inner = document.createElement('div');
  inner.style.height = '20px';
  probe.appendChild(inner);
  host.appendChild(probe);
  const width = probe.offsetWidth - inner.offsetWidth;
  probe.remove();
  return width;
}

/** The columns and rows the terminal in `host` will fit to, or null where that cannot be told ahead. */
export function firstSize(host: HTMLElement, options: ITerminalOptions, look: TerminalViewProps['look']): Size | null {
  // A look that keeps its size scales the font instead (sizeTerminal).
  if (look?.resizeAction === 'font') return { cols: look.initialCols || FIRST_COLS, rows: look.initialRows || FIRST_ROWS };
  const style = getComputedStyle(host);
  const width = Math.max(0, parseInt(style.width, 10));
  const height = parseInt(style.height, 10);
  if (!(width > 0 && height > 0) || typeof OffscreenCanvas === 'undefined') return null;
  const ctx = new OffscreenCanvas(1, 1).getContext('2d');
  if (!ctx) return null;
  ctx.font = `${options.fontSize}px ${options.fontFamily}`;
  const metrics = ctx.measureText('W');
  const charHeight = metrics.fontBoundingBoxAscent + metrics.fontBoundingBoxDescent;
  if (!(metrics.width > 0 && charHeight > 0)) return null;
  const dpr = window.devicePixelRatio || 1;
  const deviceCellWidth = metrics.width * dpr + Math.round(options.letterSpacing ?? 0);
  const deviceCellHeight = Math.floor(Math.ceil(charHeight * dpr) * (options.lineHeight ?? 1));
  const cellWidth = Math.round((deviceCellWidth * FIRST_COLS) / dpr) / FIRST_COLS;
  const cellHeight = Math.round((deviceCellHeight * FIRST_ROWS) / dpr) / FIRST_ROWS;
  const scrollbar = options.scrollback === 0 ? 0 : scrollbarWidth(host) || FALLBACK_SCROLLBAR;
  return {
    cols: Math.max(MIN_COLS, Math.floor((width - scrollbar) / cellWidth)),
    rows: Math.max(MIN_ROWS, Math.floor(height / cellHeight)),
  };
}
