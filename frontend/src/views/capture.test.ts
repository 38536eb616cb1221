import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  CaptureController,
  DRAFT_KEY,
  STATUS_IDLE,
  STATUS_LISTENING,
  readDraft,
  sendFailureText,
  type CaptureDeps,
} from './capture';
import { CommandError } from '../bridge/transport';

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
    ['a fresh draft', { text: '你好', at: T0 - 15000 }, { text: '你好', failed: false }],
    ['a fresh draft whose send failed', { text: '你好', at: T0 - 1000, failed: true }, { text: '你好', failed: true }],
    ['a draft 16 s old', { text: '你好', at: T0 - 16000 }, null],
    ['no time', { text: '你好' }, null],
    ['no text', { text: '', at: T0 }, null],
    ['not JSON', '{', null],
  ])('%s', (_name, stored, expected) => {
    localStorage.setItem(DRAFT_KEY, typeof stored === 'string' ? stored : JSON.stringify(stored));
    expect(readDraft(localStorage, T0)).toEqual(expected);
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

  it.each([
    ['the chat command\'s unreachable text', new CommandError('无法连接岚宝，请先启动岚宝: 岚宝未运行'), '无法连接岚宝，请先启动岚宝'],
    ['another process on the port', new CommandError('无法连接岚宝，请先启动岚宝: 端口 8931 由其他进程（7）监听，不是岚宝'), '无法连接岚宝，请先启动岚宝'],
    ['the HTTP client\'s error', new CommandError('HTTP 客户端创建失败: out of memory'), 'HTTP 客户端创建失败'],
    ['a message without detail', new CommandError('请先在添加功能中添加岚宝 AI'), '请先在添加功能中添加岚宝 AI'],
    ['a bridge status', new CommandError('岚宝返回错误 (HTTP 500 Internal Server Error)'), '岚宝返回错误 (HTTP 500 Internal Server Error)'],
    ['no Chinese text', new Error('socket hang up: ECONNRESET'), '操作未完成'],
  ])('a failed send shows one message: %s', (_name, error, shown) => {
    expect(sendFailureText(error)).toBe(shown);
  });

  describe('a failed text is sent again only by the user', () => {
    // The assistant is off when the text is sent, and comes up two minutes later.
    async function failedSend() {
      const world = { up: false };
      const made = start({
        send: async () => {
          if (!world.up) throw new CommandError('无法连接岚宝，请先启动岚宝: 岚宝未运行');
          return 'ok';
        },
      });
      await made.capture.start();
      made.capture.input('打开音乐');
      const typedAt = Date.now();
      made.capture.enter();
      await vi.advanceTimersByTimeAsync(0);
      expect(made.world.sent).toEqual(['打开音乐']);
      expect(made.capture.state).toMatchObject({ text: '打开音乐', status: '发送失败：无法连接岚宝，请先启动岚宝' });
      await vi.advanceTimersByTimeAsync(120_000);
      world.up = true;
      await vi.advanceTimersByTimeAsync(10_000);
      return { ...made, typedAt };
    }

    it('two minutes of polls and an assistant that answers again send nothing', async () => {
      const { world, capture, typedAt } = await failedSend();
      expect(world.sent).toEqual(['打开音乐']);
      expect(world.reports.filter((r) => r.includes('idle_timeout'))).toEqual([]);
      expect(capture.state).toMatchObject({ text: '打开音乐', status: '发送失败：无法连接岚宝，请先启动岚宝' });
      // The draft keeps the time the text was typed: a reload no longer finds it.
      expect(JSON.parse(localStorage.getItem(DRAFT_KEY) ?? 'null')).toEqual({ text: '打开音乐', at: typedAt, failed: true });
      expect(readDraft(localStorage, Date.now())).toBeNull();
    });

    it('a reload within 15 s shows it in the box and sends nothing until Enter', async () => {
      const first = start({
        send: async () => {
          throw new CommandError('无法连接岚宝，请先启动岚宝: 岚宝未运行');
        },
      });
      await first.capture.start();
      first.capture.input('打开音乐');
      first.capture.enter();
      await vi.advanceTimersByTimeAsync(0);
      expect(first.world.sent).toEqual(['打开音乐']);
      first.capture.stop();

      // The page reloads 5 s later, with the assistant up again.
      await vi.advanceTimersByTimeAsync(5000);
      const { world, capture } = start();
      await capture.start();
      expect(capture.state.text).toBe('打开音乐');
      await vi.advanceTimersByTimeAsync(30_000);
      expect(world.sent).toEqual([]);
      expect(world.reports.filter((r) => r.startsWith('capture_finalize'))).toEqual([]);
      expect(capture.state).toMatchObject({ text: '打开音乐', status: STATUS_IDLE });

      capture.enter();
      await vi.advanceTimersByTimeAsync(0);
      expect(world.sent).toEqual(['打开音乐']);
      expect(localStorage.getItem(DRAFT_KEY)).toBeNull();
    });

    it.each([
      ['Enter (or the button)', (c: CaptureController) => c.enter(), 0, '打开音乐'],
      ['new typing, once its pause is over', (c: CaptureController) => c.input('打开音乐吧'), 4200, '打开音乐吧'],
    ])('%s sends it once', async (_name, act, wait, text) => {
      const { world, capture } = await failedSend();
      act(capture);
      await vi.advanceTimersByTimeAsync(wait);
      expect(world.sent).toEqual(['打开音乐', text]);
      await vi.advanceTimersByTimeAsync(30_000);
      expect(world.sent).toHaveLength(2);
      expect(capture.state).toMatchObject({ text: '', status: STATUS_IDLE });
      expect(localStorage.getItem(DRAFT_KEY)).toBeNull();
    });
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
