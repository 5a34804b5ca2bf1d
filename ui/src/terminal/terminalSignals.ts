// What a program signals through its terminal beside its text: the bell (visual, sound, both or
// none, with the bell-storm limiter) and the window title; and the terminal's size, which follows
// its pane and reaches the session whatever changed it.
import type { IDisposable, Terminal } from '@xterm/xterm';
import type { Look } from '../clients/types';
import { tryFit } from './emulator';
import { BellLimiter } from './input';

/** An 880 Hz blip of 100 ms; silent on any failure. */
export function beep(): void {
  try {
    const ctx = new AudioContext();
    const osc = ctx.createOscillator();
    const gain = ctx.createGain();
    osc.frequency.value = 880;
    const t = ctx.currentTime;
    gain.gain.setValueAtTime(0.0001, t);
    gain.gain.exponentialRampToValueAtTime(0.12, t + 0.01);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.09);
    osc.connect(gain).connect(ctx.destination);
    osc.onended = () => void ctx.close().catch(() => {});
    osc.start(t);
    osc.stop(t + 0.1);
  } catch {
    /* no audio */
  }
}

export function bellAndTitle(
  term: Terminal,
  host: HTMLElement,
  look: () => Look | null | undefined,
  on: { bell: () => void; title: (title: string) => void },
): IDisposable[] {
  const bells = new BellLimiter();
  return [
    term.onBell(() => {
      const mode = look()?.bellMode ?? 'visual';
      if (mode === 'none') return;
      if (look()?.bellOverloadOff !== false && !bells.ring(performance.now())) return;
      if (mode === 'visual' || mode === 'both') {
        host.classList.remove('belling');
        void host.offsetWidth; // restart the animation
        host.classList.add('belling');
      }
      if (mode === 'sound' || mode === 'both') beep();
      on.bell();
    }),
    term.onTitleChange((title) => {
      if (look()?.disableRemoteTitle) return;
      on.title(look()?.windowTitle || title);
    }),
  ];
}

/**
 * The terminal follows its pane (`refit`: fit and what depends on the rows); a program's switch to
 * 132 or 80 columns (DECCOLM) clears the screen as it should, but the size stays the pane's: the
 * terminal is fitted again once the output that switched is taken. Every change of size reaches
 * `resized`.
 */
export function followSize(term: Terminal, host: HTMLElement, refit: () => void, fitNow: () => void, resized: (cols: number, rows: number) => void) {
  let disposed = false;
  const observer = new ResizeObserver(() => {
    if (!disposed) tryFit(refit);
  });
  observer.observe(host);
  const refitAfterColumnMode = (params: (number | number[])[]) => {
    if (params.includes(3)) queueMicrotask(() => !disposed && tryFit(fitNow));
    return false;
  };
  const disposables = [
    term.parser.registerCsiHandler({ prefix: '?', final: 'h' }, refitAfterColumnMode),
    term.parser.registerCsiHandler({ prefix: '?', final: 'l' }, refitAfterColumnMode),
    term.onResize(({ cols, rows }) => resized(cols, rows)),
  ];
  return {
    dispose() {
      disposed = true;
      observer.disconnect();
      disposables.forEach((d) => d.dispose());
    },
  };
}
