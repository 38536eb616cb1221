// @vitest-environment node
// The page's event stream reader on one large event (an `ipc-reply` of 1 MiB and of 8 MiB as
// the shell writes it: one data line), fed in 16 KiB chunks as a loopback socket delivers it.
// Run from frontend/: npx vitest bench --run bench/event_reader.bench.ts
import { bench, describe } from 'vitest';
import { EventBlockReader } from '../src/bridge/transport';

const CHUNK = 16 << 10;

function eventChunks(size: number): Uint8Array[] {
  const head = 'event: ipc-reply\ndata: {"callId":"c1","ok":true,"result":"';
  const tail = '"}\n\n';
  const bytes = new TextEncoder().encode(head + 'x'.repeat(size - head.length - tail.length) + tail);
  const chunks: Uint8Array[] = [];
  for (let i = 0; i < bytes.length; i += CHUNK) chunks.push(bytes.subarray(i, i + CHUNK));
  return chunks;
}

function readAll(chunks: Uint8Array[]): number {
  const reader = new EventBlockReader();
  let length = 0;
  for (const c of chunks) for (const block of reader.push(c)) length += block.length;
  if (length === 0) throw new Error('no block read');
  return length;
}

for (const mib of [1, 8]) {
  const chunks = eventChunks(mib << 20);
  describe(`one ${mib} MiB event in 16 KiB chunks`, () => {
    bench('EventBlockReader', () => void readAll(chunks), { time: 0, iterations: 10, warmupIterations: 2 });
  });
}
