// The command and event transport inside the desktop shell.
//
// A call is `POST /ipc/invoke/<name>`, answered at once with 202 {callId}; its reply arrives
// later as an `ipc-reply` event on the window's event stream, which is read with fetch (an
// EventSource cannot send the token header). The reply can win the race against the 202 body,
// so replies are buffered by callId until their call claims them.
//
// The shell holds replies while a window has no stream open, but a reply written into a
// stream that was already dying is gone. Calls that were waiting while the stream broke are
// therefore given a bound once the stream is back: no reply within `lostReplyMs` (or the call's
// own longer `replyWithinMs`) and the call fails with LOST_REPLY_MESSAGE instead of hanging for
// ever. A call that the back end may rightly take minutes to answer keeps its minutes: the
// stream coming back does not cut it short.

export const LOST_REPLY_MESSAGE = '与岚咏后台的连接曾中断，未能确认操作结果，请刷新状态后重试。';
// The shell answers 401 to a window token it does not know (a page not opened through the
// shell, or one left from an earlier run): nothing asked with it can succeed.
export const UNAUTHORIZED_MESSAGE = 'unauthorized';

export interface ShellEvent {
  event: string;
  payload: unknown;
}

export type EventCallback = (event: ShellEvent) => void;
export type Unlisten = () => void;

export interface TransportOptions {
  fetch?: typeof fetch;
  token: () => string;
  lostReplyMs?: number;
  reconnectMs?: number;
  maxEarlyReplies?: number;
  // Called once, at the first 401; from then on no call goes out.
  onUnauthorized?: () => void;
}

interface Reply {
  callId: string;
  ok: boolean;
  result?: unknown;
  error?: unknown;
}

export interface InvokeOptions {
  // How long the back end may take to answer this call (its own time limit): a call whose
  // stream was lost waits for its reply this long, when longer than `lostReplyMs`.
  replyWithinMs?: number;
}

interface Waiter {
  resolve: (value: unknown) => void;
  reject: (error: Error) => void;
  atRisk: boolean;
  lostAfterMs: number;
  timer: ReturnType<typeof setTimeout> | null;
}

export class CommandError extends Error {
  readonly detail: unknown;
  constructor(message: string, detail?: unknown) {
    super(message);
    this.name = 'CommandError';
    this.detail = detail;
  }
}

// The back end's error is a message text; anything else is shown as compact JSON.
export function errorMessage(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string') {
    return (error as { message: string }).message;
  }
  try {
    return JSON.stringify(error) ?? String(error);
  } catch {
    return String(error);
  }
}

// Splits an event stream's bytes into its blocks (the text between blank lines), with line
// ends as "\n" whatever the stream used. Each chunk's text is looked at once: a large event
// arriving in many chunks is kept as a list of pieces and joined when its blank line comes,
// so reading it costs its size, not its size times its chunks. A character, a "\r\n" or a
// blank line may be split across chunks.
export class EventBlockReader {
  private readonly decoder = new TextDecoder();
  private pieces: string[] = [];
  // The unfinished block's last character was a line end.
  private endsWithLineEnd = false;
  // The last chunk ended with "\r": a "\n" opening the next one belongs to it.
  private afterCR = false;

  push(bytes: Uint8Array): string[] {
    let text = this.decoder.decode(bytes, { stream: true });
    if (text === '') return [];
    if (this.afterCR && text.startsWith('\n')) text = text.slice(1);
    this.afterCR = text.endsWith('\r');
    text = text.replace(/\r\n?/g, '\n');
    if (text === '') return [];

    const blocks: string[] = [];
    let start = 0;
    if (this.endsWithLineEnd && text.startsWith('\n')) {
      // The blank line straddles the chunks: the block is what was kept, less its line end.
      blocks.push(this.pieces.join('').slice(0, -1));
      this.pieces = [];
      start = 1;
    }
    let end: number;
    while ((end = text.indexOf('\n\n', start)) >= 0) {
      this.pieces.push(text.slice(start, end));
      blocks.push(this.pieces.join(''));
      this.pieces = [];
      start = end + 2;
    }
    if (start < text.length) {
      this.pieces.push(text.slice(start));
      this.endsWithLineEnd = text.endsWith('\n');
    } else {
      this.endsWithLineEnd = false;
    }
    return blocks;
  }
}

