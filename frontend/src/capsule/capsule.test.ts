import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { idleConnection, type CapsuleContent, type CapsuleStatus, type ConnectionSnapshot } from '../bridge/types';
import { CapsuleFeed, CollapseRequests, COLLAPSE_FAILED, STATUS_UNREADABLE } from './feed';
import { fakeShell } from '../bridge/ipc.test_support';
import { ACK_NOT_DONE, ACK_TIMEOUT_MS, ACK_UNCONFIRMED, acknowledgeAlarm } from './alarm';

vi.mock('../bridge/ipc', async (original) => (await import('../bridge/ipc.test_support')).withFakeShell(await original()));
import {
  activeAutomation,
  batteryLevel,
  batteryTitle,
  breakableParts,
  capsuleBackground,
  capsuleCaption,
  capsuleMode,
  capsuleSubtitle,
  capsuleTitle,
  ringArc,
  textColourOn,
  workLine,
} from './view_model';

const ALL_ON: CapsuleContent = { transcription: true, ai_reply: true, software_status: true, key_scene: true };
const ALL_OFF: CapsuleContent = { transcription: false, ai_reply: false, software_status: false, key_scene: false };

function status(bridge: Partial<NonNullable<CapsuleStatus['status']>> | null, extra: Partial<CapsuleStatus> = {}): CapsuleStatus {
  return { bridge_connected: bridge !== null, status: bridge, ai_installed: true, ai_enabled: true, scene: null, automation: null, ...extra };
}

const WORK = { settings: { enabled: true }, received: true, source_label: 'Codex', label: '运行中', color: '#fde047' };

