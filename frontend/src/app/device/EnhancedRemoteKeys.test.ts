import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { fakeShell } from '../../bridge/ipc.test_support';
import { CommandError } from '../../bridge/ipc';
import type { KeyHelperStatus } from '../../bridge/types';

vi.mock('../../bridge/ipc', async (original) =>
  (await import('../../bridge/ipc.test_support')).withFakeShell(await original<typeof import('../../bridge/ipc')>()),
);
vi.mock('../../bridge/shell', async (original) => ({ ...(await original<typeof import('../../bridge/shell')>()), inShell: () => true }));
const { default: EnhancedRemoteKeys } = await import('./EnhancedRemoteKeys.vue');

const BUSY = '增强请求正在处理，请先在 Windows 授权窗口完成或取消，再停用增强';
const READY: KeyHelperStatus = { running: true, phase: 'ready', detail: '返回、音量加减已接入', reports: 3 };
const STOPPED: KeyHelperStatus = { running: false, phase: 'stopped', detail: '增强按键已关闭', reports: 0 };
const AUTHORIZING: KeyHelperStatus = { running: false, phase: 'authorizing', detail: '正在请求 Windows 管理员授权，请在系统弹窗中允许或取消', reports: 0 };

// The back end as the panel sees it: one helper status, and one request at a time (a second
// disable while an enable runs is refused, as the back end's request guard does).
function backEnd(initial: KeyHelperStatus) {
  const world = { status: initial, finishEnable: null as null | ((s: KeyHelperStatus | Error) => void) };
  fakeShell.answer = (command, args) => {
    if (command === 'get_enhanced_keys_status') return world.status;
    if (command === 'set_enhanced_keys_enabled') {
      if (args?.enabled === true) {
        world.status = AUTHORIZING;
        return new Promise((resolve, reject) => {
          world.finishEnable = (s) => {
            world.finishEnable = null;
            if (s instanceof Error) {
              world.status = { ...STOPPED, phase: 'failed', detail: s.message };
              reject(s);
            } else {
              world.status = s;
              resolve(s);
            }
          };
        });
      }
      if (world.finishEnable) throw new CommandError(BUSY);
      world.status = STOPPED;
      return STOPPED;
    }
    throw new CommandError(`Command ${command} not found`);
  };
  return world;
}

async function mountPanel() {
  const w = mount(EnhancedRemoteKeys);
  await vi.advanceTimersByTimeAsync(0);
  await flushPromises();
  return w;
}

const statusReads = () => fakeShell.calls.filter((c) => c.command === 'get_enhanced_keys_status').length;
const switchOf = (w: Awaited<ReturnType<typeof mountPanel>>) => w.get<HTMLInputElement>('input[type=checkbox]');

describe('EnhancedRemoteKeys', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    fakeShell.calls.length = 0;
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  it('reads the status at once and every 1.5 s while shown, and stops when closed', async () => {
    backEnd(READY);
    const w = await mountPanel();
    expect(statusReads()).toBe(1);
    expect(w.text()).toContain('已授权');
    expect(switchOf(w).element.checked).toBe(true);
    await vi.advanceTimersByTimeAsync(1499);
    expect(statusReads()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(statusReads()).toBe(2);
    await vi.advanceTimersByTimeAsync(3000);
    expect(statusReads()).toBe(4);
    w.unmount();
    await vi.advanceTimersByTimeAsync(6000);
    expect(statusReads()).toBe(4);
  });

  it('skips a tick while the last read has not answered', async () => {
    let answer: ((s: KeyHelperStatus) => void) | null = null;
    fakeShell.answer = () => new Promise<KeyHelperStatus>((resolve) => (answer = resolve));
    const w = await mountPanel();
    await vi.advanceTimersByTimeAsync(4500);
    expect(statusReads()).toBe(1);
    answer!(STOPPED);
    await vi.advanceTimersByTimeAsync(1500);
    expect(statusReads()).toBe(2);
    w.unmount();
  });

  it('switches the helper on and off with both values', async () => {
    const world = backEnd(STOPPED);
    const w = await mountPanel();
    expect(switchOf(w).element.checked).toBe(false);
    expect(w.get('button').text()).toBe('重新授权');

    await switchOf(w).setValue(true);
    expect(fakeShell.calls.at(-1)).toEqual({ command: 'set_enhanced_keys_enabled', args: { enabled: true } });
    expect(w.get('button').text()).toBe('等待授权…');
    world.finishEnable!(READY);
    await flushPromises();
    expect(switchOf(w).element.checked).toBe(true);
    expect(w.text()).toContain('已授权');

    await switchOf(w).setValue(false);
    await flushPromises();
    expect(fakeShell.calls.at(-1)).toEqual({ command: 'set_enhanced_keys_enabled', args: { enabled: false } });
    expect(switchOf(w).element.checked).toBe(false);
    expect(w.get('button').text()).toBe('重新授权');
    expect(w.find('[role=status]').exists()).toBe(false);
    w.unmount();
  });

  it('keeps the switch on and says why when it is switched off while a request runs', async () => {
    const world = backEnd(STOPPED);
    const w = await mountPanel();
    await w.get('button').trigger('click');
    expect(fakeShell.calls.at(-1)).toEqual({ command: 'set_enhanced_keys_enabled', args: { enabled: true } });
    await vi.advanceTimersByTimeAsync(1500);
    expect(switchOf(w).element.checked).toBe(true);

    await switchOf(w).setValue(false);
    await flushPromises();
    expect(fakeShell.calls.at(-1)).toEqual({ command: 'set_enhanced_keys_enabled', args: { enabled: false } });
    expect(w.get('[role=status]').text()).toBe(BUSY);
    expect(switchOf(w).element.checked).toBe(true);

    // The prompt was cancelled: the enabling request fails with its own text.
    world.finishEnable!(new CommandError('用户取消了管理员授权'));
    await flushPromises();
    expect(w.get('[role=status]').text()).toBe('用户取消了管理员授权');
    expect(w.get('button').attributes('title')).toBe('用户取消了管理员授权');
    await vi.advanceTimersByTimeAsync(1500);
    expect(switchOf(w).element.checked).toBe(false);
    w.unmount();
  });
});
