import { beforeEach, describe, expect, it } from 'vitest';
import { invoke, listen } from './ipc';
import { PREVIEW_MODULES_KEY } from './preview';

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