describe('capsule view values', () => {
  it.each([
    ['no bridge, assistant not installed', status(null, { ai_installed: false }), 'typing'],
    ['no bridge, assistant switched off', status(null, { ai_enabled: false }), 'typing'],
    ['no bridge, assistant on', status(null), 'unknown'],
    ['listen mode typing', status({ listen_mode: 'typing', connected: true }), 'typing'],
    ['listen mode radezer, connected', status({ listen_mode: 'radezer', connected: true }), 'radezer'],
    ['listen mode radezer, not connected', status({ listen_mode: 'radezer', connected: false }), 'unknown'],
    ['no status read yet', null, 'typing'],
  ])('mode: %s', (_name, s, mode) => {
    expect(capsuleMode(s)).toBe(mode);
  });

  it.each([
    ['work shown: its source', status({ ai_work: WORK }, { scene: { label: '微信' } }), ALL_ON, 'Codex', '按键 · 微信'],
    ['work off in the content switches: the scene', status({ ai_work: WORK }, { scene: { label: '微信' } }), { ...ALL_ON, software_status: false }, '微信', '按键 · 微信'],
    ['work not received yet', status({ ai_work: { ...WORK, received: false } }, { scene: { label: '微信' } }), ALL_ON, '微信', '按键 · 微信'],
    ['the global scene is no title', status(null, { scene: { label: '全局' } }), ALL_ON, '岚宝', '按键 · 全局'],
    ['no scene', status(null), ALL_ON, '岚宝', '按键 · 未连接'],
    ['key scene off, typing', status({ listen_mode: 'typing' }, { scene: { label: '微信' } }), ALL_OFF, '岚宝', '语音打字'],
    ['key scene off, chatting', status({ listen_mode: 'radezer', connected: true }), ALL_OFF, '岚宝', '岚宝聊天'],
  ])('title and subtitle: %s', (_name, s, content, title, subtitle) => {
    expect(capsuleTitle(s, content)).toBe(title);
    expect(capsuleSubtitle(s, content, capsuleMode(s))).toBe(subtitle);
  });

  it('colours: the work colour only when shown and well formed, with readable text', () => {
    expect(capsuleBackground(status({ ai_work: WORK }), ALL_ON)).toBe('#fde047');
    expect(textColourOn('#fde047')).toBe('#111111');
    expect(capsuleBackground(status({ ai_work: { ...WORK, color: 'red' } }), ALL_ON)).toBe('#141416');
    expect(capsuleBackground(status({ ai_work: { ...WORK, color: '#12345' } }), ALL_ON)).toBe('#141416');
    expect(capsuleBackground(status({ ai_work: WORK }), ALL_OFF)).toBe('#141416');
    expect(textColourOn('#141416')).toBe('#ffffff');
    // 0.299*155 + 0.587*155 + 0.114*155 = 155: not above, so white.
    expect(textColourOn('#9b9b9b')).toBe('#ffffff');
    expect(textColourOn('#9c9c9c')).toBe('#111111');
  });

  it.each([
    ['work shown', status({ ai_work: WORK }), true, 'Codex · 运行中'],
    ['work without a source', status({ ai_work: { ...WORK, source_label: '' } }), true, 'AI · 运行中'],
    ['bridge, no work', status({}), true, 'AI 状态灯 · 待机'],
    ['assistant not installed', status(null, { ai_installed: false }), true, '岚宝 AI 可在“添加功能”中安装'],
    ['installed, no bridge', status(null), true, 'AI 工作台 · 等待连接'],
  ])('work line: %s', (_name, s, _on, line) => {
    expect(workLine(s, ALL_ON)).toBe(line);
  });

  const NOW = 1_700_000_000_000;
  it.each([
    ['no bridge: nothing', status(null), ALL_ON, null],
    ['the alarm comes first', status({ alarm_notice: { id: 'a1', text: '开会' }, notice: { text: 'n', until: NOW / 1000 + 5 }, caption: { kind: 'ai_reply', text: 'r' } }), ALL_ON, { kind: 'notification', text: '开会' }],
    ['a notice still in date', status({ notice: { text: '已保存', until: NOW / 1000 + 1 }, caption: { kind: 'ai_reply', text: 'r' } }), ALL_ON, { kind: 'notification', text: '已保存' }],
    ['a notice out of date gives the caption', status({ notice: { text: '已保存', until: NOW / 1000 }, caption: { kind: 'ai_reply', text: '好的' } }), ALL_ON, { kind: 'ai_reply', text: '好的' }],
    ['no caption: the plain text', status({ text: '待命' }), ALL_ON, { kind: 'unknown', text: '待命' }],
    ['a transcription hidden by its switch', status({ caption: { kind: 'transcription', text: '你好' } }), { ...ALL_ON, transcription: false }, null],
    ['an AI reply hidden by its switch', status({ caption: { kind: 'ai_reply', text: '好的' } }), { ...ALL_ON, ai_reply: false }, null],
    ['an empty text is never shown', status({ caption: { kind: 'other', text: '  ' } }), ALL_ON, null],
  ])('caption: %s', (_name, s, content, caption) => {
    expect(capsuleCaption(s, content, NOW)).toEqual(caption);
  });

  it.each([
    [{ active: true, label: '整理', elapsed_seconds: 12.9 }, { label: '整理', elapsed: 12 }],
    [{ active: true, label: '整理', elapsed_seconds: -1 }, { label: '整理', elapsed: null }],
    [{ active: true, label: '整理', elapsed_seconds: Number.POSITIVE_INFINITY }, { label: '整理', elapsed: null }],
    [{ active: false, label: '整理', elapsed_seconds: 3 }, null],
    [null, null],
  ])('active automation of %o', (automation, expected) => {
    expect(activeAutomation(automation)).toEqual(expected);
  });

  const conn = (patch: Partial<ConnectionSnapshot>): ConnectionSnapshot => ({ ...idleConnection(), ...patch });
  it.each([
    ['no snapshot', null, null, '遥控器连接／电量未知'],
    ['not connected', conn({ phase: 'idle', remoteName: ' 客厅 ', batteryLevel: 80 }), null, '客厅未连接，电量未知'],
    ['no level', conn({ phase: 'ready', remoteModel: 'rc001' }), null, '小米蓝牙遥控器 2：Windows 暂未提供电量'],
    ['level 101', conn({ phase: 'ready', batteryLevel: 101 }), null, '遥控器：Windows 暂未提供电量'],
    ['fractional level', conn({ phase: 'streaming', batteryLevel: 50.5 }), null, '遥控器：Windows 暂未提供电量'],
    ['a level', conn({ phase: 'draining', remoteName: '客厅', batteryLevel: 20 }), 20, '客厅：电量 20%（Windows 缓存，随设备上报更新）'],
  ])('battery: %s', (_name, c, level, title) => {
    expect(batteryLevel(c)).toBe(level);
    expect(batteryTitle(c)).toBe(title);
  });

  it('draws no arc at 0, a full circle at 100 and a half circle at 50', () => {
    expect(ringArc(0)).toBe('');
    expect(ringArc(null)).toBe('');
    expect(ringArc(100)).toContain('A 7.5 7.5 0 1 1 9 16.5');
    expect(ringArc(50)).toBe('M 9 1.5 A 7.5 7.5 0 0 1 9.000 16.500');
  });

  it('breaks camel-cased names before their capitals only', () => {
    expect(breakableParts('VSCode')).toEqual(['VSCode']);
    expect(breakableParts('WeChatWork')).toEqual(['We', 'Chat', 'Work']);
    expect(breakableParts('微信')).toEqual(['微信']);
  });
});

