import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  bindingOf,
  canCopyRequest,
  copyableTicket,
  effectiveBindingState,
  statusLabels,
  statusReplyProblem,
  type OfficialBinding,
  type StatusView,
} from './radezer_status';
import { StatusPoll, type BindingSnapshot } from './status_poll';
import { CONFIG_GROUPS, groupUpdates, keyboardPreset, VOICE_PROVIDER_PATH, configValues } from './radezer_config';

const NOW = 1_800_000_000_000;
const pending = (expiresInS: number): OfficialBinding => ({
  provider: 'official',
  state: 'pending_manual_binding',
  request_id: 'REQ-1',
  expires_at: NOW / 1000 + expiresInS,
});

describe('binding state', () => {
  it('turns a pending request expired once its time passes, without a new read', () => {
    const b = pending(60);
    expect(effectiveBindingState(b, NOW)).toBe('pending_manual_binding');
    expect(effectiveBindingState(b, NOW + 59_999)).toBe('pending_manual_binding');
    expect(effectiveBindingState(b, NOW + 60_000)).toBe('expired');
    const view: StatusView = { readState: 'ready', phase: 'ready', status: { running: true }, binding: b };
    expect(statusLabels(true, view, NOW).state).toBe('待人工绑定');
    const later = statusLabels(true, view, NOW + 61_000);
    expect(later.state).toBe('申请已过期');
    expect(later.hint).toContain('本地申请凭据已过期');
    expect(canCopyRequest('abcd', b, NOW)).toBe(true);
    expect(canCopyRequest('abcd', b, NOW + 61_000)).toBe(false);
  });

  it.each([
    ['no account hint: sign in first', null, { official_binding: { provider: 'official', state: 'connected' } }, 'sign_in_required'],
    ['official and known', 'h', { official_binding: { provider: 'official', state: 'connected' } }, 'connected'],
    ['another provider', 'h', { official_binding: { provider: 'custom', state: 'connected' } }, null],
    ['unknown state', 'h', { official_binding: { provider: 'official', state: 'weird' } }, null],
    ['none in the reply', 'h', {}, null],
  ])('%s', (_name, hint, reply, want) => {
    expect(bindingOf(reply as never, hint)?.state ?? null).toBe(want);
  });
});

describe('ticket copy', () => {
  it.each([
    ['the same request with a real ticket', { request_id: 'REQ-1', ticket: 'enc:AbC123', expires_at: NOW / 1000 + 30 }, 'enc:AbC123'],
    ['a six-digit code is never copied', { request_id: 'REQ-1', ticket: '123456', expires_at: NOW / 1000 + 30 }, null],
    ['a ticket equal to the request id', { request_id: 'REQ-1', ticket: 'REQ-1', expires_at: NOW / 1000 + 30 }, null],
    ['a blank ticket', { request_id: 'REQ-1', ticket: '  ', expires_at: NOW / 1000 + 30 }, null],
    ['another request', { request_id: 'REQ-2', ticket: 'enc:x', expires_at: NOW / 1000 + 30 }, null],
    ['expired', { request_id: 'REQ-1', ticket: 'enc:x', expires_at: NOW / 1000 }, null],
    ['no expiry', { request_id: 'REQ-1', ticket: 'enc:x' }, null],
  ])('%s', (_name, request, want) => {
    expect(copyableTicket('REQ-1', request, NOW)).toBe(want);
  });

  it('needs an account hint and a pending request', () => {
    expect(canCopyRequest(null, pending(60), NOW)).toBe(false);
    expect(canCopyRequest('h', { provider: 'official', state: 'connected', request_id: 'R' }, NOW)).toBe(false);
  });
});

describe('status labels', () => {
  const v = (over: Partial<StatusView>): StatusView => ({ readState: 'ready', phase: 'ready', status: null, binding: null, ...over });
  it.each([
    ['switch off', false, v({}), { state: '已关闭', main: '岚宝已关闭', badge: '未开启' }],
    ['checking', true, v({ readState: 'checking', phase: null }), { state: '正在读取状态', main: '正在读取岚宝状态' }],
    ['unknown', true, v({ readState: 'phase', phase: 'unknown' }), { state: '状态暂不可用', main: '岚宝状态暂不可用' }],
    ['starting', true, v({ readState: 'phase', phase: 'starting' }), { state: '启动中', main: '岚宝正在启动' }],
    ['stopped', true, v({ readState: 'phase', phase: 'stopped' }), { state: '未运行', main: '岚宝未运行' }],
    ['ready, not running', true, v({ status: { running: false } }), { state: '未运行', main: '岚宝未运行' }],
    ['ready, idle', true, v({ status: { running: true, state: 'idle' } }), { state: '待命', main: '岚宝运行中', hint: '正在等待连接语音服务' }],
    [
      'voice account expired',
      true,
      v({ status: { running: true, state: 'idle', desktop_voice_account: 'expired' } }),
      { hint: '岚咏账号登录已失效，请重新登录' },
    ],
    ['read failed', true, v({ readState: 'failed', phase: null }), { state: '状态暂不可用', hint: '暂时无法读取岚宝状态，正在重试；这不表示岚宝已停止。' }],
    [
      'binding wins',
      true,
      v({ status: { running: true, connected: true }, binding: { provider: 'official', state: 'connected' } }),
      { state: '已连接', tone: 'success', hint: '已确认RadeZer 官方连接，按住语音键说话。' },
    ],
    ['speaking', true, v({ status: { running: true, text: '说话中...' } }), { tone: 'active' }],
  ])('%s', (_name, on, view, want) => {
    expect(statusLabels(on, view, NOW)).toMatchObject(want);
  });

  it.each([
    ['stopped needs nothing else', { phase: 'stopped' }, null, null],
    ['unknown without a binding fails', { phase: 'unknown' }, null, 'status_unknown'],
    ['unknown with a binding is shown', { phase: 'unknown' }, pending(10), null],
    ['ready needs a boolean running', { phase: 'ready', status: { running: 'yes' } }, null, 'invalid_status'],
    ['ready with running', { phase: 'ready', status: { running: true } }, null, null],
  ])('reply check: %s', (_name, reply, binding, want) => {
    expect(statusReplyProblem(reply, binding)).toBe(want);
  });
});

