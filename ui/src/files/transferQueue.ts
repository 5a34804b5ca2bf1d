// The files panel's transfers: queued in batches, run one at a time in the order queued, each ending
// done or failed with the back end's sentence, with progress for the one running. The panel draws
// `items` and asks the conflict questions; this class owns the order and the states.
import { failureText } from '../widgets/failure';
import { visibleText } from '../widgets/visibleText';
import { formatSize, type LogEntry } from './logic';

export type TransferState = 'queued' | 'running' | 'done' | 'failed';

export interface QueueItem {
  id: number;
  direction: 'up' | 'down';
  /** The file name, also the transfer label of its progress events. */
  name: string;
  from: string;
  to: string;
  size: number;
  state: TransferState;
  done: number;
  total: number;
  error?: string;
}

export type Candidate = Pick<QueueItem, 'name' | 'from' | 'to' | 'size' | 'total'>;

export interface TransferQueueHooks {
  /** Moves one file; resolves to the bytes moved. */
  transfer: (item: QueueItem) => Promise<number>;
  /** Whether the panel is still open: a closed panel starts no further transfer. */
  open: () => boolean;
  changed: (items: QueueItem[]) => void;
  log: (kind: LogEntry['kind'], text: string) => void;
  /** The queue ran empty while the panel is open. */
  idle: () => void;
}

/** Queue item ids for the life of the page. */
let transferSeq = 0;

export class TransferQueue {
  private list: QueueItem[] = [];
  private running = false;

  constructor(private readonly hooks: TransferQueueHooks) {}

  get items(): readonly QueueItem[] {
    return this.list;
  }

  /** Queues files behind those already queued and starts the run if none is going. */
  add(direction: QueueItem['direction'], candidates: Candidate[]): void {
    if (candidates.length === 0) return;
    this.update((q) => [...q, ...candidates.map((c) => ({ ...c, id: ++transferSeq, direction, state: 'queued' as const, done: 0 }))]);
    void this.run();
  }

  /** A progress event: it counts for the running transfer of that name. */
  progress(name: string, done: number, total: number): void {
    this.update((q) => q.map((i) => (i.state === 'running' && i.name === name ? { ...i, done, total } : i)));
  }

  /** Drops the done and failed items; queued and running ones stay. */
  clearFinished(): void {
    this.update((q) => q.filter((i) => i.state === 'queued' || i.state === 'running'));
  }

  private update(change: (q: QueueItem[]) => QueueItem[]): void {
    this.list = change(this.list);
    this.hooks.changed(this.list);
  }

  private patch(id: number, patch: Partial<QueueItem>): void {
    this.update((q) => q.map((i) => (i.id === id ? { ...i, ...patch } : i)));
  }

  /** Takes queued items one at a time until none is left, then reports idle. */
  private async run(): Promise<void> {
    if (this.running) return;
    this.running = true;
    for (;;) {
      const item = this.hooks.open() ? this.list.find((i) => i.state === 'queued') : undefined;
      if (!item) break;
      this.patch(item.id, { state: 'running' });
      const name = visibleText(item.name);
      this.hooks.log('info', `${item.direction === 'up' ? 'Uploading' : 'Downloading'} ${name}`);
      try {
        const bytes = await this.hooks.transfer(item);
        this.patch(item.id, { state: 'done', done: bytes, total: bytes });
        this.hooks.log('info', `${name} — ${formatSize(bytes)}`);
      } catch (e) {
        const text = failureText(e);
        this.patch(item.id, { state: 'failed', error: text });
        this.hooks.log('error', `${name} failed — ${text}`);
      }
    }
    this.running = false;
    if (this.hooks.open()) this.hooks.idle();
  }
}
