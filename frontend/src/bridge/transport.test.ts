import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { EventBlockReader, IpcTransport, LOST_REPLY_MESSAGE, UNAUTHORIZED_MESSAGE } from './transport';

// A scripted shell: POSTs answer 202 with the next call id; the event stream is a
// ReadableStream the test writes SSE text into, and can end to simulate a dropped stream.
class FakeShell {
  streams: ReadableStreamDefaultController<Uint8Array>[] = [];
  posts: { url: string; body: unknown }[] = [];
  nextId = 1;
  beforeAccept: ((callId: string) => void) | null = null;
  refuseStream = false;
  invokeStatus = 202;
  enc = new TextEncoder();

  fetch = vi.fn(async (url: RequestInfo | URL, init?: RequestInit): Promise<Response> => {
    const u = String(url);
    if (u === '/ipc/events') {
      if (this.refuseStream) return new Response('no', { status: 503 });
      const body = new ReadableStream<Uint8Array>({ start: (c) => void this.streams.push(c) });
      return new Response(body, { status: 200 });
    }
    this.posts.push({ url: u, body: JSON.parse(String(init?.body)) });
    if (this.invokeStatus !== 202) return new Response('unknown command', { status: this.invokeStatus });
    const callId = 'c' + this.nextId++;
    this.beforeAccept?.(callId);
    return new Response(JSON.stringify({ callId }), { status: 202 });
  });

  get stream() {
    return this.streams[this.streams.length - 1];
  }
  send(event: string, data: unknown, split = false) {
    const text = `event: ${event}\ndata: ${JSON.stringify(data)}\n\n`;
    if (!split) return this.stream.enqueue(this.enc.encode(text));
    // Arrives in two chunks, cut in the middle of the data line.
    const cut = Math.floor(text.length / 2);
    this.stream.enqueue(this.enc.encode(text.slice(0, cut)));
    this.stream.enqueue(this.enc.encode(text.slice(cut)));
  }
  reply(callId: string, ok: boolean, value: unknown) {
    this.send('ipc-reply', ok ? { callId, ok, result: value } : { callId, ok, error: value });
  }
  drop() {
    this.stream.close();
  }
}

const flush = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};

