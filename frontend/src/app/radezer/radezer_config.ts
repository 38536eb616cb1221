// The assistant's configuration groups, the official-server fill and the keyboard preset.

export type FieldKind = 'text' | 'bool' | 'number';
export interface ConfigField {
  path: string;
  label: string;
  kind: FieldKind;
  readOnly?: boolean;
}
export interface ConfigGroup {
  id: 'network' | 'wake' | 'aec' | 'shortcuts' | 'audio';
  title: string;
  fields: ConfigField[];
}

export const SHORTCUT_NAMES: [string, string][] = [
  ['MANUAL_PRESS', '按住说话'],
  ['AUTO_TOGGLE', '自动对话'],
  ['ABORT', '中断对话'],
  ['MODE_TOGGLE', '切换模式'],
  ['WINDOW_TOGGLE', '显示/隐藏窗口'],
  ['LISTEN_MODE_TOGGLE', '岚宝切换按键'],
];

export const VOICE_PROVIDER_PATH = 'SYSTEM_OPTIONS.DESKTOP_VOICE_PROVIDER';

export const CONFIG_GROUPS: ConfigGroup[] = [
  {
    id: 'network',
    title: '服务器连接',
    fields: [
      { path: 'SYSTEM_OPTIONS.NETWORK.WEBSOCKET_URL', label: 'WebSocket 服务地址', kind: 'text' },
      { path: 'SYSTEM_OPTIONS.NETWORK.OTA_VERSION_URL', label: 'OTA 升级地址', kind: 'text' },
      { path: 'SYSTEM_OPTIONS.NETWORK.AUTHORIZATION_URL', label: '授权服务器地址', kind: 'text' },
    ],
  },
  {
    id: 'wake',
    title: '唤醒词',
    fields: [
      { path: 'WAKE_WORD_OPTIONS.USE_WAKE_WORD', label: '使用唤醒词', kind: 'bool' },
      { path: 'WAKE_WORD_OPTIONS.KEYWORDS_THRESHOLD', label: '唤醒阈值（0-1）', kind: 'number' },
      { path: 'WAKE_WORD_OPTIONS.KEYWORDS_SCORE', label: '匹配分数', kind: 'number' },
    ],
  },
  {
    id: 'aec',
    title: '回声消除（AEC）',
    fields: [
      { path: 'AEC_OPTIONS.ENABLED', label: '启用回声消除', kind: 'bool' },
      { path: 'AEC_OPTIONS.ENABLE_PREPROCESS', label: '启用预处理', kind: 'bool' },
      { path: 'AEC_OPTIONS.BUFFER_MAX_LENGTH', label: '缓冲区最大长度', kind: 'number' },
      { path: 'AEC_OPTIONS.FRAME_DELAY', label: '帧延迟', kind: 'number' },
      { path: 'AEC_OPTIONS.FILTER_LENGTH_RATIO', label: '滤波长度比例', kind: 'number' },
    ],
  },
  {
    id: 'shortcuts',
    title: '全局快捷键',
    fields: [
      { path: 'SHORTCUTS.ENABLED', label: '启用全局快捷键', kind: 'bool' },
      ...SHORTCUT_NAMES.flatMap(([name, label]): ConfigField[] => [
        { path: `SHORTCUTS.${name}.modifier`, label: `${label} · 修饰键`, kind: 'text' },
        { path: `SHORTCUTS.${name}.key`, label: `${label} · 按键`, kind: 'text' },
      ]),
    ],
  },
  {
    id: 'audio',
    title: '语音设备',
    fields: [
      { path: 'AUDIO_DEVICES.input_device_name', label: '输入设备', kind: 'text', readOnly: true },
      { path: 'AUDIO_DEVICES.output_device_name', label: '输出设备', kind: 'text', readOnly: true },
    ],
  },
];

export function groupsForSection(section: 'shortcuts' | 'conversation' | string): ConfigGroup[] {
  const ids = section === 'shortcuts' ? ['shortcuts'] : section === 'conversation' ? ['wake'] : ['network', 'aec', 'audio'];
  return CONFIG_GROUPS.filter((g) => ids.includes(g.id));
}

export type ConfigValues = Record<string, unknown>;

// The updates one "保存" sends: the group's editable, non-boolean fields; the network group
// keeps the official voice provider when it is chosen.
export function groupUpdates(group: ConfigGroup, values: ConfigValues): ConfigValues {
  const updates: ConfigValues = {};
  for (const f of group.fields) {
    if (f.readOnly || f.kind === 'bool') continue;
    let v = values[f.path];
    if (f.kind === 'number' && typeof v === 'string' && v.trim() !== '' && Number.isFinite(Number(v))) v = Number(v);
    updates[f.path] = v ?? (f.kind === 'text' ? '' : null);
  }
  if (group.id === 'network' && values[VOICE_PROVIDER_PATH] === 'official') updates[VOICE_PROVIDER_PATH] = 'official';
  return updates;
}

// The assistant's official service addresses.
export const OFFICIAL_SERVER: ConfigValues = {
  'SYSTEM_OPTIONS.NETWORK.WEBSOCKET_URL': 'wss://api.radezer.cn/radezer/v1/',
  'SYSTEM_OPTIONS.NETWORK.OTA_VERSION_URL': 'https://api.radezer.cn/radezer/ota/',
  'SYSTEM_OPTIONS.NETWORK.AUTHORIZATION_URL': 'https://www.radezer.cn/',
  [VOICE_PROVIDER_PATH]: 'official',
};
export const OFFICIAL_FILLED = '已填入RadeZer 官方设置，保存后正常重启岚宝，并按页面完成开通。';

export function keyboardPreset(): ConfigValues {
  const out: ConfigValues = {
    'SHORTCUTS.MANUAL_PRESS.modifier': 'ctrl+alt+shift',
    'SHORTCUTS.MANUAL_PRESS.key': 'space',
  };
  for (const [name, key] of [
    ['AUTO_TOGGLE', 'a'],
    ['ABORT', 's'],
    ['MODE_TOGGLE', 'm'],
    ['WINDOW_TOGGLE', 'w'],
    ['LISTEN_MODE_TOGGLE', 'l'],
  ]) {
    out[`SHORTCUTS.${name}.modifier`] = 'ctrl+alt';
    out[`SHORTCUTS.${name}.key`] = key;
  }
  return out;
}
export const PRESET_FILLED = '已填入电脑键盘预设，请核对开关、保存并正常重启岚宝。';

export interface ConfigReply {
  ok?: unknown;
  values?: unknown;
  error?: unknown;
}

// `get_radezer_config` → the values, or throws with the reply's error.
export function configValues(reply: ConfigReply | null): ConfigValues {
  if (!reply || typeof reply !== 'object' || reply.ok === false || !reply.values || typeof reply.values !== 'object' || Array.isArray(reply.values)) {
    const err = reply && typeof reply.error === 'string' && reply.error.trim() ? reply.error : '读取失败';
    throw new Error(err);
  }
  return reply.values as ConfigValues;
}
