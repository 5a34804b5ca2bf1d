// The emulator of one terminal view: xterm.js with its add-ons, the GPU renderer where the engine
// offers WebGL, and the fitting of the emulator to its pane.
import { FitAddon } from '@xterm/addon-fit';
import { Unicode11Addon } from '@xterm/addon-unicode11';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { Terminal, type ITerminalOptions } from '@xterm/xterm';
import type { TerminalViewProps } from './props';

const FONT_MIN = 4;
const FONT_MAX = 72;

/** Web links open outside the window: the window hands http(s) pages to the system's browser. */
function openLink(event: MouseEvent, uri: string) {
  event.preventDefault();
  if (/^https?:\/\//i.test(uri)) window.open(uri, '_blank', 'noopener,noreferrer');
}

/** An emulator with its add-ons, opened in `host`. */
export function createEmulator(host: HTMLElement, options: ITerminalOptions): { term: Terminal; fit: FitAddon } {
  const term = new Terminal(options);
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.loadAddon(new WebLinksAddon(openLink));
  term.open(host);
  void loadWebgl(term);
  return { term, fit };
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

/** Fits now; a pane without a size keeps the terminal as it is. */
export function tryFit(fitNow: () => void): void {
  try {
    fitNow();
  } catch {
    /* a pane without a size */
  }
}
