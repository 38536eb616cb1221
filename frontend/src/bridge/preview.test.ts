import { beforeEach, describe, expect, it, vi } from 'vitest';
import { commands } from './commands';
import { invoke, listen } from './ipc';
import { PREVIEW_GENERIC_REFUSAL, PREVIEW_MODULES_KEY, VB_CABLE_PAGE } from './preview';

// No bridge object in the window: every call is answered by the preview.
describe('browser preview', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['scan_paired_remotes', '当前是浏览器预览，无法读取已配对设备'],
    ['connect_remote', '当前是浏览器预览，无法连接遥控器'],
    ['open_log_directory', '当前是浏览器预览，无法打开日志目录'],
    ['set_launch_at_login', '当前是浏览器预览，无法设置开机自启动'],
    ['install_app_update', '当前是浏览器预览，无法安装更新'],
    ['mcp_pipe_stop', '当前是浏览器预览，无法关闭 MCP 桥接'],
    ['get_ai_capsule_settings', '请在岚咏桌面客户端中设置 AI胶囊。'],
  ])('%s refuses with its own text', async (command, text) => {
    await expect(invoke(command, {})).rejects.toThrow(text);
  });

  it('answers reads with the sample state', async () => {
    const runtime = await invoke<{ platform: { platform: string; verificationStatus: string; connection: { phase: string } } }>(
      'get_runtime_snapshot',
    );
    expect(runtime.platform.platform).toBe('browser-preview');
    expect(runtime.platform.verificationStatus).toBe('浏览器预览仅展示界面，不代表真机已通过');
    expect(runtime.platform.connection.phase).toBe('idle');
    expect(await invoke('get_theme_preference', { operationId: 'x' })).toBe('system');
    expect(await invoke('set_theme_preference', { preference: 'dark', operationId: 'x' })).toBe('dark');
    expect(await invoke('get_launch_at_login')).toBe(false);
    expect(await invoke('multi_remote_snapshot')).toEqual({ enabled: false, devices: [] });
    expect(await invoke('get_vox3_bindings')).toEqual({ single: 'toggle_ai', double: 'open_mivora', long: 'none' });
  });

  it.each([
    ['disconnect_remote_device', () => commands.disconnectRemoteDevice('rc1'), '当前是浏览器预览，无法断开遥控器'],
    ['set_multi_remote_enabled', () => commands.setMultiRemoteEnabled(true), '请在 Windows 软件中测试多连接'],
    ['reset_button_mappings', () => commands.resetButtonMappings(), '当前是浏览器预览，无法保存按键映射'],
    ['t1_mapping_configuration save', () => commands.t1MappingConfiguration('save', { enabled: true, actions: {} }), '当前是浏览器预览，无法保存按键映射'],
    ['q5_mapping_configuration reset', () => commands.q5MappingConfiguration('reset'), '当前是浏览器预览，无法保存按键映射'],
    ['set_g10_keys_enabled', () => commands.setG10KeysEnabled(true), PREVIEW_GENERIC_REFUSAL],
    ['set_q5_keys_enabled', () => commands.setQ5KeysEnabled(false), PREVIEW_GENERIC_REFUSAL],
    ['set_vox3_running', () => commands.setVox3Running(true), PREVIEW_GENERIC_REFUSAL],
    ['set_vox3_bindings', () => commands.setVox3Bindings({ single: 'none', double: 'none', long: 'none' }), PREVIEW_GENERIC_REFUSAL],
    ['authorize_current_location', () => commands.authorizeCurrentLocation(), PREVIEW_GENERIC_REFUSAL],
  ])('the %s write refuses', async (_name, call, text) => {
    await expect(call()).rejects.toThrow(text);
  });

  it('answers the key-input and VOX3 reads with samples', async () => {
    const stopped = { running: false, phase: 'stopped', detail: '', reports: 0 };
    expect(await commands.getG10KeysStatus()).toEqual(stopped);
    expect(await commands.getQ5KeysStatus()).toEqual(stopped);
    expect(await commands.t1ConsumerMappingTest(null)).toBe(false);
    expect((await commands.t1MappingConfiguration('load')).actions.back).toEqual({
      single: { type: 'shortcut', chord: { keys: ['escape'] } },
    });
    expect(await commands.q5MappingConfiguration('load')).toEqual({ enabled: true, actions: {} });
    expect(await commands.getVox3Status()).toEqual({ running: false, phase: 'stopped', detail: '', feedback: '' });
  });

  it('opens the cable vendor page instead of installing the cable', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    try {
      await expect(commands.installBundledVbCable()).resolves.toBeNull();
      expect(open).toHaveBeenCalledWith(VB_CABLE_PAGE, '_blank', 'noopener');
    } finally {
      open.mockRestore();
    }
  });

  it('keeps feature modules in browser storage', async () => {
    expect(await invoke('get_feature_modules')).toEqual({});
    await invoke('set_feature_modules', { modules: { cloud: true } });
    expect(JSON.parse(localStorage.getItem(PREVIEW_MODULES_KEY)!)).toEqual({ cloud: true });
    expect(await invoke('get_feature_modules')).toEqual({ cloud: true });
  });

  it('gives a listener that does nothing', async () => {
    const unlisten = await listen('theme-changed', () => {});
    expect(() => unlisten()).not.toThrow();
  });
});
