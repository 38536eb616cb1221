import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { fakeShell } from '../../bridge/ipc.test_support';
import { CommandError } from '../../bridge/ipc';

vi.mock('../../bridge/ipc', async (original) =>
  (await import('../../bridge/ipc.test_support')).withFakeShell(await original<typeof import('../../bridge/ipc')>()),
);
vi.mock('../../bridge/shell', async (original) => ({ ...(await original<typeof import('../../bridge/shell')>()), inShell: () => true }));
// A signed-in account whose hint never changes.
vi.mock('../../cloud/binding_context', () => ({
  currentAccountKey: () => 'key',
  bindingContext: { update: async () => 'a1b2c3d4e5f60718', hint: 'a1b2c3d4e5f60718', currentGeneration: 1 },
}));
const { default: RadezerPage } = await import('./RadezerPage.vue');
const { useModulesStore } = await import('../../stores/modules');

const NOW = new Date('2026-12-15T12:00:00Z').getTime();

function backEnd(status: () => unknown, extra: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  fakeShell.answer = (command, args) => {
    if (command === 'get_radezer_enabled') return true;
    if (command === 'get_radezer_status') return status();
    if (extra[command]) return extra[command](args);
    throw new CommandError(`Command ${command} not found`);
  };
}

async function mountPage(section = 'conversation') {
  const pinia = createPinia();
  setActivePinia(pinia);
  const modules = useModulesStore();
  modules.loaded = true;
  modules.modules = { ...modules.modules, radezer: true };
  const w = mount(RadezerPage, { props: { section }, global: { plugins: [pinia] } });
  await vi.advanceTimersByTimeAsync(0);
  await flushPromises();
  return w;
}

const text = (w: ReturnType<typeof mount>, id: string) => w.find(`[data-testid="${id}"]`).text();
const statusReads = () => fakeShell.calls.filter((c) => c.command === 'get_radezer_status').length;

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
  fakeShell.calls.length = 0;
});
afterEach(() => vi.useRealTimers());

describe('RadezerPage', () => {
  it('follows the assistant through its poll: ready, stopped, then unknown without a binding', async () => {
    const replies = [
      { phase: 'ready', status: { running: true, state: 'idle', connected: false } },
      { phase: 'stopped', status: null },
      { phase: 'unknown' },
    ];
    let i = 0;
    backEnd(() => replies[Math.min(i++, replies.length - 1)]);
    const w = await mountPage();
    expect(text(w, 'radezer-main')).toBe('岚宝运行中');
    expect(text(w, 'radezer-state')).toBe('待命');
    await vi.advanceTimersByTimeAsync(3000);
    expect(text(w, 'radezer-main')).toBe('岚宝未运行');
    expect(w.text()).toContain('启动岚宝');
    await vi.advanceTimersByTimeAsync(3000);
    expect(text(w, 'radezer-main')).toBe('岚宝状态暂不可用');
    expect(text(w, 'radezer-hint')).toBe('暂时无法读取岚宝状态，正在重试；这不表示岚宝已停止。');
    w.unmount();
  });

  it('turns a pending binding expired while the page stays open, without a new read', async () => {
    backEnd(() => ({
      phase: 'ready',
      status: { running: true, connected: true },
      official_binding: { provider: 'official', state: 'pending_manual_binding', request_id: 'REQ-7', expires_at: NOW / 1000 + 2 },
    }));
    const w = await mountPage();
    expect(text(w, 'radezer-state')).toBe('待人工绑定');
    expect(w.text()).toContain('申请编号：REQ-7');
    expect(w.findAll('button').some((b) => b.text() === '复制绑定申请码')).toBe(true);
    const reads = statusReads();
    await vi.advanceTimersByTimeAsync(2500);
    expect(statusReads()).toBe(reads);
    expect(text(w, 'radezer-state')).toBe('申请已过期');
    expect(w.findAll('button').some((b) => b.text() === '复制绑定申请码')).toBe(false);
    w.unmount();
  });

  it('saves the shortcut group with the keyboard preset and shows a refused save as the command said', async () => {
    let refuse = false;
    backEnd(() => ({ phase: 'ready', status: { running: true } }), {
      get_radezer_config: () => ({ ok: true, values: { 'SHORTCUTS.ENABLED': true } }),
      set_radezer_config: () => {
        if (refuse) throw new CommandError('当前流程仅支持RadeZer 官方线路');
        return { ok: true, restart_required: true };
      },
    });
    const w = await mountPage('shortcuts');
    const button = (label: string) => w.findAll('button').find((b) => b.text() === label)!;
    await button('应用电脑键盘预设').trigger('click');
    expect(text(w, 'config-note')).toBe('已填入电脑键盘预设，请核对开关、保存并正常重启岚宝。');
    await button('保存全局快捷键').trigger('click');
    await flushPromises();
    const saved = fakeShell.calls.filter((c) => c.command === 'set_radezer_config').at(-1)!.args!.updates as Record<string, unknown>;
    expect(saved).toMatchObject({ 'SHORTCUTS.MANUAL_PRESS.modifier': 'ctrl+alt+shift', 'SHORTCUTS.MANUAL_PRESS.key': 'space', 'SHORTCUTS.ABORT.key': 's' });
    expect(saved).not.toHaveProperty('SHORTCUTS.ENABLED');
    expect(text(w, 'config-note')).toBe('已保存，重启岚宝后生效');
    refuse = true;
    await button('保存全局快捷键').trigger('click');
    await flushPromises();
    expect(text(w, 'config-note')).toBe('当前流程仅支持RadeZer 官方线路');
    w.unmount();
  });
});
