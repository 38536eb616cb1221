// The editor's action chips and the hints shown over a button's cell editor.

import type { ButtonAction } from '../../bridge/types';
import { keyLabel } from '../../labels/tables';

export interface Chip {
  label: string;
  keys: string[];
}

const k = (label: string, ...keys: string[]): Chip => ({ label, keys });

export const BASIC_KEYS: Chip[] = [
  k('Enter', 'enter'),
  k('Esc', 'escape'),
  k('空格', 'space'),
  k('Tab', 'tab'),
  k('退格', 'backspace'),
  k('删除', 'delete'),
  k('↑', 'up'),
  k('↓', 'down'),
  k('←', 'left'),
  k('→', 'right'),
  k('Home', 'home'),
  k('复制', 'control', 'c'),
  k('粘贴', 'control', 'v'),
  k('剪切', 'control', 'x'),
  k('全选', 'control', 'a'),
  k('撤销', 'control', 'z'),
  k('重做', 'control', 'y'),
  k('查找', 'control', 'f'),
  k('保存', 'control', 's'),
  k('发送', 'control', 'enter'),
  k('换行', 'shift', 'enter'),
  k('右键菜单', 'apps'),
  k('刷新', 'f5'),
];

export const SYSTEM_KEYS: Chip[] = [
  k('切换窗口', 'alt', 'tab'),
  k('显示桌面', 'left_windows', 'd'),
  k('关闭窗口', 'control', 'w'),
  k('锁定', 'left_windows', 'l'),
  k('搜索', 'left_windows', 's'),
  k('截图', 'left_windows', 'shift', 's'),
  k('静音', 'volume_mute'),
  k('音量+', 'volume_up'),
  k('音量−', 'volume_down'),
  k('播放/暂停', 'media_play_pause'),
  k('上一首', 'media_prev'),
  k('下一首', 'media_next'),
];

export const AI_LISTEN_TARGET = 'mivora:ai-listen-toggle';
export const WORK_BENCH_TARGETS = [
  'mivora:ai-codex-dictation',
  'mivora:ai-focus',
  'mivora:ai-analyze-completion',
  'mivora:ai-view-completion',
  'mivora:ai-next-completion',
  'mivora:ai-focus-completion',
  'mivora:ai-approve',
];

export const shortcutAction = (keys: string[]): ButtonAction => ({ type: 'shortcut', chord: { keys: [...keys] } });

export function chipMarked(action: ButtonAction | null | undefined, chip: Chip): boolean {
  return action?.type === 'shortcut' && JSON.stringify(action.chord.keys) === JSON.stringify(chip.keys);
}

// Checks a typed number; null when it is not a whole number within 1..max.
export function rangeValue(text: string, max: number): number | null {
  if (!/^\s*\d+\s*$/.test(text)) return null;
  const n = Number(text);
  return n >= 1 && n <= max ? n : null;
}

export const rangeMessage = (max: number) => `请输入 1 到 ${max} 之间的整数`;

const NATIVE_POLICY: Record<string, 'identity' | 'all' | 'none'> = {
  power: 'all',
  menu: 'all',
  back: 'none',
  volume_up: 'none',
  volume_down: 'none',
  tv: 'none',
};
const SAME_KEY: Record<string, string> = { ok: 'enter', up: 'up', down: 'down', left: 'left', right: 'right', home: 'home' };

export function buttonHints(button: string): string[] {
  const hints: string[] = [];
  if (button === 'home' || button === 'tv') {
    hints.push(
      '提示：保存后本按键启用“遥控器优先”——遥控器连接期间原生按键（Home / `）被接管，任意按压（含闲置后首次）严格单响应；此期间物理键盘上的对应按键将触发映射动作，断开遥控器或删除本键映射即恢复原生。',
    );
  }
  if ((NATIVE_POLICY[button] ?? 'identity') === 'identity' && SAME_KEY[button]) {
    hints.push(
      '提示：此按键闲置约 4 秒后的首次按压会附带一次原生按键动作（结构性泄漏，调查已归档）；4 秒内连按严格单响应，单击配置为同键映射（' +
        keyLabel(SAME_KEY[button]) +
        '）时由引擎对冲为单响应。',
    );
  }
  return hints;
}

export const DOUBLE_NOTE = '双击判定窗口约 0.3 秒：配置后单击会稍等片刻以区分双击。';
export const LONG_NOTE = '长按约 0.55 秒触发；配置后按住连发停用。';

// Buttons whose single press repeats while held (until a long press is bound).
const REPEATING = new Set(['back', 'up', 'down', 'left', 'right', 'volume_up', 'volume_down']);

// How the engine times the button's presses with the gestures it has bound now.
export function timingNotes(button: string, trigger: string, bound: { double: boolean; long: boolean }): string[] {
  const notes: string[] = [];
  if (trigger === 'single' && !bound.double && !bound.long) notes.push('未设置双击和长按时，单击立即触发。');
  if (trigger === 'single' && REPEATING.has(button) && !bound.long) notes.push('按住不放时连续触发。');
  if (trigger === 'double') notes.push(DOUBLE_NOTE);
  if (trigger === 'long') notes.push(LONG_NOTE);
  return notes;
}
