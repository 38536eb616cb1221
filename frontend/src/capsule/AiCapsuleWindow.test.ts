import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia } from 'pinia';
import { fakeShell } from '../bridge/ipc.test_support';
import { idleConnection, type CapsuleStatus } from '../bridge/types';

vi.mock('../bridge/ipc', async (original) =>
  (await import('../bridge/ipc.test_support')).withFakeShell(await original<typeof import('../bridge/ipc')>()),
);
const { calls } = fakeShell;
const { default: AiCapsuleWindow } = await import('./AiCapsuleWindow.vue');

const SETTINGS = {
  enabled: true,
  content: { transcription: true, ai_reply: true, software_status: true, key_scene: true },
  appearance: { size: 'small', response_effect: 'pulse' },
  position: null,
};

// The capsule's back end: the status the next read returns and the collapse it answers.
function capsuleBackEnd(world: { status: CapsuleStatus; edge: string }) {
  return (command: string, args?: Record<string, unknown>) => {
    switch (command) {
      case 'get_ai_capsule_settings':
        return SETTINGS;
      case 'set_ai_capsule_settings':
        return { ...SETTINGS, ...(args?.settings as object) };
      case 'get_ai_capsule_status':
        return world.status;
      case 'get_connection_snapshot':
        return { ...idleConnection(), phase: 'ready', batteryLevel: 64, remoteName: '客厅遥控器' };
      case 'set_ai_capsule_collapsed':
        return { collapsed: args?.collapsed === true, edge: args?.collapsed ? world.edge : null };
      case 'send_radezer_bridge_request':
        return { status: 200, body: { ok: true, alerts: [] }, isJson: true };
      default:
        throw new Error(`Command ${command} not found`);
    }
  };
}

const collapses = () => calls.filter((c) => c.command === 'set_ai_capsule_collapsed').map((c) => c.args);

let wrapper: VueWrapper | null = null;

beforeEach(() => {
  vi.useFakeTimers({ now: 1_700_000_000_000 });
  calls.length = 0;
  fakeShell.listeners.clear();
  window.__QUELTO__ = { config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null } };
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  delete window.__QUELTO__;
  vi.useRealTimers();
});

async function open(world: { status: CapsuleStatus; edge: string }) {
  fakeShell.answer = capsuleBackEnd(world);
  wrapper = mount(AiCapsuleWindow, { global: { plugins: [createPinia()] } });
  await vi.advanceTimersByTimeAsync(0);
  await flushPromises();
  return wrapper;
}

const connected = (status: Record<string, unknown>, extra: Partial<CapsuleStatus> = {}): CapsuleStatus => ({
  bridge_connected: true,
  status: { listen_mode: 'typing', connected: true, ...status },
  ai_installed: true,
  ai_enabled: true,
  scene: { label: 'VSCode', return_key_unavailable: true },
  automation: { active: false },
  ...extra,
});

