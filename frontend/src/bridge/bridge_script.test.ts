import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import { afterEach, describe, expect, it, vi } from 'vitest';

// The classic script the shell injects before the front end (shell/bridge_script.cpp), run here
// as the shell serves it, against a scripted event stream: its own reader must give every
// reply whole however the stream's bytes are cut.
const source = readFileSync(resolve(import.meta.dirname, '../../../shell/bridge_script.cpp'), 'utf8');
const body = source.slice(source.indexOf('R"JS(') + 5, source.indexOf(')JS"'));
const script =
  '(function () {\n  "use strict";\n  var config = Object.freeze({"cloud":{"accountBase":"https://a","automationBase":"https://b"},"windowTheme":null});' +
  body;

interface Bridge {
  invoke(command: string, args?: unknown): Promise<unknown>;
}

// Loads a fresh copy of the script; the stream it opens gets `chunks` once a call is posted.
function loadBridge(chunks: Uint8Array[]): Bridge {
  let stream: ReadableStreamDefaultController<Uint8Array> | null = null;
  vi.stubGlobal(
    'fetch',
    vi.fn(async (url: string) => {
      if (url === '/ipc/events') {
        return new Response(new ReadableStream<Uint8Array>({ start: (c) => void (stream = c) }), { status: 200 });
      }
      if (url.startsWith('/ipc/invoke/')) {
        for (const c of chunks) stream!.enqueue(c);
        return new Response(JSON.stringify({ callId: 'c1' }), { status: 202 });
      }
      return new Response(null, { status: 204 });
    }),
  );
  new Function(script)();
  const bridge = (window as unknown as { __QUELTO__: Bridge }).__QUELTO__;
  delete (window as unknown as { __QUELTO__?: Bridge }).__QUELTO__;
  return bridge;
}

describe('the injected bridge script', () => {
  afterEach(() => vi.unstubAllGlobals());

  it('reads a reply however its CRLF text, its characters and its blank line are cut', async () => {
    const bytes = new TextEncoder().encode(
      ': connected\r\n\r\nevent: ipc-reply\r\ndata: {"callId":"c1","ok":true,\r\ndata: "result":"岚咏😀"}\r\n\r\n',
    );
    for (let cut = 0; cut <= bytes.length; cut++) {
      const bridge = loadBridge([bytes.subarray(0, cut), bytes.subarray(cut)]);
      await expect(bridge.invoke('get_name'), `cut at ${cut}`).resolves.toBe('岚咏😀');
    }
    const bridge = loadBridge([...bytes].map((b) => Uint8Array.of(b)));
    await expect(bridge.invoke('get_name')).resolves.toBe('岚咏😀');
  });

  it('reads a large reply sent in many chunks', async () => {
    const result = 'ü'.repeat(200000);
    const bytes = new TextEncoder().encode(`event: ipc-reply\ndata: {"callId":"c1","ok":true,"result":"${result}"}\n\n`);
    const chunks: Uint8Array[] = [];
    for (let i = 0; i < bytes.length; i += 16385) chunks.push(bytes.subarray(i, i + 16385));
    await expect(loadBridge(chunks).invoke('get_big')).resolves.toBe(result);
  });
});
