// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';
import type { Look } from '../clients/types';
import { sizeTerminal } from './TerminalView';

/** A terminal of the given size in a pane that fits `fits` cells at its current font size. */
function setup(size: [number, number], fits: [number, number] | null, fontSize = 12) {
  const pane = document.createElement('div');
  Object.defineProperty(pane, 'clientWidth', { value: 800 });
  Object.defineProperty(pane, 'clientHeight', { value: 600 });
  const element = document.createElement('div');
  pane.appendChild(element);
  const term = {
    cols: size[0],
    rows: size[1],
    options: { fontSize } as { fontSize?: number },
    element,
    resize: vi.fn(function (this: { cols: number; rows: number }, c: number, r: number) {
      this.cols = c;
      this.rows = r;
    }),
  };
  const fit = { fit: vi.fn(), proposeDimensions: () => (fits ? { cols: fits[0], rows: fits[1] } : undefined) };
  return { term, fit };
}

const fontMode = (more: Partial<Look> = {}) => ({ resizeAction: 'font', ...more }) as Look;

describe('sizing the terminal', () => {
  it('reflows to the pane unless the look keeps the size', () => {
    const { term, fit } = setup([80, 24], [160, 48]);
    sizeTerminal(term as never, fit, null);
    expect(fit.fit).toHaveBeenCalledTimes(1);
    expect(term.options.fontSize).toBe(12);
  });

  it.each<[string, [number, number], [number, number] | null, Partial<Look>, number | undefined, number, [number, number]]>([
    ['a pane of 160 × 48 cells for 80 × 24 doubles 12 px', [80, 24], [160, 48], {}, 12, 24, [80, 24]],
    ['the smaller ratio wins', [80, 24], [160, 30], {}, 12, 15, [80, 24]],
    ['never above 72 px', [80, 24], [1000, 1000], {}, 12, 72, [80, 24]],
    ['never below 4 px', [80, 24], [10, 3], {}, 12, 4, [80, 24]],
    ['12 px when none is set', [80, 24], [120, 36], {}, undefined, 18, [80, 24]],
    ['the look’s own size', [80, 24], [100, 50], { initialCols: 100, initialRows: 50 }, 12, 12, [100, 50]],
    ['no proposal keeps the font', [132, 40], null, {}, 14, 14, [80, 24]],
  ])('%s', (_name, size, fits, look, fontSize, font, after) => {
    const { term, fit } = setup(size, fits, fontSize ?? 0);
    if (fontSize === undefined) delete term.options.fontSize;
    sizeTerminal(term as never, fit, fontMode(look));
    expect(term.options.fontSize).toBe(font);
    expect([term.cols, term.rows]).toEqual(after);
    expect(fit.fit).not.toHaveBeenCalled();
  });
});
