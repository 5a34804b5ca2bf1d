// The commands a playbook run still has to type, per tab. They are typed when the tab's session
// reaches "open" and its id is known — an "open" that arrives before the id is held by the session
// list (sessionList.ts) and applied once the terminal reports the id — and then forgotten, so each
// is typed once, in order (the back end keeps one session's writes in the order they were sent).
export class PlaybookQueue {
  private readonly queued = new Map<string, string[]>();

  set(key: string, commands: string[]): void {
    this.queued.set(key, [...commands]);
  }

  forget(key: string): void {
    this.queued.delete(key);
  }

  /** The tab's session is open: types its commands, each with a line feed, if the id is known. */
  opened(key: string, id: string | undefined, write: (id: string, text: string) => Promise<unknown>): void {
    const commands = this.queued.get(key);
    if (id === undefined || !commands) return;
    this.queued.delete(key);
    for (const line of commands) void write(id, `${line}\n`).catch(() => {});
  }
}