describe('capsule window', () => {
  it('shows the status it reads, with outside texts as text', async () => {
    const w = await open({ status: connected({ caption: { kind: 'ai_reply', text: '<img src=x onerror=alert(1)>好的' } }), edge: 'right' });
    expect(w.find('[data-testid="capsule-scene"]').text()).toBe('按键：VSCode');
    expect(w.find('[data-testid="capsule-mode"]').text()).toBe('语音打字 · 按住语音键打字');
    const caption = w.find('[data-testid="capsule-caption"]');
    expect(caption.text()).toBe('AI回复<img src=x onerror=alert(1)>好的');
    expect(caption.find('img').exists()).toBe(false);
    expect(caption.classes()).toContain('effect-pulse');
    expect(w.text()).toContain('返回键暂不可用');
    expect(w.find('.remote-battery').attributes('title')).toBe('语音输入：按住语音键打字；客厅遥控器：电量 64%（Windows 缓存，随设备上报更新）');
  });

  it('collapses 700 ms after the pointer leaves, docked vertically, and expands when it comes back', async () => {
    const w = await open({ status: connected({}), edge: 'right' });
    // The collapse armed at start.
    await vi.advanceTimersByTimeAsync(700);
    await flushPromises();
    expect(collapses()).toEqual([{ collapsed: true, dockOnly: true }]);
    const pill = w.find('[data-testid="capsule-expand"]');
    expect(pill.attributes('title')).toBe('VSCode；按键 · VSCode');
    expect(pill.text()).toContain('本应用');
    expect(w.find('.capsule').classes()).toEqual(expect.arrayContaining(['collapsed', 'vertical']));

    await w.find('.capsule').trigger('pointerenter');
    await flushPromises();
    expect(collapses().at(-1)).toEqual({ collapsed: false, dockOnly: false });
    expect(w.find('[data-testid="capsule-mode"]').exists()).toBe(true);

    await w.find('.capsule').trigger('pointerleave');
    await vi.advanceTimersByTimeAsync(699);
    await w.find('.capsule').trigger('pointerenter'); // back in time: nothing happens
    await vi.advanceTimersByTimeAsync(1000);
    expect(collapses()).toHaveLength(2);
  });

  it('never collapses while an automation runs or an alarm is shown', async () => {
    const world = { status: connected({}, { automation: { active: true, label: '整理桌面', elapsed_seconds: 7.6 } }), edge: 'right' };
    const w = await open(world);
    expect(w.find('[data-testid="capsule-automation"]').text()).toBe('岚宝 · 整理桌面7秒');
    await w.find('.capsule').trigger('pointerleave');
    await vi.advanceTimersByTimeAsync(2000);
    expect(collapses()).toEqual([]);

    world.status = connected({ alarm_notice: { id: 'a1', text: '九点开会' } });
    await vi.advanceTimersByTimeAsync(1000);
    await flushPromises();
    expect(w.find('[data-testid="capsule-caption"]').text()).toBe('提示九点开会');
    await w.find('.capsule').trigger('pointerleave');
    await vi.advanceTimersByTimeAsync(2000);
    expect(collapses()).toEqual([]);
  });

  it('acknowledges the alarm and shows the result while it is still shown', async () => {
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    const w = await open({ status: connected({ alarm_notice: { id: 'a1', text: '九点开会' } }), edge: 'right' });
    const button = w.find('button.alarm');
    expect(button.attributes('title')).toBe('九点开会');
    await button.trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="capsule-alarm-feedback"]').text()).toBe('已确认，等待状态更新');
    expect(w.find('button.alarm').attributes('disabled')).toBeDefined();
    await w.find('button.alarm').trigger('click');
    // One acknowledgement, sent by the back end.
    expect(calls.filter((c) => c.command === 'send_radezer_bridge_request').map((c) => c.args)).toEqual([
      { path: '/clock-alarms', method: 'POST', body: { action: 'acknowledge', alert_id: 'a1' }, timeoutMs: 5000 },
    ]);
    expect(fetchSpy).not.toHaveBeenCalled();
    fetchSpy.mockRestore();
  });

  it('an alarm without an id cannot be acknowledged and says where to look', async () => {
    const w = await open({ status: connected({ alarm_notice: { text: '九点开会' } }), edge: 'right' });
    expect(w.find('button.alarm').attributes('disabled')).toBeDefined();
    expect(w.text()).toContain('提醒标识缺失，请在主界面“自动化 → 定时与提醒”确认。');
  });

  it('switches itself off, and opens the settings in the main window', async () => {
    const w = await open({ status: connected({}), edge: 'right' });
    await w.find('button[aria-label="关闭AI胶囊"]').trigger('click');
    await flushPromises();
    expect(calls.find((c) => c.command === 'set_ai_capsule_settings')?.args).toEqual({ settings: { enabled: false } });
    await w.find('button[aria-label="显示与字幕设置"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="capsule-error"]').text()).toBe('暂时无法打开设置');
  });
});
