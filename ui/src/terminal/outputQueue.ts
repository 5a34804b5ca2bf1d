import { SequenceScanner } from './sequenceScanner';

// A terminal's output between the session and the emulator. Chunks go to the emulator one at a
// time, the next once the last is parsed, so that what has not been parsed yet stays here where it
// can be dropped: when the user types Ctrl+C into a flood, as a terminal's driver flushes its output
// on an interrupt. The cut falls only where no sequence or character is open (SequenceScanner): the
// rest of the first waiting chunk after its first boundary and every later chunk go, and output
// that comes later is dropped up to where the last dropped sequence ends (but never past a line
// end: SequenceScanner.restOfOpen). What was on its way when the key went (in the window's and the
// engine's queues) arrives later: from the key until the session says where its output older than
// the key ends, what arrives waits here, and after a flood it goes too. One chunk at a time costs
// nothing: the emulator takes the next chunk, written from the last one's callback, in the same
// pass.

/** Ctrl+C drops output only while at least this much waits: a flood, not a program that reads the key itself. */
export const DROP_FROM_BYTES = 64 * 1024;
/**
 * The emulator gets at most this much at a time, and after SLICE_MS of parsing the rest waits for
 * the next task: a key pressed during a flood (Ctrl+C above all) is handled after a few
 * milliseconds instead of after the emulator's own slice and a whole batch.
 */
export const PIECE_BYTES = 32 * 1024;
export const SLICE_MS = 4;

export interface OutputSink {
  /** Hands bytes to the emulator; `parsed` once it has taken them. */
  write(bytes: Uint8Array, parsed: () => void): void;
  /** Bytes dropped unparsed (they count as taken). */
  dropped(bytes: number): void;
}

/** Runs `fn` in a task of its own, after the tasks already waiting (input among them). */
const nextTask: (fn: () => void) => void = (() => {
  if (typeof MessageChannel === 'undefined') return (fn: () => void) => void setTimeout(fn, 0);
  const channel = new MessageChannel();
  const queue: (() => void)[] = [];
  channel.port1.onmessage = () => queue.shift()?.();
  return (fn: () => void) => {
    queue.push(fn);
    channel.port2.postMessage(null);
  };
})();

export class OutputQueue {
  private readonly waiting: Uint8Array[] = [];
  private waitingBytes = 0;
  private writing = false;
  private readonly handed = new SequenceScanner(); // at the end of what went to the emulator
  private skip: SequenceScanner | null = null;
  /** Interrupts the session has not answered yet: nothing goes to the emulator meanwhile. */
  private holds = 0;
  /** When the emulator's current slice of parsing began. */
  private sliceStart = 0;
  /**
   * Bytes dropped while an interrupt is unanswered, handed to the sink once the session answers:
   * acknowledged at once, they could reach the session before the key itself, which would then find
   * the page keeping up and judge the flood no flood (dropping nothing it holds).
   */
  private droppedUnanswered = 0;

  constructor(private readonly sink: OutputSink) {}

  push(bytes: Uint8Array): void {
    if (this.skip) {
      const n = this.skip.restOfOpen(bytes);
      if (this.skip.atBoundary()) this.skip = null;
      if (n > 0) this.drop(n);
      bytes = bytes.subarray(n);
      if (bytes.length === 0) return;
    }
    this.waiting.push(bytes);
    this.waitingBytes += bytes.length;
    if (!this.writing && this.holds === 0) this.writeNext();
  }

  /** Ctrl+C was typed; the bytes dropped. What arrives from now on waits for `resume`. */
  interrupt(): number {
    this.holds++;
    return this.waitingBytes < DROP_FROM_BYTES ? 0 : this.dropWaiting();
  }

  /**
   * The session has sent all its output older than an interrupt; `flood`: it dropped what it held of
   * it, and what waits here goes too. Once every interrupt is answered, the emulator gets the rest.
   */
  resume(flood: boolean): void {
    if (this.holds === 0) return;
    if (flood) this.dropWaiting();
    this.holds--;
    if (this.holds > 0) return;
    if (this.droppedUnanswered > 0) this.sink.dropped(this.droppedUnanswered);
    this.droppedUnanswered = 0;
    if (!this.writing) this.writeNext();
  }

  private drop(bytes: number): void {
    if (this.holds > 0) this.droppedUnanswered += bytes;
    else this.sink.dropped(bytes);
  }

  /** Drops what waits from its first boundary on; the bytes dropped. */
  private dropWaiting(): number {
    const scan = this.handed.copy();
    let kept = 0;
    while (kept < this.waiting.length) {
      const chunk = this.waiting[kept];
      const n = scan.feedToBoundary(chunk);
      if (!scan.atBoundary()) {
        kept++;
        continue;
      }
      const later = this.waiting.splice(kept + 1);
      if (n > 0) this.waiting[kept] = chunk.subarray(0, n);
      else this.waiting.pop();
      scan.feed(chunk.subarray(n));
      let dropped = chunk.length - n;
      for (const next of later) {
        scan.feed(next);
        dropped += next.length;
      }
      this.waitingBytes -= dropped;
      if (!scan.atBoundary()) this.skip = scan;
      this.drop(dropped);
      return dropped;
    }
    return 0; // no boundary in all that waits: nothing to cut
  }

  private writeNext(): void {
    let bytes = this.holds === 0 ? this.waiting.shift() : undefined;
    if (!bytes) {
      this.writing = false;
      return;
    }
    if (bytes.length > PIECE_BYTES) {
      this.waiting.unshift(bytes.subarray(PIECE_BYTES));
      bytes = bytes.subarray(0, PIECE_BYTES);
    }
    if (!this.writing) this.sliceStart = performance.now();
    this.writing = true;
    this.waitingBytes -= bytes.length;
    this.handed.feed(bytes);
    this.sink.write(bytes, () => {
      if (performance.now() - this.sliceStart < SLICE_MS) return this.writeNext();
      nextTask(() => {
        this.sliceStart = performance.now();
        this.writeNext();
      });
    });
  }
}
