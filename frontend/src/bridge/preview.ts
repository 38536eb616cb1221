// The browser preview: what each command answers when the page runs outside the desktop
// shell. Reads give sample values, writes refuse with their own Chinese text; nothing here
// pretends that a real device or setting changed, except the few switches the pages keep in
// browser storage while previewing.

import { CommandError } from './transport';
import { idleConnection, type RuntimeSnapshot } from './types';

export const PREVIEW_VERIFICATION = '浏览器预览仅展示界面，不代表真机已通过';
export const PREVIEW_MODULES_KEY = 'mivora.featureModules';
export const PREVIEW_RADEZER_KEY = 'mivora.radezerEnabled';


export function sampleRuntime(): RuntimeSnapshot {
  return {
    appVersion: '0.1.0',
    platform: {
      platform: 'browser-preview',
      windowsApiAvailable: false,
      bleScanAvailable: false,
      bleVoiceReady: false,
      wasapiReady: false,
      rawInputReady: false,
      sendInputReady: false,
      verificationStatus: PREVIEW_VERIFICATION,
      connection: idleConnection(),
      audio: {
        phase: 'unsupported',
        selectedEndpointId: null,
        selectedEndpointName: null,
        queuedSamples: 0,
        submittedSamples: 0,
        generation: 0,
        lastError: null,
      },
      rawInput: {
        phase: 'unsupported',
        matchedDeviceCount: 0,
        rawEventCount: 0,
        semanticEdgeCount: 0,
        lastButton: null,
        lastIsPressed: null,
        activeButtons: [],
        lastError: null,
      },
      buttonMapping: {
        enabled: true,
        gateActive: false,
        listenerActive: false,
        swallowedEdges: 0,
        leakedDowns: 0,
        firedGestures: 0,
        lastFired: null,
        lastError: null,
      },
    },
  };
}

// One global scene with no bindings: the preview's key mapping editor shows every button free.
export function sampleProfile(model: string) {
  return {
    model,
    activeModel: model,
    profile: {
      revision: 0,
      activeScene: 'global',
      locked: false,
      fallbackScene: 'global',
      scenes: [{ id: 'global', name: '全局', mappings: { enabled: true, actions: {} }, vox: { single: 'none', double: 'none', long: 'none' } }],
      rules: [],
    },
  };
}

function refuse(message: string): never {
  throw new CommandError(message);
}

function readStored<T>(key: string, fallback: T): T {
  try {
    const text = localStorage.getItem(key);
    return text === null ? fallback : (JSON.parse(text) as T);
  } catch {
    return fallback;
  }
}

function writeStored(key: string, value: unknown): void {
  try {
    localStorage.setItem(key, JSON.stringify(value));
  } catch {
    // the preview keeps going without its switches
  }
}

const PRESET_APPS = [
  { id: 'quelto', name: '岚咏', installed: true },
  { id: 'wechat', name: '微信', installed: false },
  { id: 'edge', name: 'Microsoft Edge', installed: false },
  { id: 'chrome', name: 'Google Chrome', installed: false },
  { id: 'notepad', name: '记事本', installed: false },
  { id: 'calc', name: '计算器', installed: false },
  { id: 'explorer', name: '文件资源管理器', installed: false },
  { id: 'netease_music', name: '网易云音乐', installed: false },
];

type PreviewHandler = (args: Record<string, unknown> | undefined) => unknown;

const SKIPPED = null;

// The virtual-cable vendor's download page, the one web page the main window may open.
export const VB_CABLE_PAGE = 'https://vb-audio.com/Cable/';

// A key helper that was never started: what the status reads show in the preview.
function stoppedHelper() {
  return { running: false, phase: 'stopped', detail: '', reports: 0 };
}

