import type { Scope, SettingsApi, SettingsView, SettingValue } from '../clients/types';
import { failureText } from '../widgets/failure';

/**
 * Writes one scope's settings one at a time and reads the scope back when the queue is empty.
 * A key changed again while its write is on its way keeps only its latest value, and a read that
 * began before the latest change is dropped: quick typing never loses characters to a reply that
 * answers an older state.
 */
export class ScopeWriter {
  private readonly pending = new Map<string, SettingValue>();
  private busy = false;
  /** Counts changes; a read applies only when no change came after it began. */
  private changes = 0;

  constructor(
    private readonly api: SettingsApi,
    private readonly scope: Scope,
    private readonly onView: (view: SettingsView) => void,
    private readonly onError: (error: string | null) => void,
  ) {}

  write(key: string, value: SettingValue): void {
    this.pending.delete(key); // re-inserted last: the queue keeps the order of the latest changes
    this.pending.set(key, value);
    this.changes++;
    if (!this.busy) void this.drain();
  }

  /** Reads the scope; the answer is dropped when a change came meanwhile. */
  async read(): Promise<void> {
    const seen = this.changes;
    try {
      const view = await this.api.read(this.scope);
      if (seen === this.changes && !this.busy) this.onView(view);
    } catch {
      // The view keeps what it shows; a failed write has already reported itself.
    }
  }

  /** True while no write waits or runs, so the caller knows a read would be current. */
  get idle(): boolean {
    return !this.busy;
  }

  get changeCount(): number {
    return this.changes;
  }

  private async drain(): Promise<void> {
    this.busy = true;
    while (this.pending.size > 0) {
      const [key, value] = this.pending.entries().next().value!;
      this.pending.delete(key);
      try {
        await this.api.write(this.scope, key, value);
        this.onError(null);
      } catch (e) {
        this.onError(failureText(e));
      }
    }
    this.busy = false;
    await this.read();
  }
}
