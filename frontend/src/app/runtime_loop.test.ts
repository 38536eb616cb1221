import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { startRuntimeLoop } from './runtime_loop';

describe('runtime snapshot loop', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('reads at once and every second, never overlapping a slow read, and reports the first outcome once', async () => {
    let running = 0;
    let maxRunning = 0;
    let reads = 0;
    let reading = false;
    const reader = {
      read: async () => {
        if (reading) return 'skipped' as const;
        reading = true;
        reads++;
        running++;
        maxRunning = Math.max(maxRunning, running);
        await new Promise((r) => setTimeout(r, 2500)); // slower than the period
        running--;
        reading = false;
        return 'failed' as const;
      },
    };
    const reports: string[] = [];
    const stop = startRuntimeLoop(reader, (r) => reports.push(r));
    expect(reads).toBe(1);
    await vi.advanceTimersByTimeAsync(2600);
    expect(reads).toBe(1); // ticks at 1 s and 2 s were skipped
    expect(reports).toEqual(['failed']);
    await vi.advanceTimersByTimeAsync(1000);
    expect(reads).toBe(2);
    await vi.advanceTimersByTimeAsync(5000);
    expect(maxRunning).toBe(1);
    expect(reports).toEqual(['failed']);
    stop();
    const after = reads;
    await vi.advanceTimersByTimeAsync(5000);
    expect(reads).toBe(after);
  });
});
