// A session's output on its way into the emulator: counted towards the page's frame pace, filtered,
// watched by the triggers, written a chunk at a time (OutputQueue: what waits can be dropped on
// Ctrl+C), and acknowledged to the session once drawn (once the triggers have seen it, where they
// watch).
import type { Terminal } from '@xterm/xterm';
import type { FramePacer } from './framePacer';
import { OutputQueue } from './outputQueue';
import type { OutputFilter } from './outputFilter';
import type { TriggerHook } from './triggerHook';

export interface OutputParts {
  term: Terminal;
  filter: OutputFilter;
  triggers: TriggerHook | null;
  pacer: FramePacer;
  /** The emulator has drawn bytes of the output. */
  drawn: (bytes: number) => void;
  /** After every chunk received: scrolling on output, activity. */
  received: () => void;
}

/**
 * How long output waits after Ctrl+C for the session to say where its older output ends, should that
 * word never come (the key did not reach a session that was closing).
 */
export const INTERRUPT_ANSWER_MS = 1000;

export function terminalOutput({ term, filter, triggers, pacer, drawn, received }: OutputParts) {
  let disposed = false;
  /** One fallback timer per interrupt not answered yet, oldest first. */
  const unanswered: ReturnType<typeof setTimeout>[] = [];
  const answered = (flood: boolean) => {
    const timer = unanswered.shift();
    if (timer === undefined) return;
    clearTimeout(timer);
    output.resume(flood);
  };
  /** Bytes handed to the emulator that it has not taken yet (the frame pacer counts them). */
  let untaken = 0;
  // What the emulator took in one task goes back as one acknowledgement (it takes a flood in pieces).
  let owed = 0;
  const acknowledge = (bytes: number) => {
    if (disposed) return;
    if (owed === 0)
      queueMicrotask(() => {
        const n = owed;
        owed = 0;
        if (!disposed) drawn(n);
      });
    owed += bytes;
  };
  const taken = (size: number) => {
    untaken -= size;
    pacer.taken(size);
  };
  const output = new OutputQueue({
    write: (bytes, parsed) => {
      const size = bytes.length;
      const shown = filter.push(bytes);
      const watched = triggers?.push(shown);
      term.write(shown, () => {
        if (disposed) return; // its untaken bytes were given back then
        taken(size);
        parsed();
        if (!watched) return acknowledge(size);
        watched.drawn();
        void watched.released.then(() => acknowledge(size));
      });
    },
    dropped: (size) => {
      taken(size);
      acknowledge(size);
    },
  });
  return {
    push(bytes: Uint8Array) {
      if (disposed) return;
      pacer.output(bytes.length);
      untaken += bytes.length;
      output.push(bytes);
      received();
    },
    /** Ctrl+C was written to the session. */
    interrupt() {
      output.interrupt();
      unanswered.push(setTimeout(() => answered(false), INTERRUPT_ANSWER_MS));
    },
    /** The session's word that its output older than an interrupt has been sent. */
    interrupted: answered,
    dispose() {
      disposed = true;
      unanswered.splice(0).forEach(clearTimeout);
      pacer.taken(untaken);
    },
  };
}
