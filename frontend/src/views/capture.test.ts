import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CaptureController,
  DRAFT_KEY,
  STATUS_IDLE,
  STATUS_LISTENING,
  readDraft,
  type CaptureDeps,
} from './capture';

const T0 = 1_700_000_000_000;

// The capture window's world: the voice state the poll reads, what was sent and hidden, and
// the reports made.
function captureWorld(options: { send?: (text: string) => Promise<unknown> } = {}) {
  const world = {
    voice: 'idle',
    sent: [] as string[],
    hides: 0,
    reports: [] as string[],
    focused: 0,
  };
  const deps: CaptureDeps = {
    voiceState: async () => world.voice,
    send: async (text) => {
      world.sent.push(text);
      if (options.send) return options.send(text);
      return 'ok';
    },
    hide: async () => {
      world.hides++;
      return null;
    },
    report: (event, phase, result, reason) => world.reports.push(`${event}/${phase}/${result}/${reason}`),
    focusBox: () => world.focused++,
    storage: localStorage,
    now: () => Date.now(),
  };
  return { world, capture: new CaptureController(deps) };
}

let active: CaptureController | null = null;

beforeEach(() => {
  vi.useFakeTimers({ now: T0 });
  localStorage.clear();
  vi.spyOn(console, 'warn').mockImplementation(() => undefined);
});
afterEach(() => {
  active?.stop();
  active = null;
  vi.useRealTimers();
});

function start(options?: { send?: (text: string) => Promise<unknown> }) {
  const made = captureWorld(options);
  active = made.capture;
  return made;
}

describe('capture drafts', () => {
  it.each([
    ['a fresh draft', { text: '你好', at: T0 - 15000 }, '你好'],
    ['a draft 16 s old', { text: '你好', at: T0 - 16000 }, null],
    ['no time', { text: '你好' }, null],
    ['no text', { text: '', at: T0 }, null],
    ['not JSON', '{', null],
  ])('%s', (_name, stored, expected) => {
    localStorage.setItem(DRAFT_KEY, typeof stored === 'string' ? stored : JSON.stringify(stored));
    expect(readDraft(localStorage, T0)).toBe(expected);
  });

  it('a draft left by an interrupted dictation is sent 600 ms after the window opens', async () => {
    localStorage.setItem(DRAFT_KEY, JSON.stringify({ text: '打开微信', at: T0 - 2000 }));
    const { world, capture } = start();
    await capture.start();
    expect(capture.state.text).toBe('打开微信');
    await vi.advanceTimersByTimeAsync(599);
    expect(world.sent).toEqual([]);
    // The settle waits for 900 ms of quiet before sending.
    await vi.advanceTimersByTimeAsync(1 + 900);
    expect(world.sent).toEqual(['打开微信']);
    expect(localStorage.getItem(DRAFT_KEY)).toBeNull();
    expect(world.hides).toBe(1);
  });

  it('a draft 16 s old is ignored', async () => {
    localStorage.setItem(DRAFT_KEY, JSON.stringify({ text: '旧的', at: T0 - 16000 }));
    const { world, capture } = start();
    await capture.start();
    expect(capture.state.text).toBe('');
    await vi.advanceTimersByTimeAsync(3000);
    expect(world.sent).toEqual([]);
  });
});