export class IpcTransport {
  private readonly fetchFn: typeof fetch;
  private readonly token: () => string;
  private readonly lostReplyMs: number;
  private readonly reconnectMs: number;
  private readonly maxEarly: number;
  private readonly onUnauthorized: (() => void) | undefined;
  private refused = false;

  private readonly listeners = new Map<string, Set<EventCallback>>();
  private readonly pending = new Map<string, Waiter>();
  private readonly early = new Map<string, Reply>();
  private firstAttempt: Promise<void> | null = null;
  private connected = false;
  private closed = false;
  private abort: AbortController | null = null;
  private retryTimer: ReturnType<typeof setTimeout> | null = null;

  constructor(options: TransportOptions) {
    this.fetchFn = options.fetch ?? ((...args) => fetch(...args));
    this.token = options.token;
    this.lostReplyMs = options.lostReplyMs ?? 30000;
    this.reconnectMs = options.reconnectMs ?? 1000;
    this.maxEarly = options.maxEarlyReplies ?? 256;
    this.onUnauthorized = options.onUnauthorized;
  }

  get streamConnected(): boolean {
    return this.connected;
  }

  // Resolves after the first attempt to open the stream, whatever its outcome: a call must
  // not be posted before its reply has somewhere to go.
  ready(): Promise<void> {
    if (!this.firstAttempt) {
      this.firstAttempt = new Promise((resolve) => this.attempt(resolve));
    }
    return this.firstAttempt;
  }

  // True once the shell has refused the window's token.
  get unauthorized(): boolean {
    return this.refused;
  }

  async invoke(command: string, args?: unknown, options: InvokeOptions = {}): Promise<unknown> {
    await this.ready();
    if (this.refused) throw new CommandError(UNAUTHORIZED_MESSAGE);
    const raw = args instanceof ArrayBuffer || ArrayBuffer.isView(args);
    const res = await this.fetchFn('/ipc/invoke/' + encodeURIComponent(command), {
      method: 'POST',
      headers: {
        Authorization: 'Bearer ' + this.token(),
        'Content-Type': raw ? 'application/octet-stream' : 'application/json',
      },
      body: raw ? (args as BodyInit) : JSON.stringify(args === undefined ? {} : args),
    });
    if (res.status === 401) this.refuse();
    if (res.status !== 202) {
      const text = (await res.text().catch(() => '')).trim();
      throw new CommandError(text || 'HTTP ' + res.status);
    }
    const body = (await res.json()) as { callId?: unknown };
    if (typeof body.callId !== 'string') throw new CommandError('invalid reply from the shell');
    const callId = body.callId;
    return new Promise((resolve, reject) => {
      const lostAfterMs = Math.max(this.lostReplyMs, options.replyWithinMs ?? 0);
      const waiter: Waiter = { resolve, reject, atRisk: !this.connected, lostAfterMs, timer: null };
      const reply = this.early.get(callId);
      if (reply) {
        this.early.delete(callId);
        this.settleWaiter(waiter, reply);
        return;
      }
      this.pending.set(callId, waiter);
      // Posted while the stream was down: the reply may already have been lost.
      if (waiter.atRisk && this.connected) this.armLostTimer(callId, waiter);
    });
  }

  // Adds the callback at once (events arriving from now on reach it) and resolves with its
  // unsubscribe once the stream has been tried.
  async listen(event: string, callback: EventCallback): Promise<Unlisten> {
    let set = this.listeners.get(event);
    if (!set) {
      set = new Set();
      this.listeners.set(event, set);
    }
    const entry: EventCallback = (e) => callback(e);
    set.add(entry);
    let removed = false;
    const unlisten = () => {
      if (removed) return;
      removed = true;
      set!.delete(entry);
    };
    await this.ready();
    return unlisten;
  }

  close(): void {
    this.closed = true;
    this.abort?.abort();
    if (this.retryTimer) clearTimeout(this.retryTimer);
  }

