import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { sampleRuntime } from '../../bridge/preview';
import type { RuntimeSnapshot } from '../../bridge/types';
import { fakeShell } from '../../bridge/ipc.test_support';

vi.mock('../../bridge/ipc', async (original) =>
  (await import('../../bridge/ipc.test_support')).withFakeShell(await original<typeof import('../../bridge/ipc')>()),
);
const { calls } = fakeShell;

const { default: ConnectionPage } = await import('./ConnectionPage.vue');
const { default: RemoteDictationSetup } = await import('./RemoteDictationSetup.vue');
const { default: G10VoiceTest } = await import('./G10VoiceTest.vue');

const notFound = (name: string) => {
  throw new Error(`Command ${name} not found`);
};

function runtime(patch: Partial<RuntimeSnapshot['platform']> = {}): RuntimeSnapshot {
  const r = sampleRuntime();
  r.platform = { ...r.platform, windowsApiAvailable: true, bleScanAvailable: true, ...patch };
  return r;
}

const connection = (phase: string, extra: Record<string, unknown> = {}) => ({ ...sampleRuntime().platform.connection, phase, ...extra });

// The back end as main serves it today, plus what a test adds.
function backEnd(extra: Record<string, (args?: Record<string, unknown>) => unknown> = {}) {
  return (command: string, args?: Record<string, unknown>) => {
    if (extra[command]) return extra[command](args);
    switch (command) {
      case 'get_connection_snapshot':
        return connection('idle');
      case 'multi_remote_snapshot':
        return { enabled: false, devices: [] };
      case 'get_audio_snapshot':
        return { ...sampleRuntime().platform.audio, phase: 'unconfigured' };
      case 'list_audio_endpoints':
        return [];
      case 'get_voice_hold_hotkey':
        return { keys: ['left_control', 'left_windows'] };
      default:
        return notFound(command);
    }
  };
}

let wrapper: VueWrapper | null = null;
async function open(props: { runtime: RuntimeSnapshot | null }) {
  wrapper = mount(ConnectionPage, { props: { deviceKind: 'xiaomi', ...props }, global: { plugins: [createPinia()] } });
  await flushPromises();
  return wrapper;
}
const button = (w: VueWrapper, text: string) => w.findAll('button').find((b) => b.text() === text)!;
const commandsCalled = () => calls.map((c) => c.command);

beforeEach(() => {
  setActivePinia(createPinia());
  calls.length = 0;
  // Only the page's polls run on the test's clock.
  vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  vi.useRealTimers();
});

