import type { ByteSink, OpenSpec, PromptResponse, Question, SessionApi, SessionState } from '../clients/types';

const ESC = '\x1b';
const CRLF = '\r\n';
const sgr = (code: string) => `${ESC}[${code}m`;
const RESET = sgr('0');
const red = (text: string) => `${sgr('31')}${text}${RESET}`;
const green = (text: string) => `${sgr('32')}${text}${RESET}`;
const DEL = '\x7f';
const ERASE_CHAR = '\b \b';

const MOCK_HOST_KEY = 'SHA256:9mKq2xR7vN4pL8sT1wYc3bF6dH0jG5aE';
/** The brand orange, #FF6700, as a 24-bit colour. */
const PROMPT = `${sgr('38;2;255;103;0')}root@erp-app-01${RESET}:~# `;

/** Output of the scripted commands; each array entry is one chunk. */
const COMMANDS: Record<string, string[]> = {
  help: [`mock commands: help, bench, uname, colors, clear${CRLF}`],
  bench: [
    `erpnext 15.42.1 · frappe 15.48.0${CRLF}`,
    `Redis cache ......... ${green('OK')}${CRLF}`,
    `Scheduler ........... ${green('OK')}${CRLF}`,
    `${sgr('33')}Warning:${RESET} 2 jobs queued longer than 300s${CRLF}`,
  ],
  uname: [`Linux erp-app-01 6.8.0 x86_64 GNU/Linux${CRLF}`],
  colors: [Array.from({ length: 16 }, (_, n) => `${sgr(`48;5;${n}`)}  ${RESET}`).join('') + CRLF],
  clear: [`${ESC}[2J${ESC}[H`],
};

/**
 * Question nonces are unique within the page: the counter is shared by every session, so two
 * questions raised in the same millisecond never get the same nonce.
 */
let questionSeq = 0;

/**
 * The session client of the browser: every tab plays one scripted session (a host key question, a
 * password question, a greeting and a fake shell that answers a few commands). It opens no
 * connection, stores nothing and never fails.
 */
export class SessionMock implements SessionApi {
  private stateCb?: (id: string, state: SessionState) => void;
  private promptCb?: (question: Question) => void;
  private interruptedCb?: (id: string, flood: boolean) => void;
  private readonly sinks = new Map<string, ByteSink>();
  /** The text typed since the last carriage return, per session. */
  private readonly buffers = new Map<string, string>();
  private readonly enc = new TextEncoder();
  private n = 0;
  private readonly waiting = new Map<string, (response: PromptResponse) => void>();

  async open(spec: OpenSpec, onBytes: ByteSink, onId?: (id: string) => void): Promise<string> {
    const id = `mock-${++this.n}`;
    this.sinks.set(id, onBytes);
    this.buffers.set(id, '');
    this.report(id, 'connecting');
    onId?.(id);
    // The script raises its first question before this call returns; the rest follows the answers.
    void this.script(id, spec);
    return id;
  }

  async write(id: string, data: string): Promise<void> {
    if (!this.sinks.has(id)) return;
    // Nothing is ever on its way: a Ctrl+C is answered at once.
    if (data.includes('\x03')) this.interruptedCb?.(id, false);
    let line = this.buffers.get(id) ?? '';
    for (const ch of data) {
      if (ch === '\r') {
        this.emit(id, CRLF);
        this.run(id, line.trim());
        line = '';
        this.prompt(id);
      } else if (ch === DEL) {
        if (line) {
          line = Array.from(line).slice(0, -1).join('');
          this.emit(id, ERASE_CHAR);
        }
      } else if (ch >= ' ') {
        line += ch;
        this.emit(id, ch);
      }
    }
    this.buffers.set(id, line);
  }

  async resize(): Promise<void> {}

  ack(): void {}

  async close(id: string): Promise<void> {
    this.sinks.delete(id);
    this.report(id, 'closed');
  }

  async respondToPrompt(nonce: string, response: PromptResponse): Promise<boolean> {
    const resolve = this.waiting.get(nonce);
    if (!resolve) return false;
    this.waiting.delete(nonce);
    resolve(response);
    return true;
  }

  onState(cb: (id: string, state: SessionState) => void) {
    this.stateCb = cb;
  }
  onPrompt(cb: (question: Question) => void) {
    this.promptCb = cb;
  }
  onNote() {}
  onCrypto() {}
  onLatency() {}
  onInterrupted(cb: (id: string, flood: boolean) => void) {
    this.interruptedCb = cb;
  }

  /** Raises one question; the answer arrives through `respondToPrompt`. */
  ask(build: (nonce: string) => Question): Promise<PromptResponse> {
    const nonce = `mock-p${++questionSeq}-${Date.now()}`;
    const answer = new Promise<PromptResponse>((resolve) => this.waiting.set(nonce, resolve));
    this.promptCb?.(build(nonce));
    return answer;
  }

  /** Writes the shell prompt, while the session has a sink. */
  prompt(id: string): void {
    if (this.sinks.has(id)) this.emit(id, PROMPT);
  }

  /** Answers one trimmed command line. */
  run(id: string, line: string): void {
    if (!line) return;
    let output = [`${line}: command not found${CRLF}`];
    if (line.startsWith('bench')) output = COMMANDS.bench;
    else if (Object.hasOwn(COMMANDS, line)) output = COMMANDS[line];
    for (const chunk of output) this.emit(id, chunk);
  }

  private async script(id: string, spec: OpenSpec): Promise<void> {
    const hostKey = await this.ask((nonce) => ({
      kind: 'host_key',
      nonce,
      prompt: { host: spec.host, port: spec.port, algorithm: 'ssh-ed25519', fingerprint_sha256: MOCK_HOST_KEY, changed: false },
    }));
    if (hostKey.kind !== 'accept_host_key') return this.fail(id, 'host key rejected');
    const password = await this.ask((nonce) => ({ kind: 'password', nonce, username: spec.username, host: spec.host }));
    if (password.kind !== 'text') return this.fail(id, 'cancelled');
    this.report(id, 'open');
    this.emit(id, `${sgr('90')}Vorlantique — mock session (no backend attached)${RESET}${CRLF}`);
    this.emit(id, `Connected to ${spec.host}:${spec.port} as ${spec.username}${CRLF}${CRLF}`);
    this.prompt(id);
  }

  private fail(id: string, why: string): void {
    this.emit(id, `${CRLF}${red(why)}${CRLF}`);
    this.report(id, 'closed');
  }

  private report(id: string, state: SessionState): void {
    this.stateCb?.(id, state);
  }

  private emit(id: string, text: string): void {
    this.sinks.get(id)?.(this.enc.encode(text));
  }
}