describe('capture dictation', () => {
  it('sends after the input method stopped typing for 900 ms, and a second dictation in the same page too', async () => {
    const { world, capture } = start();
    await capture.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(capture.state.status).toBe(STATUS_IDLE);

    for (const [round, words] of [
      [1, ['今天', '今天天气', '今天天气怎么样']],
      [2, ['明天', '明天呢']],
    ] as const) {
      world.voice = 'streaming';
      await vi.advanceTimersByTimeAsync(300);
      expect(capture.state.status).toBe(STATUS_LISTENING);
      capture.input(words[0]);
      world.voice = 'idle';
      await vi.advanceTimersByTimeAsync(300);
      expect(capture.state.status).toBe('正在发送给岚宝…');
      // The input method keeps typing after the key is up: each change restarts the quiet time.
      for (const w of words.slice(1)) {
        await vi.advanceTimersByTimeAsync(600);
        capture.input(w);
      }
      await vi.advanceTimersByTimeAsync(750);
      expect(world.sent).toHaveLength(round - 1);
      await vi.advanceTimersByTimeAsync(300);
      expect(world.sent[round - 1]).toBe(words[words.length - 1]);
      expect(world.hides).toBe(round);
      expect(capture.state.text).toBe('');
    }
    expect(world.reports).toContain('capture_voice/completed/passed/state.streaming');
    expect(world.reports).toContain('capture_voice/completed/unknown/state.idle');
    expect(world.reports.filter((r) => r.startsWith('capture_finalize/completed/passed/sent'))).toHaveLength(2);
  });

  it('stops settling after 4 s even while the text keeps changing', async () => {
    const { world, capture } = start();
    capture.state.text = 'a';
    let doneAt = 0;
    const settled = capture.settle().then((t) => ((doneAt = Date.now()), t));
    for (let i = 0; i < 40; i++) {
      await vi.advanceTimersByTimeAsync(150);
      capture.state.text += 'b';
    }
    expect(await settled).toMatch(/^ab+$/);
    expect(doneAt - T0).toBeGreaterThanOrEqual(4000);
    expect(doneAt - T0).toBeLessThanOrEqual(4150);
    expect(world.sent).toEqual([]);
  });

  it('typing sends itself after 4 s without typing', async () => {
    const { world, capture } = start();
    await capture.start();
    capture.input(' 提醒我喝水 ');
    await vi.advanceTimersByTimeAsync(3900);
    expect(world.sent).toEqual([]);
    await vi.advanceTimersByTimeAsync(300);
    expect(world.sent).toEqual(['提醒我喝水']);
    expect(world.reports).toContain('capture_finalize/started/unknown/idle_timeout');
  });
});

describe('capture keys and failures', () => {
  it('Enter on an empty box hides the window without a status change; Enter with text sends at once', async () => {
    const { world, capture } = start();
    await capture.start();
    await vi.advanceTimersByTimeAsync(0);
    capture.enter();
    await vi.advanceTimersByTimeAsync(0);
    expect(world.hides).toBe(1);
    expect(capture.state.status).toBe(STATUS_IDLE);
    expect(world.sent).toEqual([]);
    expect(world.reports.some((r) => r.includes('empty_text'))).toBe(false);

    capture.input('你好');
    capture.enter();
    await vi.advanceTimersByTimeAsync(0);
    expect(world.sent).toEqual(['你好']);
    expect(world.reports).toContain('capture_key/completed/passed/enter_send');
  });

  it('a failed send keeps the text in the box, shows why and hides the window 4 s later', async () => {
    const { world, capture } = start({
      send: async () => {
        throw new Error('岚宝未运行');
      },
    });
    await capture.start();
    capture.input('打开音乐');
    capture.enter();
    await vi.advanceTimersByTimeAsync(0);
    expect(capture.state).toMatchObject({ text: '打开音乐', status: '发送失败：岚宝未运行', sending: false });
    expect(world.reports).toContain('capture_finalize/completed/failed/send_failed');
    // The poll does not wipe the failure line.
    await vi.advanceTimersByTimeAsync(3900);
    expect(capture.state.status).toBe('发送失败：岚宝未运行');
    expect(world.hides).toBe(0);
    await vi.advanceTimersByTimeAsync(100);
    expect(world.hides).toBe(1);
  });

  it('Escape empties the box, forgets the draft and hides', async () => {
    const { world, capture } = start();
    capture.input('算了');
    expect(localStorage.getItem(DRAFT_KEY)).not.toBeNull();
    capture.escape();
    await vi.advanceTimersByTimeAsync(0);
    expect(capture.state.text).toBe('');
    expect(localStorage.getItem(DRAFT_KEY)).toBeNull();
    expect(world.hides).toBe(1);
  });

  it('runs one finalisation at a time', async () => {
    let release!: () => void;
    const { world, capture } = start({ send: () => new Promise<void>((r) => (release = r)) });
    capture.input('一次');
    const first = capture.finalise(true);
    capture.state.text = '两次';
    await capture.finalise(true);
    release();
    await first;
    expect(world.sent).toEqual(['一次']);
  });
});