// A promise the test settles by hand.
function deferred<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

describe('capsule status feed', () => {
  let listeners: Map<string, (payload: unknown) => void>;
  let reads: ReturnType<typeof deferred<CapsuleStatus>>[];
  let feed: CapsuleFeed;

  beforeEach(() => {
    vi.useFakeTimers();
    listeners = new Map();
    reads = [];
    feed = new CapsuleFeed({
      readStatus: () => {
        const d = deferred<CapsuleStatus>();
        reads.push(d);
        return d.promise;
      },
      readConnection: async () => ({ ...idleConnection(), phase: 'ready' }),
      listen: async (event, cb) => {
        listeners.set(event, cb as (p: unknown) => void);
        return () => listeners.delete(event);
      },
    });
  });
  afterEach(() => {
    feed.stop();
    vi.useRealTimers();
  });

  it('keeps a scene event that arrived during a read, and the read automation only without an event', async () => {
    feed.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(reads).toHaveLength(1);
    listeners.get('ai-capsule-scene-changed')!({ label: '微信', return_key_unavailable: false });
    expect(feed.state.status).toMatchObject({ bridge_connected: false, status: null, scene: { label: '微信' } });
    listeners.get('ai-capsule-automation-changed')!({ active: true, label: '整理', elapsed_seconds: 1 });
    reads[0].resolve(status({ text: 'x' }, { scene: { label: '全局' }, automation: { active: false } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(feed.state.status?.scene).toEqual({ label: '微信', return_key_unavailable: false });
    expect(feed.state.status?.bridge_connected).toBe(true);
    expect(feed.state.automation).toEqual({ active: true, label: '整理', elapsed_seconds: 1 });
    expect(feed.state.connection?.phase).toBe('ready');

    // The next read, a second after this one ended, brings its own scene and automation.
    await vi.advanceTimersByTimeAsync(999);
    expect(reads).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(reads).toHaveLength(2);
    reads[1].resolve(status({}, { scene: { label: '全局' }, automation: { active: false } }));
    await vi.advanceTimersByTimeAsync(0);
    expect(feed.state.status?.scene).toEqual({ label: '全局' });
    expect(feed.state.automation).toEqual({ active: false });
  });

  it('a failed read clears status and connection and says so; the next success clears the error', async () => {
    feed.start();
    await vi.advanceTimersByTimeAsync(0);
    reads[0].resolve(status({}));
    await vi.advanceTimersByTimeAsync(1000);
    reads[1].reject(new Error('bridge'));
    await vi.advanceTimersByTimeAsync(0);
    expect(feed.state).toMatchObject({ status: null, connection: null, error: STATUS_UNREADABLE });
    await vi.advanceTimersByTimeAsync(1000);
    reads[2].resolve(status(null));
    await vi.advanceTimersByTimeAsync(0);
    expect(feed.state.error).toBe('');
  });

  it('drops a read of an older generation and stops listening when stopped', async () => {
    feed.start();
    await vi.advanceTimersByTimeAsync(0);
    feed.stop();
    expect(listeners.size).toBe(0);
    feed.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(reads).toHaveLength(2);
    reads[0].resolve(status({ text: 'old' }));
    await vi.advanceTimersByTimeAsync(0);
    expect(feed.state.status).toBeNull();
    reads[1].resolve(status({ text: 'new' }));
    await vi.advanceTimersByTimeAsync(0);
    expect(feed.state.status?.status?.text).toBe('new');
    // Only the current generation goes on reading: one more read, which never ends here.
    await vi.advanceTimersByTimeAsync(5000);
    expect(reads).toHaveLength(3);
  });
});

describe('collapse requests', () => {
  it('three quick requests send two, the last one being the latest state', async () => {
    const sent: [boolean, boolean][] = [];
    const replies: ReturnType<typeof deferred<{ collapsed: boolean; edge: string | null }>>[] = [];
    const c = new CollapseRequests((collapsed, dockOnly) => {
      sent.push([collapsed, dockOnly]);
      const d = deferred<{ collapsed: boolean; edge: string | null }>();
      replies.push(d);
      return d.promise;
    });
    void c.request(true, true);
    void c.request(false, false);
    void c.request(true, false);
    expect(c.view.sending).toBe(true);
    replies[0].resolve({ collapsed: true, edge: 'right' });
    await vi.waitFor(() => expect(replies).toHaveLength(2));
    expect(c.view).toMatchObject({ collapsed: true, edge: 'right' });
    replies[1].resolve({ collapsed: true, edge: 'floating' });
    await vi.waitFor(() => expect(c.view.sending).toBe(false));
    expect(sent).toEqual([
      [true, true],
      [true, false],
    ]);
    expect(c.view).toMatchObject({ collapsed: true, edge: 'floating' });
    expect(c.vertical).toBe(false);
  });

  it('a refused request keeps the state and says so', async () => {
    const c = new CollapseRequests(async () => {
      throw new Error('仅可调整字幕浮窗');
    });
    await c.request(true, false);
    expect(c.view).toMatchObject({ collapsed: false, edge: null, error: COLLAPSE_FAILED, sending: false });
  });
});

describe('alarm acknowledgement', () => {
  // The back end's bridge command: `answer` gives its reply or throws its refusal.
  const relay = (answer: () => unknown) => {
    window.__QUELTO__ = { config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null } };
    fakeShell.answer = (command) => {
      if (command !== 'send_radezer_bridge_request') throw new Error('unexpected ' + command);
      return answer();
    };
  };
  const reply = (status: number, body: unknown) => () => relay(() => ({ status, body, isJson: body !== null }));
  const refused = (text: string) => () =>
    relay(() => {
      throw new Error(text);
    });
  afterEach(() => {
    delete window.__QUELTO__;
    vi.restoreAllMocks();
  });

  it.each<[string, () => void, string | null]>([
    ['the alarm is gone from the list', reply(200, { ok: true, alerts: [{ id: 'b2', text: '午休' }] }), null],
    ['the alarm is still listed', reply(200, { ok: true, alerts: [{ id: 'a1' }] }), ACK_UNCONFIRMED],
    ['no list', reply(200, { ok: true }), ACK_UNCONFIRMED],
    ['an entry without a text id', reply(200, { alerts: [{ id: 7 }] }), ACK_UNCONFIRMED],
    ['a refusal with its text', reply(409, { error: '提醒已过期' }), '提醒已过期'],
    ['a refusal without text', reply(500, null), ACK_NOT_DONE],
    ['an error field in a success', reply(200, { error: '闹钟服务未就绪', alerts: [] }), '闹钟服务未就绪'],
    ['no assistant', refused('无法连接岚宝，请确认岚宝已启动'), ACK_NOT_DONE],
    ['no answer in time', refused('岚宝响应超时，请稍后重试'), ACK_NOT_DONE],
  ])('%s', async (_name, setUp, failure) => {
    fakeShell.calls.length = 0;
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    setUp();
    const run = acknowledgeAlarm('a1');
    if (failure === null) await expect(run).resolves.toBeUndefined();
    else await expect(run).rejects.toThrow(failure);
    // Sent by the back end, never by the page.
    expect(fakeShell.calls).toEqual([
      {
        command: 'send_radezer_bridge_request',
        args: { path: '/clock-alarms', method: 'POST', body: { action: 'acknowledge', alert_id: 'a1' }, timeoutMs: ACK_TIMEOUT_MS },
        options: { replyWithinMs: ACK_TIMEOUT_MS + 5000 },
      },
    ]);
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it('in the browser preview nothing is sent and the acknowledgement is not done', async () => {
    fakeShell.calls.length = 0;
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    await expect(acknowledgeAlarm('a1')).rejects.toThrow(ACK_NOT_DONE);
    expect(fakeShell.calls).toEqual([]);
    expect(fetchSpy).not.toHaveBeenCalled();
  });
});
