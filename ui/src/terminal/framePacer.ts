// While output floods, the page draws at most every FLOOD_FRAME_MS instead of at the display's rate.
// With compositing off (the window's default) every frame the engine paints reaches the window
// through a freshly allocated shared bitmap of the area that changed, and during a flood every frame
// redraws the whole terminal: at 60 frames a second the page spent a fifth of its time faulting in
// and clearing those bitmaps instead of taking output. A frame waits only when it would follow the
// last one within FLOOD_FRAME_MS and more than FLOOD_BYTES of output arrived in between (`yes` brings
// the page about 25 KiB a frame there; an echo, a few bytes) and the terminals still have output to
// take: typing, scrolling and a burst after a quiet moment draw at the display's rate. A frame held
// goes as soon as the terminals have taken all their output, so the end of a flood (the prompt
// after Ctrl+C) is drawn at once instead of up to FLOOD_FRAME_MS later. Ten frames a second during a
// flood, as a terminal's jump scroll: at 30 the page spent a fifth of its time drawing text nobody
// can read, and took a flood at 0.59 of xterm.js's parse rate (compositing off) instead of 0.71.
//
// A little output after a quiet moment (the echo of a key) is drawn at once: a frame asked for
// while no frame was drawn for QUIET_MS and no more than FLOOD_BYTES came since runs its callbacks
// right after the task that asked, instead of at the display's next frame, up to a frame sooner.
// Frames asked for within QUIET_MS of the last one wait for the display as before, so that
// animations keep the display's rate; frames asked for without terminal output (the page's own
// effects) always wait for it.
//
// The terminal emulator asks for its frames through the window's requestAnimationFrame, so the pacer
// stands in for it (and for cancelAnimationFrame) on the page's window. The components' effects run
// after a frame asked for the same way; during a flood they wait with the drawing, at most
// FLOOD_FRAME_MS (the renderer runs them after a timer of its own if no frame comes).

export const FLOOD_BYTES = 16 * 1024;
export const FLOOD_FRAME_MS = 100;
export const QUIET_MS = 17;

export interface FramePacer {
  // Output the page took for a terminal (bytes), counted towards the next frame.
  output(bytes: number): void;
  // Output of output() that its terminal has taken, or dropped (bytes).
  taken(bytes: number): void;
}

type FrameWindow = Pick<Window, 'requestAnimationFrame' | 'cancelAnimationFrame' | 'setTimeout' | 'clearTimeout'> & {
  performance: Pick<Performance, 'now'>;
};

const installed = new WeakMap<object, FramePacer>();

export function paceFrames(win: FrameWindow = window): FramePacer {
  const existing = installed.get(win);
  if (existing) return existing;
  if (typeof win.requestAnimationFrame !== 'function') return { output() {}, taken() {} };  // a page that draws no frames
  const nativeRequest = win.requestAnimationFrame.bind(win);
  const setTimer = win.setTimeout.bind(win);
  const clearTimer = win.clearTimeout.bind(win);
  const now = () => win.performance.now();
  const callbacks = new Map<number, FrameRequestCallback>();
  let nextId = 1;
  let requested = false;
  let lastFrame = -Infinity;
  let outputSinceFrame = 0;
  let untaken = 0;
  let held: number | undefined;

  const frame = (time: number) => {
    const wait = outputSinceFrame > FLOOD_BYTES && untaken > 0 ? lastFrame + FLOOD_FRAME_MS - now() : 0;
    if (wait >= 1) {
      held = setTimer(() => {
        held = undefined;
        nativeRequest(frame);
      }, wait);
      return;
    }
    requested = false;
    lastFrame = now();
    outputSinceFrame = 0;
    const due = [...callbacks.values()];
    callbacks.clear();
    for (const callback of due) {
      try {
        callback(time);
      } catch (err) {
        setTimer(() => {
          throw err;
        }, 0);
      }
    }
  };

  win.requestAnimationFrame = (callback: FrameRequestCallback) => {
    const id = nextId++;
    callbacks.set(id, callback);
    if (!requested) {
      requested = true;
      const echo = outputSinceFrame > 0 && outputSinceFrame <= FLOOD_BYTES && now() - lastFrame >= QUIET_MS;
      if (echo) void Promise.resolve().then(() => frame(now()));
      else nativeRequest(frame);
    }
    return id;
  };
  win.cancelAnimationFrame = (id: number) => {
    callbacks.delete(id);
  };

  const pacer: FramePacer = {
    output(bytes) {
      outputSinceFrame += bytes;
      untaken += bytes;
    },
    taken(bytes) {
      untaken = Math.max(0, untaken - bytes);
      if (untaken > 0 || held === undefined) return;
      clearTimer(held);
      held = undefined;
      nativeRequest(frame);
    },
  };
  installed.set(win, pacer);
  return pacer;
}
