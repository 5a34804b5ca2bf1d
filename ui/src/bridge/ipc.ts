// The object that the program's window places on its own pages before any script runs.
export interface VrlqIpc {
  /** Resolves with the command's JSON result; rejects with the failure sentence as a bare string. */
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
  /** Opens an ordered byte channel towards the page and returns its handle for a command argument. */
  channel(onMessage: (bytes: Uint8Array) => void): string;
  listen(event: string, handler: (payload: unknown) => void): number;
  unlisten(id: number): void;
  /** The monospace font families installed on this machine (fontconfig), when the program lists them. */
  fonts?: readonly string[];
  /** Which of the families the page's font lists name this machine has, when the program says. */
  fontFamilies?: readonly string[];
  /** The others of those families: neither installed nor stood in for here, when the program says. */
  missingFontFamilies?: readonly string[];
  /** The family the engine draws `system-ui` with on this machine, when the program says (may be empty). */
  systemUiFont?: string;
  /** The machine's local shells, as `local_shells` answers, when the program gives them at start. */
  localShells?: readonly { id: string; label: string; elevated: boolean }[];
}

declare global {
  interface Window {
    __VRLQ_IPC__?: VrlqIpc;
  }
}