describe('status poll', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  function setup(readStatus: () => Promise<unknown>) {
    let binding: BindingSnapshot = { hint: 'h1', generation: 1 };
    const reports: string[] = [];
    const reads = vi.fn(readStatus);
    const poll = new StatusPoll({
      updateBinding: async () => binding,
      currentBinding: () => binding,
      readStatus: reads as never,
      report: (n) => reports.push(n),
    });
    return { poll, reads, reports, setBinding: (b: BindingSnapshot) => (binding = b) };
  }

  it('keeps one read in flight and counts a read slower than 2 s as failed', async () => {
    const { poll, reads, reports } = setup(() => new Promise(() => {}));
    poll.setSwitch(true);
    await vi.advanceTimersByTimeAsync(1000);
    poll.pollNow();
    await vi.advanceTimersByTimeAsync(0);
    expect(reads).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(1000);
    expect(poll.view.readState).toBe('failed');
    expect(reports).toEqual(['timeout']);
    await vi.advanceTimersByTimeAsync(3000);
    expect(reads).toHaveBeenCalledTimes(2);
    poll.stop();
  });

  it('drops a reply that arrives after the account hint changed', async () => {
    let resolve!: (v: unknown) => void;
    const { poll, setBinding } = setup(() => new Promise((r) => (resolve = r)));
    poll.setSwitch(true);
    await vi.advanceTimersByTimeAsync(0);
    setBinding({ hint: 'h2', generation: 2 });
    resolve({ phase: 'ready', status: { running: true }, official_binding: { provider: 'official', state: 'connected' } });
    await vi.advanceTimersByTimeAsync(0);
    expect(poll.view.readState).toBe('checking');
    poll.stop();
  });

  it('switching off clears the status and does not read', async () => {
    const { poll, reads } = setup(async () => ({ phase: 'ready', status: { running: true } }));
    poll.setSwitch(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(poll.view.readState).toBe('ready');
    poll.setSwitch(false);
    await vi.advanceTimersByTimeAsync(10_000);
    expect(poll.view).toMatchObject({ readState: 'off', status: null, binding: null });
    expect(reads).toHaveBeenCalledTimes(1);
    poll.stop();
  });
});

describe('configuration', () => {
  const group = (id: string) => CONFIG_GROUPS.find((g) => g.id === id)!;
  it('saves the non-boolean, editable fields and keeps the official provider with the network group', () => {
    const values = { ...keyboardPreset(), 'SHORTCUTS.ENABLED': true, [VOICE_PROVIDER_PATH]: 'official', 'SYSTEM_OPTIONS.NETWORK.WEBSOCKET_URL': 'wss://x/' };
    const shortcuts = groupUpdates(group('shortcuts'), values);
    expect(shortcuts).not.toHaveProperty('SHORTCUTS.ENABLED');
    expect(shortcuts['SHORTCUTS.MANUAL_PRESS.modifier']).toBe('ctrl+alt+shift');
    expect(shortcuts['SHORTCUTS.LISTEN_MODE_TOGGLE.key']).toBe('l');
    const network = groupUpdates(group('network'), values);
    expect(network[VOICE_PROVIDER_PATH]).toBe('official');
    expect(network['SYSTEM_OPTIONS.NETWORK.OTA_VERSION_URL']).toBe('');
    expect(groupUpdates(group('audio'), { 'AUDIO_DEVICES.input_device_name': 'Mic' })).toEqual({});
    expect(groupUpdates(group('wake'), { 'WAKE_WORD_OPTIONS.KEYWORDS_THRESHOLD': '0.5' })['WAKE_WORD_OPTIONS.KEYWORDS_THRESHOLD']).toBe(0.5);
  });

  it('a failed read carries the reply error', () => {
    expect(() => configValues({ ok: false, error: '岚宝未运行' })).toThrow('岚宝未运行');
    expect(configValues({ ok: true, values: { a: 1 } })).toEqual({ a: 1 });
  });
});
