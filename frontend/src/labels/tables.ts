// The label tables every page uses to word states, models, buttons, keys and actions.

export const CONNECTION_PHASE: Record<string, string> = {
  idle: '尚未连接',
  connecting: '正在连接遥控器',
  discovering: '正在连接遥控器',
  awaiting_capabilities: '正在确认语音功能',
  ready: '已连接',
  streaming: '正在接收语音',
  draining: '正在结束本次语音',
  reconnecting: '正在等待遥控器重连',
  suspended: '电脑已进入睡眠',
  disconnected: '遥控器已断开',
  failed: '连接失败',
};

export const REMOTE_MODEL: Record<string, string> = {
  rc001: '小米蓝牙遥控器 2',
  rc003: '小米蓝牙遥控器 2 Pro',
  g10: 'G10 蓝牙语音遥控器',
  t1: 'T1 蓝牙遥控器（音频测试）',
  q5: 'Q5 蓝牙遥控器候选',
  unknown: '连接后显示',
};

export const AUDIO_PHASE: Record<string, string> = {
  unconfigured: '尚未选择设备',
  ready: '已就绪',
  streaming: '正在写入语音',
  draining: '正在结束',
  failed: '语音设备出错',
  unsupported: '当前环境不支持语音设备',
};

export const REMOTE_BUTTON: Record<string, string> = {
  back: '返回',
  ok: '确定',
  tv: 'TV',
  home: '主页',
  right: '右',
  left: '左',
  down: '下',
  up: '上',
  menu: '菜单',
  power: '电源',
  volume_mute: '静音',
  volume_up: '音量+',
  volume_down: '音量−',
  page_up: 'PAGE＋（上一页）',
  page_down: 'PAGE−（下一页）',
  delete: 'DEL（退格）',
  play_pause: '播放／暂停',
};

export const TRIGGER: Record<string, string> = { single: '单击', double: '双击', long: '长按' };

export const KEY_SHORT: Record<string, string> = {
  control: 'Ctrl',
  left_control: '左 Ctrl',
  right_control: '右 Ctrl',
  shift: 'Shift',
  left_shift: '左 Shift',
  right_shift: '右 Shift',
  alt: 'Alt',
  left_alt: '左 Alt',
  right_alt: '右 Alt',
  left_windows: '左 Win',
  right_windows: '右 Win',
  enter: 'Enter',
  escape: 'Esc',
  space: '空格',
  tab: 'Tab',
  apps: '右键菜单',
};

export const KEY_FULL: Record<string, string> = {
  ...KEY_SHORT,
  backspace: '退格',
  page_up: 'Page Up',
  page_down: 'Page Down',
  end: 'End',
  insert: 'Insert',
  delete: 'Delete',
  left: '←',
  up: '↑',
  right: '→',
  down: '↓',
  volume_mute: '静音',
  volume_down: '音量−',
  volume_up: '音量+',
  media_play_pause: '播放/暂停',
  media_prev: '上一首',
  media_next: '下一首',
  ...Object.fromEntries(Array.from({ length: 12 }, (_, i) => [`f${i + 1}`, `F${i + 1}`])),
};

export const MOUSE_CLICK: Record<string, string> = {
  left: '左键单击',
  right: '右键单击',
  double_left: '左键双击',
  middle: '中键单击',
};

export const MOUSE_MOVE: Record<string, string> = {
  up: '鼠标向上',
  down: '鼠标向下',
  left: '鼠标向左',
  right: '鼠标向右',
};

export const ASSISTANT_TARGET: Record<string, string> = {
  'mivora:ai-listen-toggle': '岚宝切换按键',
  'mivora:ai-codex-dictation': 'Codex 语音对话（聚焦输入框）',
  'mivora:ai-focus': '跳转到待回复 AI',
  'mivora:ai-read-completion': '岚宝分析所选结果',
  'mivora:ai-analyze-completion': '岚宝分析所选结果',
  'mivora:ai-view-completion': '查看任务结果',
  'mivora:ai-next-completion': '下一条未读结果',
  'mivora:ai-focus-completion': '跳转到 Codex 完成窗口',
  'mivora:ai-approve': '授权当前前台 AI（单次）',
};

function lookup(table: Record<string, string>, key: string): string | undefined {
  return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

export function phaseLabel(phase: string | null | undefined): string {
  return (phase && lookup(CONNECTION_PHASE, phase)) ?? phase ?? '';
}

export function audioPhaseLabel(phase: string | null | undefined): string {
  return (phase && lookup(AUDIO_PHASE, phase)) ?? phase ?? '';
}

export function modelLabel(model: string | null | undefined): string {
  return lookup(REMOTE_MODEL, model ?? 'unknown') ?? model ?? REMOTE_MODEL.unknown;
}

export function buttonLabel(button: string): string {
  return lookup(REMOTE_BUTTON, button) ?? button;
}

export function triggerLabel(trigger: string): string {
  return lookup(TRIGGER, trigger) ?? trigger;
}

function otherKey(key: string): string {
  const digit = /^digit(\d)$/.exec(key);
  return digit ? digit[1] : key.toUpperCase();
}

export function keyLabel(key: string): string {
  return lookup(KEY_FULL, key) ?? otherKey(key);
}

export function shortKeyLabel(key: string): string {
  return lookup(KEY_SHORT, key) ?? otherKey(key);
}

export function chordLabel(keys: readonly string[] | null | undefined): string {
  return (keys ?? []).map(keyLabel).join(' + ');
}

export function voiceHoldChordLabel(keys: readonly string[] | null | undefined): string {
  return keys && keys.length ? chordLabel(keys) : '关闭';
}
