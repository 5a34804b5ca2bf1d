// Runs the trigger patterns off the page's main thread. A regular expression cannot be interrupted
// once it runs, and a badly backtracking one can take minutes on one line; in a worker that costs
// only the worker, which is watched: when it has said nothing for STALL_MS, the rule it was running
// is stopped for good (reported once), the worker is replaced and the unanswered batches go again.
import type { EngineMatch } from './engine';

/** Silence from a busy worker after which its current rule counts as one that never finishes. */
export const STALL_MS = 750;

export type ToWorker =
  | { type: 'rules'; patterns: (string | null)[]; bodies: string[] }
  /** Whole lines joined by line feeds. */
  | { type: 'lines'; seq: number; lines: string };

export type FromWorker =
  | { type: 'rule'; seq: number; rule: number }
  | { type: 'alive' }
  | { type: 'done'; seq: number; matches: EngineMatch[] };

/** Matches batches of lines; answers come in the order the batches were given. */
export interface LineMatcher {
  /** Whole lines joined by line feeds. */
  match(lines: string): Promise<EngineMatch[]>;
  dispose(): void;
}

interface Batch {
  seq: number;
  lines: string;
  resolve: (matches: EngineMatch[]) => void;
}

/** What the matcher needs of a worker: the part of `Worker` it uses, so tests can hand in another. */
export interface WorkerLike {
  postMessage(message: ToWorker): void;
  onmessage: ((event: MessageEvent<FromWorker>) => void) | null;
  /** The worker could not start, or failed outside a pattern. */
  onerror: ((event: unknown) => void) | null;
  terminate(): void;
}

export const startMatchWorker = (): WorkerLike =>
  new Worker(new URL('./matchWorker.ts', import.meta.url), { type: 'module' }) as unknown as WorkerLike;

export class WorkerMatcher implements LineMatcher {
  private worker: WorkerLike;
  private readonly patterns: (string | null)[];
  private readonly pending: Batch[] = [];
  private seq = 0;
  /** The rule the worker last said it started, for the batch at the head of the queue. */
  private running: { seq: number; rule: number } | null = null;
  private watchdog: ReturnType<typeof setTimeout> | null = null;
  private disposed = false;
  /** The worker failed: rules stay silent rather than hold the terminal's output back. */
  private failed = false;

  constructor(
    patterns: string[],
    private readonly bodies: string[],
    /** Told once per rule that was stopped, with its index. */
    private readonly onStopped: (rule: number) => void,
    private readonly start: () => WorkerLike = startMatchWorker,
  ) {
    this.patterns = [...patterns];
    this.worker = this.spawn();
  }

  match(lines: string): Promise<EngineMatch[]> {
    if (this.failed) return Promise.resolve([]);
    return new Promise((resolve) => {
      const batch = { seq: ++this.seq, lines, resolve };
      this.pending.push(batch);
      this.worker.postMessage({ type: 'lines', seq: batch.seq, lines });
      if (this.pending.length === 1) this.arm();
    });
  }

  dispose(): void {
    this.disposed = true;
    this.disarm();
    this.worker.terminate();
  }

  private spawn(): WorkerLike {
    const worker = this.start();
    worker.onmessage = (e) => this.heard(e.data);
    worker.onerror = () => this.fail();
    worker.postMessage({ type: 'rules', patterns: this.patterns, bodies: this.bodies });
    return worker;
  }

  private fail(): void {
    if (this.disposed || this.failed) return;
    this.failed = true;
    this.disarm();
    this.worker.terminate();
    for (const b of this.pending.splice(0)) b.resolve([]);
  }

  private heard(msg: FromWorker): void {
    if (this.disposed) return;
    if (msg.type === 'rule') this.running = { seq: msg.seq, rule: msg.rule };
    if (msg.type === 'done') {
      const batch = this.pending.shift();
      if (batch?.seq === msg.seq) batch.resolve(msg.matches);
      this.running = null;
    }
    this.disarm();
    if (this.pending.length > 0) this.arm();
  }

  private arm(): void {
    this.watchdog = setTimeout(() => this.stalled(), STALL_MS);
  }

  private disarm(): void {
    if (this.watchdog !== null) clearTimeout(this.watchdog);
    this.watchdog = null;
  }

  private stalled(): void {
    this.watchdog = null;
    if (this.disposed || this.pending.length === 0) return;
    this.worker.terminate();
    const head = this.pending[0];
    if (this.running && this.running.seq === head.seq && this.patterns[this.running.rule] !== null) {
      this.patterns[this.running.rule] = null;
      this.onStopped(this.running.rule);
    }
    this.running = null;
    this.worker = this.spawn();
    for (const b of this.pending) this.worker.postMessage({ type: 'lines', seq: b.seq, lines: b.lines });
    this.arm();
  }
}