const handlers: Record<string, PreviewHandler> = {
  // remote link
  scan_paired_remotes: () => refuse('当前是浏览器预览，无法读取已配对设备'),
  connect_remote: () => refuse('当前是浏览器预览，无法连接遥控器'),
  disconnect_remote: () => refuse('当前是浏览器预览，无法断开遥控器'),
  get_connection_snapshot: () => idleConnection(),
  multi_remote_snapshot: () => ({ enabled: false, devices: [] }),
  set_multi_remote_enabled: () => refuse('请在 Windows 软件中测试多连接'),
  disconnect_remote_device: () => refuse('当前是浏览器预览，无法断开遥控器'),
  // runtime and diagnostics
  get_runtime_snapshot: () => sampleRuntime(),
  get_diagnostic_report: () => ({ schemaVersion: 1, platform: 'browser-preview', verificationStatus: PREVIEW_VERIFICATION }),
  open_log_directory: () => refuse('当前是浏览器预览，无法打开日志目录'),
  report_frontend_event: () => SKIPPED,
  report_theme_result: () => SKIPPED,
  // audio and dictation
  list_audio_endpoints: () => refuse('当前是浏览器预览，无法读取音频设备'),
  select_audio_endpoint: () => refuse('当前是浏览器预览，无法选择音频设备'),
  get_audio_snapshot: () => sampleRuntime().platform.audio,
  // Nothing can be installed here: the vendor's page of the cable is opened instead.
  install_bundled_vb_cable: () => {
    window.open(VB_CABLE_PAGE, '_blank', 'noopener');
    return null;
  },
  get_voice_hold_hotkey: () => null,
  set_voice_hold_hotkey: () => refuse('当前是浏览器预览，无法保存按住说话快捷键'),
  // settings
  get_theme_preference: () => 'system',
  set_theme_preference: (args) => args?.preference,
  get_launch_at_login: () => false,
  set_launch_at_login: () => refuse('当前是浏览器预览，无法设置开机自启动'),
  get_local_attendance_available: () => false,
  get_feature_modules: () => readStored<Record<string, boolean>>(PREVIEW_MODULES_KEY, {}),
  set_feature_modules: (args) => {
    const modules = (args?.modules ?? {}) as Record<string, boolean>;
    writeStored(PREVIEW_MODULES_KEY, modules);
    return modules;
  },
  pick_custom_app: () => null,
  // key input
  get_g10_keys_status: () => stoppedHelper(),
  get_q5_keys_status: () => stoppedHelper(),
  t1_consumer_mapping_test: () => false,
  t1_mapping_configuration: (args) =>
    args?.action === 'load'
      ? {
          enabled: true,
          actions: {
            home: {
              single: { type: 'shortcut', chord: { keys: ['left_windows', 'd'] } },
              double: { type: 'shortcut', chord: { keys: ['alt', 'tab'] } },
            },
            back: { single: { type: 'shortcut', chord: { keys: ['escape'] } } },
          },
        }
      : refuse('当前是浏览器预览，无法保存按键映射'),
  q5_mapping_configuration: (args) =>
    args?.action === 'load' ? { enabled: true, actions: {} } : refuse('当前是浏览器预览，无法保存按键映射'),
  get_button_mapping_snapshot: () => sampleRuntime().platform.buttonMapping,
  // profiles and mappings
  get_button_mappings: () => ({ enabled: true, actions: {} }),
  save_button_mappings: () => refuse('当前是浏览器预览，无法保存按键映射'),
  reset_button_mappings: () => refuse('当前是浏览器预览，无法保存按键映射'),
  get_remote_profile: (args) => sampleProfile(String(args?.model ?? 'rc001')),
  save_remote_profile: () => refuse('当前是浏览器预览，无法保存按键映射'),
  start_shortcut_capture: () => SKIPPED,
  stop_shortcut_capture: () => SKIPPED,
  // scene applications
  list_preset_apps: () => PRESET_APPS.map((a) => ({ ...a })),
  scan_registered_apps: () => refuse('应用扫描需要在 Windows 客户端中使用'),
  // assistant and capsule
  // On unless switched off: any stored value other than "false" means on.
  get_radezer_enabled: () => {
    try {
      return localStorage.getItem(PREVIEW_RADEZER_KEY) !== 'false';
    } catch {
      return true;
    }
  },
  set_radezer_enabled: (args) => {
    writeStored(PREVIEW_RADEZER_KEY, args?.enabled === true);
    return args?.enabled === true;
  },
  restart_radezer: () => refuse('当前是浏览器预览，无法重启岚宝'),
  get_ai_capsule_settings: () => refuse('请在岚咏桌面客户端中设置 AI胶囊。'),
  set_ai_capsule_settings: () => refuse('请在岚咏桌面客户端中设置 AI胶囊。'),
  // integrations
  mcp_read_config: () => refuse('当前是浏览器预览，无法读取电脑控制配置'),
  mcp_write_config: () => refuse('当前是浏览器预览，无法保存电脑控制配置'),
  mcp_restart_client: () => refuse('当前是浏览器预览，无法启动电脑控制服务'),
  mcp_read_status: () => refuse('当前是浏览器预览，无法读取电脑控制状态'),
  mcp_pipe_start: () => refuse('当前是浏览器预览，无法启动 MCP 桥接'),
  mcp_pipe_stop: () => refuse('当前是浏览器预览，无法关闭 MCP 桥接'),
  get_vox3_bindings: () => ({ single: 'toggle_ai', double: 'open_mivora', long: 'none' }),
  get_vox3_status: () => ({ running: false, phase: 'stopped', detail: '', feedback: '' }),
  // updater
  check_app_update: () => ({ currentVersion: '0.1.0', available: false, version: null, notes: null, date: null }),
  install_app_update: () => refuse('当前是浏览器预览，无法安装更新'),
};

export const PREVIEW_GENERIC_REFUSAL = '当前是浏览器预览，无法执行此操作';

export async function previewInvoke(command: string, args?: Record<string, unknown>): Promise<unknown> {
  const handler = handlers[command];
  if (!handler) throw new CommandError(PREVIEW_GENERIC_REFUSAL);
  return handler(args);
}
