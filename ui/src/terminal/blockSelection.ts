// Block (rectangular) selection: a left-button drag with the chosen modifier held marks a block of
// cells on the visible screen; on release its rows are copied, joined with CR LF.
import type { Terminal } from '@xterm/xterm';

type Cell = { col: number; row: number };

const heldModifier = (e: MouseEvent, modifier: string | null | undefined) =>
  modifier === 'ctrl' ? e.ctrlKey : modifier === 'shift' ? e.shiftKey : e.altKey;

export class BlockSelection {
  private readonly overlay = document.createElement('div');
  private start: Cell | null = null;
  private end: Cell | null = null;

  constructor(
    private readonly host: HTMLElement,
    private readonly term: Terminal,
    private readonly modifier: () => string | null | undefined,
    private readonly copy: (text: string) => void,
  ) {
    this.overlay.className = 'blocksel';
    host.appendChild(this.overlay);
    host.addEventListener('mousedown', this.onDown, true);
  }

  dispose() {
    this.host.removeEventListener('mousedown', this.onDown, true);
    window.removeEventListener('mousemove', this.onMove);
    window.removeEventListener('mouseup', this.onUp);
    this.overlay.remove();
  }

  private screen(): HTMLElement | null {
    return this.term.element?.querySelector('.xterm-screen') ?? null;
  }

  private cellAt(e: MouseEvent): Cell | null {
    const screen = this.screen();
    if (!screen) return null;
    const r = screen.getBoundingClientRect();
    if (r.width <= 0 || r.height <= 0) return null;
    const clamp = (v: number, n: number) => Math.min(n - 1, Math.max(0, v));
    return {
      col: clamp(Math.floor(((e.clientX - r.left) / r.width) * this.term.cols), this.term.cols),
      row: clamp(Math.floor(((e.clientY - r.top) / r.height) * this.term.rows), this.term.rows),
    };
  }

  private readonly onDown = (e: MouseEvent) => {
    if (e.button !== 0 || !heldModifier(e, this.modifier())) return;
    const screen = this.screen();
    if (!screen || !screen.contains(e.target as Node)) return;
    e.preventDefault();
    e.stopPropagation();
    this.term.clearSelection();
    this.start = this.end = this.cellAt(e);
    this.draw();
    window.addEventListener('mousemove', this.onMove);
    window.addEventListener('mouseup', this.onUp);
  };

  private readonly onMove = (e: MouseEvent) => {
    this.end = this.cellAt(e) ?? this.end;
    this.draw();
  };

  private readonly onUp = () => {
    window.removeEventListener('mousemove', this.onMove);
    window.removeEventListener('mouseup', this.onUp);
    const text = this.text();
    this.start = this.end = null;
    this.overlay.style.display = 'none';
    if (text.trim()) this.copy(text);
  };

  private bounds() {
    const a = this.start!;
    const b = this.end!;
    return { left: Math.min(a.col, b.col), right: Math.max(a.col, b.col), top: Math.min(a.row, b.row), bottom: Math.max(a.row, b.row) };
  }

  private draw() {
    const screen = this.screen();
    if (!this.start || !this.end || !screen) return;
    const { left, right, top, bottom } = this.bounds();
    const s = screen.getBoundingClientRect();
    const h = this.host.getBoundingClientRect();
    const w = s.width / this.term.cols;
    const ht = s.height / this.term.rows;
    Object.assign(this.overlay.style, {
      display: 'block',
      left: `${s.left - h.left + left * w}px`,
      top: `${s.top - h.top + top * ht}px`,
      width: `${(right - left + 1) * w}px`,
      height: `${(bottom - top + 1) * ht}px`,
    });
  }

  private text(): string {
    if (!this.start || !this.end) return '';
    const { left, right, top, bottom } = this.bounds();
    const buffer = this.term.buffer.active;
    const rows: string[] = [];
    for (let row = top; row <= bottom; row++) {
      const line = buffer.getLine(buffer.viewportY + row);
      rows.push((line?.translateToString(false, left, right + 1) ?? '').replace(/\s+$/, ''));
    }
    return rows.join('\r\n');
  }
}