describe('connection page', () => {
  it('reads link, audio, endpoints and chord at mount, then refreshes every second', async () => {
    fakeShell.answer = backEnd();
    const w = await open({ runtime: null });
    expect(commandsCalled()).toEqual(['get_connection_snapshot', 'multi_remote_snapshot', 'get_audio_snapshot', 'list_audio_endpoints', 'get_voice_hold_hotkey']);
    expect(w.find('[data-testid="cable-callout"]').text()).toContain('需要安装 VB-CABLE');
    expect(w.find('[data-testid="audio-status"]').text()).toBe('未检测到 VB-CABLE；安装完成后需要重启电脑，再重新检测');
    expect(w.find('[data-testid="remote-heading"]').text()).toBe('尚未连接');
    calls.length = 0;
    await vi.advanceTimersByTimeAsync(1000);
    expect(commandsCalled()).toEqual(expect.arrayContaining(['get_connection_snapshot', 'get_audio_snapshot']));
    expect(button(w, '微信输入法（默认）').attributes('disabled')).toBeDefined(); // already the chord
  });

  it('selects the one CABLE Input by itself when nothing is selected', async () => {
    fakeShell.answer = backEnd({
      list_audio_endpoints: () => [
        { id: 'e1', name: 'CABLE Input (VB-Audio Virtual Cable)', isVirtualCableCandidate: true },
        { id: 'e2', name: 'CABLE In 16ch', isVirtualCableCandidate: true },
      ],
      select_audio_endpoint: (a) => ({ ...sampleRuntime().platform.audio, phase: 'ready', selectedEndpointId: a!.endpointId }),
    });
    const w = await open({ runtime: null });
    expect(calls.find((c) => c.command === 'select_audio_endpoint')?.args).toEqual({ endpointId: 'e1' });
    expect(w.find('[data-testid="audio-status"]').text()).toBe('已自动选择 CABLE Input (VB-Audio Virtual Cable)');
    expect(w.find('[data-testid="audio-line"]').text()).toBe('语音会写入选中的设备');
  });

  it('cannot scan while the platform has no BLE scan', async () => {
    fakeShell.answer = backEnd();
    const w = await open({ runtime: runtime({ bleScanAvailable: false }) });
    expect(w.find('[data-testid="scan"]').attributes('disabled')).toBeDefined();
  });

  it('scans, keeps Xiaomi remotes and shows a failure as its message', async () => {
    let fail = false;
    fakeShell.answer = backEnd({
      scan_paired_remotes: () => {
        if (fail) throw new Error('扫描任务失败：cancelled');
        return [
          { id: 'r1', name: 'Xiaomi RC', model: 'rc001', isSupportedCandidate: true },
          { id: 'k', name: 'Keyboard', model: 'unknown', isSupportedCandidate: false },
        ];
      },
    });
    const w = await open({ runtime: runtime() });
    await w.find('[data-testid="scan"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="scan-status"]').text()).toBe('找到 1 个遥控器');
    expect(w.findAll('option').map((o) => o.text())).toEqual(['Xiaomi RC · 小米蓝牙遥控器 2']);
    fail = true;
    await w.find('[data-testid="scan"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="scan-status"]').text()).toBe('扫描任务失败：cancelled');
    expect(w.findAll('option')).toHaveLength(0);
  });

  it.each([
    ['single-remote mode releases the active remote first', false, ['disconnect_remote', 'connect_remote']],
    ['multi-remote mode keeps it', true, ['connect_remote']],
  ])('connect: %s', async (_n, multiOn, expected) => {
    fakeShell.answer = backEnd({
      get_connection_snapshot: () => connection('ready', { remoteName: 'Old' }),
      multi_remote_snapshot: () => ({ enabled: multiOn, devices: [] }),
      scan_paired_remotes: () => [{ id: 'r2', name: 'Xiaomi RC', model: 'rc001' }],
      disconnect_remote: () => connection('idle'),
      connect_remote: () => connection('awaiting_capabilities', { remoteName: 'Xiaomi RC', remoteModel: 'rc001', batteryLevel: 87 }),
    });
    const w = await open({ runtime: runtime() });
    await w.find('[data-testid="scan"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="connect"]').text()).toBe(multiOn ? '连接并保留其他遥控器' : '切换到此遥控器');
    calls.length = 0;
    await w.find('[data-testid="connect"]').trigger('click');
    await flushPromises();
    expect(commandsCalled().filter((c) => c.endsWith('_remote'))).toEqual(expected);
    expect(calls.find((c) => c.command === 'connect_remote')?.args).toEqual({ deviceId: 'r2' });
    expect(w.find('[data-testid="connect-status"]').text()).toBe('已连接，正在确认语音功能');
    expect(w.find('[data-testid="battery"]').text()).toBe('87%');
  });

  it('clears the confirming status once the snapshot has the remote\'s capabilities', async () => {
    let capabilities: unknown = null;
    fakeShell.answer = backEnd({
      get_connection_snapshot: () => connection(capabilities ? 'ready' : 'awaiting_capabilities', { remoteName: 'Xiaomi RC', capabilities }),
      scan_paired_remotes: () => [{ id: 'r1', name: 'Xiaomi RC', model: 'rc001' }],
      connect_remote: () => connection('awaiting_capabilities', { remoteName: 'Xiaomi RC', remoteModel: 'rc001' }),
    });
    const w = await open({ runtime: null });
    await w.setProps({ runtime: runtime({ connection: connection('idle') }) });
    await w.find('[data-testid="scan"]').trigger('click');
    await flushPromises();
    await w.find('[data-testid="connect"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="connect-status"]').text()).toBe('已连接，正在确认语音功能');
    capabilities = { version: 'v1.0', codecs: ['adpcm_8k16'] };
    await vi.advanceTimersByTimeAsync(1000);
    await flushPromises();
    expect(w.find('[data-testid="connect-status"]').exists()).toBe(false);
    expect(w.find('[data-testid="remote-status"]').text()).toBe('语音功能已确认，可以按住遥控器语音键说话');
  });

  it('lists the remote restored at start, selected, by scanning once by itself', async () => {
    fakeShell.answer = backEnd({
      get_connection_snapshot: () => connection('ready', { remoteName: 'Xiaomi RC', remoteModel: 'rc001' }),
      scan_paired_remotes: () => [
        { id: 'other', name: 'Living room', model: 'rc001' },
        { id: 'saved', name: 'Xiaomi RC', model: 'rc001' },
      ],
    });
    const w = await open({ runtime: runtime({ connection: connection('ready', { remoteName: 'Xiaomi RC', remoteModel: 'rc001' }) }) });
    expect(commandsCalled().filter((c) => c === 'scan_paired_remotes')).toHaveLength(1);
    expect((w.find('[data-testid="remote-select"]').element as HTMLSelectElement).value).toBe('saved');
    expect(w.find('[data-testid="connect"]').attributes('disabled')).toBeUndefined();
    // Once only: later snapshots scan no more.
    await vi.advanceTimersByTimeAsync(3000);
    await w.setProps({ runtime: runtime({ connection: connection('ready', { remoteName: 'Xiaomi RC', batteryLevel: 50 }) }) });
    await flushPromises();
    expect(commandsCalled().filter((c) => c === 'scan_paired_remotes')).toHaveLength(1);
  });

  it('a connect the back end does not serve shows its failure and re-reads the link', async () => {
    fakeShell.answer = backEnd({ scan_paired_remotes: () => [{ id: 'r1', name: 'Xiaomi RC', model: 'rc001' }] });
    const w = await open({ runtime: runtime() });
    await w.find('[data-testid="scan"]').trigger('click');
    await flushPromises();
    calls.length = 0;
    await w.find('[data-testid="connect"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="connect-status"]').text()).toBe('Command connect_remote not found');
    expect(commandsCalled()).toContain('get_connection_snapshot');
    expect(w.find('[data-testid="remote-heading"]').text()).toBe('尚未连接');
  });

  it('disconnects and says automatic reconnection stopped', async () => {
    fakeShell.answer = backEnd({
      get_connection_snapshot: () => connection('ready', { remoteName: 'Xiaomi RC' }),
      disconnect_remote: () => connection('idle'),
    });
    const w = await open({ runtime: null });
    await w.find('[data-testid="disconnect"]').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="connect-status"]').text()).toBe('遥控器连接已释放，本次运行已停止自动重连');
  });

  it('turns the voice-hold chord off, and re-reads it after a failed save', async () => {
    let fail = false;
    fakeShell.answer = backEnd({
      set_voice_hold_hotkey: (a) => {
        if (fail) throw new Error('保存按住说话快捷键任务失败：busy');
        void a;
        return null; // the command answers null on success
      },
    });
    const w = await open({ runtime: runtime() });
    await button(w, '关闭').trigger('click');
    await flushPromises();
    expect(calls.find((c) => c.command === 'set_voice_hold_hotkey')?.args).toEqual({ hotkey: null });
    expect(w.find('[data-testid="hotkey-status"]').text()).toBe('按住说话快捷键已关闭，语音键仅输出语音');
    await button(w, '微信输入法（默认）').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="hotkey-status"]').text()).toBe('按住说话快捷键已设为 左 Ctrl + 左 Win');
    await button(w, '关闭').trigger('click');
    await flushPromises();
    fail = true;
    calls.length = 0;
    await button(w, '微信输入法（默认）').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="hotkey-status"]').text()).toBe('保存按住说话快捷键任务失败：busy');
    expect(commandsCalled()).toEqual(expect.arrayContaining(['set_voice_hold_hotkey', 'get_voice_hold_hotkey']));
  });

  it('an unread chord is shown as neither set nor off', async () => {
    fakeShell.answer = backEnd({ get_voice_hold_hotkey: () => notFound('get_voice_hold_hotkey') });
    const w = await open({ runtime: runtime() });
    expect(w.find('[data-testid="hotkey-status"]').text()).toBe('Command get_voice_hold_hotkey not found');
    expect(w.find('[data-testid="hotkey-label"]').exists()).toBe(false);
    expect(w.findAll('.chip.marked')).toHaveLength(0);
    expect(button(w, '关闭').attributes('disabled')).toBeUndefined();
  });

  it('a passed-in runtime snapshot replaces the page copies', async () => {
    fakeShell.answer = backEnd();
    const r = runtime({ connection: connection('streaming', { remoteName: 'Living room', capabilities: {} }) });
    const w = await open({ runtime: r });
    await w.setProps({ runtime: { ...r } });
    expect(w.find('[data-testid="remote-heading"]').text()).toBe('Living room');
    expect(w.find('[data-testid="remote-card"]').classes()).toContain('tone-active');
  });
});