describe('IpcTransport', () => {
  let shell: FakeShell;
  let t: IpcTransport;
  beforeEach(() => {
    vi.useFakeTimers();
    shell = new FakeShell();
    t = new IpcTransport({ fetch: shell.fetch as typeof fetch, token: () => 'tok', lostReplyMs: 5000, reconnectMs: 1000 });
  });
  afterEach(() => {
    t.close();
    vi.useRealTimers();
  });

  it('matches replies to calls by callId, in any order, split across chunks', async () => {
    const a = t.invoke('get_a', { x: 1 });
    const b = t.invoke('get_b');
    await vi.advanceTimersByTimeAsync(0);
    expect(shell.posts.map((p) => [p.url, p.body])).toEqual([
      ['/ipc/invoke/get_a', { x: 1 }],
      ['/ipc/invoke/get_b', {}],
    ]);
    shell.send('ipc-reply', { callId: 'c2', ok: true, result: 'B' }, true);
    shell.reply('c1', true, { a: 1 });
    await expect(a).resolves.toEqual({ a: 1 });
    await expect(b).resolves.toBe('B');
  });

  it('takes a reply whose CRLF text arrives a byte at a time', async () => {
    const call = t.invoke('get_name');
    await vi.advanceTimersByTimeAsync(0);
    const text = 'event: ipc-reply\r\ndata: {"callId":"c1","ok":true,"result":"岚咏"}\r\n\r\n';
    for (const b of shell.enc.encode(text)) shell.stream.enqueue(Uint8Array.of(b));
    await expect(call).resolves.toBe('岚咏');
  });

  it('keeps a reply that arrives before the 202 body was read', async () => {
    await t.ready();
    shell.beforeAccept = (callId) => shell.reply(callId, true, 'early');
    const result = t.invoke('fast');
    await expect(result).resolves.toBe('early');
  });

  it('rejects with the back end message text', async () => {
    const call = t.invoke('set_x');
    await vi.advanceTimersByTimeAsync(0);
    shell.reply('c1', false, '当前不可用');
    await expect(call).rejects.toThrow('当前不可用');
  });

  it('fails a refused call with the shell answer', async () => {
    shell.invokeStatus = 404;
    await expect(t.invoke('nope')).rejects.toThrow('unknown command');
  });

  it('fails a call whose reply was lost while the stream reconnected, after the bound', async () => {
    const call = t.invoke('slow');
    const outcome = call.then(
      () => 'resolved',
      (e: Error) => e.message,
    );
    await vi.advanceTimersByTimeAsync(0);
    shell.drop();
    await flush();
    expect(t.streamConnected).toBe(false);
    await vi.advanceTimersByTimeAsync(1000); // reconnects
    expect(shell.streams.length).toBe(2);
    expect(t.streamConnected).toBe(true);
    await vi.advanceTimersByTimeAsync(4999);
    let settled = false;
    void outcome.then(() => (settled = true));
    await flush();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(outcome).resolves.toBe(LOST_REPLY_MESSAGE);
  });

  it('gives a call with its own longer limit that limit after a reconnect, then the bound', async () => {
    // The home LAN setup's last step may take 305 s: its stream reconnecting must not cut it.
    const long = t.invoke('send_radezer_bridge_request', { timeoutMs: 305000 }, { replyWithinMs: 310000 });
    const outcome = long.then(
      () => 'resolved',
      (e: Error) => e.message,
    );
    let settled = false;
    void outcome.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(0);
    shell.drop();
    await flush();
    await vi.advanceTimersByTimeAsync(1000); // reconnects
    expect(t.streamConnected).toBe(true);
    await vi.advanceTimersByTimeAsync(309999);
    await flush();
    expect(settled).toBe(false);
    await vi.advanceTimersByTimeAsync(1);
    await expect(outcome).resolves.toBe(LOST_REPLY_MESSAGE);
  });

  it('answers a long call whose reply comes minutes after the reconnect', async () => {
    const long = t.invoke('send_radezer_bridge_request', { timeoutMs: 180000 }, { replyWithinMs: 185000 });
    await vi.advanceTimersByTimeAsync(0);
    shell.drop();
    await flush();
    await vi.advanceTimersByTimeAsync(1000);
    await vi.advanceTimersByTimeAsync(170000);
    shell.reply('c1', true, { status: 200 });
    await expect(long).resolves.toEqual({ status: 200 });
  });

  it('still takes a reply held back by the shell and delivered after the reconnect', async () => {
    const call = t.invoke('slow');
    await vi.advanceTimersByTimeAsync(0);
    shell.drop();
    await flush();
    await vi.advanceTimersByTimeAsync(1000);
    shell.reply('c1', true, 'held');
    await expect(call).resolves.toBe('held');
    await vi.advanceTimersByTimeAsync(10000); // the bound timer must not fire afterwards
  });

  it('leaves a call alone while the stream stays up, however long it takes', async () => {
    const call = t.invoke('dialog');
    let settled = false;
    void call.then(() => (settled = true));
    await vi.advanceTimersByTimeAsync(120000);
    expect(settled).toBe(false);
    shell.reply('c1', true, null);
    await expect(call).resolves.toBeNull();
  });

  it('delivers events to listeners until they unsubscribe', async () => {
    const seen: unknown[] = [];
    const all: string[] = [];
    const unlisten = await t.listen('theme-changed', (e) => seen.push(e.payload));
    await t.listen('*', (e) => all.push(e.event));
    shell.send('theme-changed', 'dark');
    await flush();
    unlisten();
    shell.send('theme-changed', 'light');
    await flush();
    expect(seen).toEqual(['dark']);
    expect(all).toEqual(['theme-changed', 'theme-changed']);
  });

  it('sends the window token on the stream and on calls', async () => {
    const call = t.invoke('x');
    await vi.advanceTimersByTimeAsync(0);
    for (const [, init] of shell.fetch.mock.calls) {
      expect((init?.headers as Record<string, string>).Authorization).toBe('Bearer tok');
    }
    shell.reply('c1', true, 1);
    await call;
  });
});

