// The runtime snapshot loop: a read now, then every second, never two at once; the first
// outcome is reported.

type ReadResult = 'passed' | 'failed' | 'skipped';

export interface SnapshotReader {
  read(): Promise<ReadResult>;
}

export const RUNTIME_PERIOD_MS = 1000;

export function startRuntimeLoop(reader: SnapshotReader, reportFirst: (result: 'passed' | 'failed') => unknown): () => void {
  let reported = false;
  let stopped = false;
  const tick = async () => {
    const result = await reader.read();
    if (stopped || result === 'skipped' || reported) return;
    reported = true;
    reportFirst(result);
  };
  void tick();
  const timer = setInterval(() => void tick(), RUNTIME_PERIOD_MS);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}