describe('dictation setup', () => {
  // Checked on a machine with WeType, the cable and the vision component installed.
  async function checkedWithEverythingInstalled() {
    fakeShell.answer = (c) => {
      if (c === 'remote_dictation_setup') return { cable: true, hotkey: { keys: ['left_control', 'left_windows'] }, vision: true, wetype: true };
      if (c === 'get_voice_hold_hotkey') return { keys: ['left_control', 'left_windows'] };
      return notFound(c);
    };
    const w = mount(RemoteDictationSetup);
    await button(w, '开始检查').trigger('click');
    await flushPromises();
    return w;
  }

  it('checks, asks before installing and sends the confirmation', async () => {
    const status = { cable: false, hotkey: { keys: ['left_control', 'left_windows'] }, vision: false, wetype: true };
    fakeShell.answer = (c, a) => {
      if (c !== 'remote_dictation_setup') return notFound(c);
      if (a!.action === 'install_cable') return { ...status, cable: true };
      return status;
    };
    const w = mount(RemoteDictationSetup);
    await button(w, '开始检查').trigger('click');
    await flushPromises();
    expect(w.text()).toContain('已安装');
    expect(w.text()).toContain('端点未就绪');
    expect(w.text()).toContain('岚咏：左 Ctrl + 左 Win');
    await button(w, '安装虚拟声卡').trigger('click');
    expect(w.find('[role="dialog"]').text()).toContain('下载遥控器组件并安装 VB-CABLE 虚拟声卡。需要管理员确认，可能需要重启电脑。');
    await button(w, '确认安装／下载').trigger('click');
    await flushPromises();
    expect(calls.at(-1)).toEqual({ command: 'remote_dictation_setup', args: { action: 'install_cable', confirmed: true } });
    expect(w.text()).toContain('CABLE Input 与 Output 已检测到');
    expect(button(w, '下载自动配置组件')).toBeDefined();
    w.unmount();
  });

  it('says what opens the typing test until it is open', async () => {
    const w = await checkedWithEverythingInstalled();
    const locked = () => w.find('[data-testid="typing-locked"]');
    expect(locked().text()).toBe('完成后即可测试：第 3 步：设置 CABLE Output 并通过核验；第 4 步：确认两边“按住说话”快捷键一致');
    expect(w.find('textarea').exists()).toBe(false);
    await button(w, '自动设置麦克风').trigger('click');
    await flushPromises();
    expect(locked().text()).toBe('完成后即可测试：第 4 步：确认两边“按住说话”快捷键一致');
    await w.find('.setup-steps input[type="checkbox"]').setValue(true);
    expect(locked().exists()).toBe(false);
    expect(w.find('textarea').exists()).toBe(true);
    w.unmount();
  });

  it('shows the failure text of an unserved command', async () => {
    fakeShell.answer = (c) => notFound(c);
    const w = mount(RemoteDictationSetup);
    await button(w, '开始检查').trigger('click');
    await flushPromises();
    expect(w.find('[data-testid="dictation-message"]').text()).toBe('Command remote_dictation_setup not found');
    expect(w.find('.setup-steps').exists()).toBe(false);
    w.unmount();
  });

  it('confirms the typing test only with text, and editing clears it', async () => {
    const w = await checkedWithEverythingInstalled();
    await button(w, '自动设置麦克风').trigger('click');
    await flushPromises();
    expect(w.text()).toContain('已通过输入法界面核验');
    await w.find('.setup-steps input[type="checkbox"]').setValue(true);
    const typing = w.find('textarea');
    const confirm = () => w.findAll('.setup-steps input[type="checkbox"]')[1];
    expect(confirm().attributes('disabled')).toBeDefined();
    await typing.setValue('你好');
    await confirm().setValue(true);
    expect(w.text()).toContain('本次配置与打字测试已完成。');
    await typing.setValue('你好呀');
    expect(w.text()).not.toContain('本次配置与打字测试已完成。');
    w.unmount();
  });
});

