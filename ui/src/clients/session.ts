import { bridge, call } from '../bridge';
import type { ByteSink, CryptoSummary, OpenSpec, PromptResponse, Question, SessionApi, SessionState } from './types';

type Core = Awaited<ReturnType<typeof bridge.core>>;

/** Session commands and events through the desktop bridge. */
export class SessionClient implements SessionApi {
  private stateCb?: (id: string, state: SessionState) => void;
  private noteCb?: (id: string, text: string) => void;
  private cryptoCb?: (id: string, payload: CryptoSummary) => void;
  private latencyCb?: (id: string, ms: number) => void;
  private interruptedCb?: (id: string, flood: boolean) => void;
  private promptCb?: (question: Question) => void;
  private bound?: Promise<void>;
  /** Opens not answered yet, by the handle of their byte channel: told the id when connecting starts. */
  private readonly opening = new Map<string, (id: string) => void>();
  /** The bridge's core module once the events are bound: opens and acknowledgements leave without a hop. */
  private core?: Core;

  constructor() {
    // Made only inside the program: the first tab's open finds everything ready.
    void this.prepare().catch(() => {});
  }

  /** Subscribes once per page to the six session events; each goes to whatever callback is set. */
  private listeners(): Promise<void> {
    this.bound ??= (async () => {
      const { listen } = await bridge.event();
      await listen<Question>('prompt', (q) => this.promptCb?.(q));
      // The first "connecting" names the byte channel the session was opened with.
      await listen<{ id: string; state: SessionState; channel?: string }>('session_state', (p) => {
        if (p.channel) this.opening.get(p.channel)?.(p.id);
        this.stateCb?.(p.id, p.state);
      });
      // A note travels in the field `state`.
      await listen<{ id: string; state: string }>('session_note', (p) => this.noteCb?.(p.id, p.state));
      await listen<CryptoSummary>('session_crypto', (p) => this.cryptoCb?.(p.id, p));
      await listen<{ id: string; ms: number }>('session_latency', (p) => this.latencyCb?.(p.id, p.ms));
      await listen<{ id: string; dropped: boolean }>('session_interrupted', (p) => this.interruptedCb?.(p.id, p.dropped));
    })().catch((e) => {
      this.bound = undefined;
      throw e;
    });
    return this.bound;
  }

  /** Binds the events and loads the core module ahead of the first open, which then leaves at once. */
  private async prepare(): Promise<Core> {
    await this.listeners();
    this.core = await bridge.core();
    return this.core;
  }

  /**
   * Once prepared, the call leaves synchronously: before whatever the opening tab renders next, which
   * would otherwise run first and hold the shell's start back.
   */
  open(spec: OpenSpec, onBytes: ByteSink, onId?: (id: string) => void): Promise<string> {
    const send = (core: Core) => {
      const channel = core.channel(onBytes);
      if (onId) this.opening.set(channel, onId);
      const opened = core.invoke<string>('session_open', { spec, channel });
      const forget = () => this.opening.delete(channel);
      opened.then(forget, forget);
      return opened;
    };
    return this.core ? send(this.core) : this.prepare().then(send);
  }

  write(id: string, data: string, binary = false) {
    return call<void>('session_write', binary ? { id, data, binary } : { id, data });
  }

  resize(id: string, cols: number, rows: number) {
    return call<void>('session_resize', { id, cols, rows });
  }

  /**
   * Fire and forget: a lost acknowledgement only slows the session's output down. It leaves at once,
   * while the terminal is still drawing, so the back end can send the next batch meanwhile.
   */
  ack(id: string, bytes: number) {
    const sent = this.core ? this.core.invoke('session_ack', { id, bytes }) : call('session_ack', { id, bytes });
    sent.catch(() => {});
  }

  close(id: string) {
    return call<void>('session_close', { id });
  }

  respondToPrompt(nonce: string, response: PromptResponse) {
    return call<boolean>('prompt_respond', { nonce, response });
  }

  onState(cb: (id: string, state: SessionState) => void) {
    this.stateCb = cb;
  }
  onNote(cb: (id: string, text: string) => void) {
    this.noteCb = cb;
  }
  onCrypto(cb: (id: string, payload: CryptoSummary) => void) {
    this.cryptoCb = cb;
  }
  onLatency(cb: (id: string, ms: number) => void) {
    this.latencyCb = cb;
  }
  onInterrupted(cb: (id: string, flood: boolean) => void) {
    this.interruptedCb = cb;
  }
  onPrompt(cb: (question: Question) => void) {
    this.promptCb = cb;
  }
}