  private refuse(): void {
    if (this.refused) return;
    this.refused = true;
    this.close();
    for (const waiter of this.pending.values()) {
      if (waiter.timer) clearTimeout(waiter.timer);
      waiter.reject(new CommandError(UNAUTHORIZED_MESSAGE));
    }
    this.pending.clear();
    this.onUnauthorized?.();
  }

  private settleWaiter(waiter: Waiter, reply: Reply): void {
    if (waiter.timer) clearTimeout(waiter.timer);
    if (reply.ok) waiter.resolve(reply.result);
    else waiter.reject(new CommandError(errorMessage(reply.error), reply.error));
  }

  private settle(reply: unknown): void {
    if (!reply || typeof reply !== 'object') return;
    const r = reply as Reply;
    if (typeof r.callId !== 'string') return;
    const waiter = this.pending.get(r.callId);
    if (!waiter) {
      this.early.set(r.callId, r);
      // Replies nobody claims (a call whose 202 never arrived) must not pile up.
      while (this.early.size > this.maxEarly) {
        const oldest = this.early.keys().next().value as string;
        this.early.delete(oldest);
      }
      return;
    }
    this.pending.delete(r.callId);
    this.settleWaiter(waiter, r);
  }

  private dispatch(name: string, payload: unknown): void {
    if (name === 'ipc-reply') this.settle(payload);
    for (const key of [name, '*']) {
      const set = this.listeners.get(key);
      if (!set) continue;
      for (const cb of [...set]) {
        try {
          cb({ event: name, payload });
        } catch (e) {
          console.error(e);
        }
      }
    }
  }

  private armLostTimer(callId: string, waiter: Waiter): void {
    if (waiter.timer) return;
    waiter.timer = setTimeout(() => {
      if (this.pending.get(callId) !== waiter) return;
      this.pending.delete(callId);
      waiter.reject(new CommandError(LOST_REPLY_MESSAGE));
    }, waiter.lostAfterMs);
  }

  private onStreamOpen(): void {
    this.connected = true;
    for (const [callId, waiter] of this.pending) {
      if (waiter.atRisk) this.armLostTimer(callId, waiter);
    }
  }

  private onStreamLost(): void {
    this.connected = false;
    for (const waiter of this.pending.values()) waiter.atRisk = true;
  }

  private attempt(firstDone: () => void): void {
    if (this.closed) return firstDone();
    const controller = new AbortController();
    this.abort = controller;
    const retry = () => {
      this.onStreamLost();
      firstDone();
      if (this.closed) return;
      this.retryTimer = setTimeout(() => this.attempt(firstDone), this.reconnectMs);
    };
    this.fetchFn('/ipc/events', {
      headers: { Authorization: 'Bearer ' + this.token() },
      cache: 'no-store',
      signal: controller.signal,
    })
      .then(async (res) => {
        // A refused token never becomes valid: stop instead of hammering the shell.
        if (res.status === 401 || res.status === 403) {
          this.onStreamLost();
          firstDone();
          if (res.status === 401) this.refuse();
          return;
        }
        if (!res.ok || !res.body) throw new Error('event stream HTTP ' + res.status);
        this.onStreamOpen();
        firstDone();
        await this.pump(res.body);
        throw new Error('event stream ended');
      })
      .catch(retry);
  }

  private async pump(body: ReadableStream<Uint8Array>): Promise<void> {
    const reader = body.getReader();
    const blocks = new EventBlockReader();
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      for (const block of blocks.push(value)) this.parseBlock(block);
    }
  }

  private parseBlock(block: string): void {
    let name = 'message';
    const data: string[] = [];
    for (const line of block.split('\n')) {
      if (line === '' || line.startsWith(':')) continue;
      const i = line.indexOf(':');
      const field = i < 0 ? line : line.slice(0, i);
      let value = i < 0 ? '' : line.slice(i + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'event') name = value;
      else if (field === 'data') data.push(value);
    }
    if (!data.length) return;
    let payload: unknown;
    try {
      payload = JSON.parse(data.join('\n'));
    } catch {
      return;
    }
    this.dispatch(name, payload);
  }
}
