import { beforeEach, describe, expect, it } from 'vitest';
import { HEARTBEAT_KEY, checkAndWriteHeartbeat } from './heartbeat';

describe('liveness heartbeat', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['4999 ms old counts as fresh', '95001', true],
    ['5000 ms old does not', '95000', false],
    ['a stamp from the future counts', '100500', true],
    ['zero is no stamp', '0', false],
    ['garbage is no stamp', 'soon', false],
  ])('%s', (_name, previous, fresh) => {
    localStorage.setItem(HEARTBEAT_KEY, previous);
    expect(checkAndWriteHeartbeat(100000)).toBe(fresh);
    expect(localStorage.getItem(HEARTBEAT_KEY)).toBe('100000');
  });

  it('a first start is not a reload', () => {
    expect(checkAndWriteHeartbeat(100000)).toBe(false);
  });
});