describe('IpcTransport with a token the shell refuses', () => {
  afterEach(() => vi.useRealTimers());

  it.each([
    ['the event stream', 'stream'],
    ['a call', 'call'],
  ])('stops at the first 401 from %s: one notice, no request after it', async (_name, where) => {
    vi.useFakeTimers();
    const seen: string[] = [];
    const fetchFn = vi.fn(async (url: RequestInfo | URL): Promise<Response> => {
      seen.push(String(url));
      const refused = where === 'stream' ? String(url) === '/ipc/events' : String(url) !== '/ipc/events';
      if (refused) return new Response('unauthorized', { status: 401 });
      if (String(url) === '/ipc/events') return new Response(new ReadableStream<Uint8Array>(), { status: 200 });
      return new Response(JSON.stringify({ callId: 'c1' }), { status: 202 });
    });
    const refusals = vi.fn();
    const t = new IpcTransport({ fetch: fetchFn as typeof fetch, token: () => 'stale', reconnectMs: 1000, onUnauthorized: refusals });
    await expect(t.invoke('get_runtime_snapshot')).rejects.toThrow(UNAUTHORIZED_MESSAGE);
    expect(refusals).toHaveBeenCalledTimes(1);
    expect(t.unauthorized).toBe(true);
    const requests = seen.length;
    await expect(t.invoke('get_runtime_snapshot')).rejects.toThrow(UNAUTHORIZED_MESSAGE);
    await vi.advanceTimersByTimeAsync(60000);
    expect(seen.length).toBe(requests);
    expect(refusals).toHaveBeenCalledTimes(1);
  });
});

describe('EventBlockReader', () => {
  const enc = new TextEncoder();
  const read = (chunks: Uint8Array[]) => {
    const reader = new EventBlockReader();
    return chunks.flatMap((c) => reader.push(c));
  };
  // Each text once whole, then cut at every byte (inside a character, between "\r" and "\n",
  // between the two line ends of a blank line), then a byte at a time: the blocks are the same.
  const cases = [
    { name: 'LF', text: 'event: a\ndata: "é"\n\ndata: 2\n\n', blocks: ['event: a\ndata: "é"', 'data: 2'] },
    { name: 'CRLF', text: 'event: a\r\ndata: "中文"\r\n\r\ndata: 2\r\n\r\n', blocks: ['event: a\ndata: "中文"', 'data: 2'] },
    { name: 'CR', text: 'event: a\rdata: "😀"\r\rdata: 2\r\r', blocks: ['event: a\ndata: "😀"', 'data: 2'] },
    {
      name: 'mixed, a comment and a third line end',
      text: ': connected\n\n\nevent: a\r\ndata: 1\r\rdata: x\r\n\n',
      blocks: [': connected', '\nevent: a\ndata: 1', 'data: x'],
    },
    { name: 'an unfinished block waits for its blank line', text: 'data: 1\r\n\r\ndata: 2\r\n', blocks: ['data: 1'] },
  ];
  for (const c of cases) {
    it(`splits ${c.name} wherever the chunks are cut`, () => {
      const bytes = enc.encode(c.text);
      expect(read([bytes])).toEqual(c.blocks);
      for (let cut = 0; cut <= bytes.length; cut++) {
        expect(read([bytes.subarray(0, cut), bytes.subarray(cut)]), `cut at ${cut}`).toEqual(c.blocks);
      }
      expect(read([...bytes].map((b) => Uint8Array.of(b)))).toEqual(c.blocks);
    });
  }

  it('keeps a large event whole across many chunks', () => {
    const payload = 'ü'.repeat(100000);
    const bytes = enc.encode(`event: ipc-reply\r\ndata: "${payload}"\r\n\r\n`);
    const chunks: Uint8Array[] = [];
    // 1000-byte chunks: every one of them ends inside a two-byte character or on it.
    for (let i = 0; i < bytes.length; i += 1001) chunks.push(bytes.subarray(i, i + 1001));
    expect(read(chunks)).toEqual([`event: ipc-reply\ndata: "${payload}"`]);
  });
});