describe('G10 audio check', () => {
  it('needs a G10, counts only growth of decoded samples and stops on a failed read', async () => {
    const w1 = mount(G10VoiceTest, { props: { connection: connection('ready', { remoteModel: 'rc001' }) } });
    await button(w1, '开始 60 秒检测').trigger('click');
    expect(w1.text()).toContain('请先连接 G10，再开始测试');
    w1.unmount();

    const samples = [150, 120, 200];
    let fail = false;
    fakeShell.answer = (c) => {
      if (fail) throw new Error('x');
      if (c === 'get_connection_snapshot') return connection('streaming', { remoteModel: 'g10', decodedSamples: samples.shift() ?? 200, voiceState: 'streaming' });
      if (c === 'get_button_mapping_snapshot') return { lastFired: { button: 'ok', trigger: 'double' } };
      return notFound(c);
    };
    const w = mount(G10VoiceTest, { props: { connection: connection('ready', { remoteModel: 'g10', decodedSamples: 100 }) } });
    await button(w, '开始 60 秒检测').trigger('click');
    for (let i = 0; i < 3; i++) await vi.advanceTimersByTimeAsync(500);
    // 100 → 150 → 120 → 200: 50 + 80
    expect(JSON.parse(w.find('pre').text())).toMatchObject({ version: '0.4.85', model: 'g10', observedSamples: 130, audioObserved: true, lastMappedKey: 'ok / double' });
    expect(w.text()).toContain('已观察到 G10 解码音频');
    fail = true;
    await vi.advanceTimersByTimeAsync(500);
    expect(w.text()).toContain('读取诊断失败，请检查软件连接');
    expect(button(w, '开始 60 秒检测')).toBeDefined();
    w.unmount();
  });
});
