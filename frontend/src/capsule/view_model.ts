// What the capsule shows, derived from its settings, the status read and the connection:
// plain functions, so every rule can be checked without a window.

import type { CapsuleAutomation, CapsuleContent, CapsuleSettings, CapsuleStatus, ConnectionSnapshot } from '../bridge/types';
import { modelLabel } from '../labels/tables';

export type CapsuleMode = 'typing' | 'radezer' | 'unknown';

const NO_CONTENT: CapsuleContent = { transcription: false, ai_reply: false, software_status: false, key_scene: false };

export function contentOf(settings: CapsuleSettings | null): CapsuleContent {
  return { ...NO_CONTENT, ...(settings?.content ?? {}) };
}

export interface ActiveAutomation {
  label: string;
  elapsed: number | null;
}

export function activeAutomation(automation: CapsuleAutomation | null | undefined): ActiveAutomation | null {
  if (!automation || automation.active !== true) return null;
  const s = automation.elapsed_seconds;
  const elapsed = typeof s === 'number' && Number.isFinite(s) && s >= 0 ? Math.floor(s) : null;
  return { label: typeof automation.label === 'string' ? automation.label : '', elapsed };
}

export function capsuleMode(status: CapsuleStatus | null): CapsuleMode {
  const listen = status?.status?.listen_mode;
  const bridge = status?.bridge_connected === true;
  if (!bridge && (status?.ai_installed !== true || status?.ai_enabled !== true)) return 'typing';
  if (listen === 'typing') return 'typing';
  if (listen === 'radezer' && bridge && status?.status?.connected === true) return 'radezer';
  return 'unknown';
}

// The AI work state is shown only when the content switch, the bridge's own switch and a
// received state all say so.
export function workShown(status: CapsuleStatus | null, content: CapsuleContent): boolean {
  const work = status?.status?.ai_work;
  return content.software_status && work?.settings?.enabled === true && work.received === true;
}

const sceneLabel = (status: CapsuleStatus | null): string | null => {
  const label = status?.scene?.label;
  return typeof label === 'string' && label !== '' ? label : null;
};

export function capsuleTitle(status: CapsuleStatus | null, content: CapsuleContent): string {
  const source = status?.status?.ai_work?.source_label;
  if (workShown(status, content) && typeof source === 'string' && source !== '') return source;
  const scene = sceneLabel(status);
  if (content.key_scene && scene !== null && scene !== '全局') return scene;
  return '岚宝';
}

export function capsuleSubtitle(status: CapsuleStatus | null, content: CapsuleContent, mode: CapsuleMode): string {
  if (content.key_scene) return '按键 · ' + (sceneLabel(status) ?? '未连接');
  return mode === 'radezer' ? '岚宝聊天' : '语音打字';
}

const HEX_COLOUR = /^#[0-9a-fA-F]{6}$/;
export const CAPSULE_BACKGROUND = '#141416';

export function capsuleBackground(status: CapsuleStatus | null, content: CapsuleContent): string {
  const colour = status?.status?.ai_work?.color;
  return workShown(status, content) && typeof colour === 'string' && HEX_COLOUR.test(colour) ? colour : CAPSULE_BACKGROUND;
}

// Dark text on light colours, white on dark ones (the same rule as the work bench's colours).
export function textColourOn(background: string): string {
  if (!HEX_COLOUR.test(background)) return '#ffffff';
  const r = parseInt(background.slice(1, 3), 16);
  const g = parseInt(background.slice(3, 5), 16);
  const b = parseInt(background.slice(5, 7), 16);
  return 0.299 * r + 0.587 * g + 0.114 * b > 155 ? '#111111' : '#ffffff';
}

export function workLine(status: CapsuleStatus | null, content: CapsuleContent): string {
  const work = status?.status?.ai_work;
  if (workShown(status, content)) {
    const source = typeof work?.source_label === 'string' && work.source_label !== '' ? work.source_label : 'AI';
    return `${source} · ${work?.label ?? ''}`;
  }
  if (status?.bridge_connected === true) return 'AI 状态灯 · 待机';
  if (status?.ai_installed !== true) return '岚宝 AI 可在“添加功能”中安装';
  return 'AI 工作台 · 等待连接';
}

export interface Caption {
  kind: string;
  text: string;
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

// The line under the header: only with a connected bridge; an alarm first, then a notice
// still in date, then the bridge's caption, then its plain text. Hidden kinds and empty
// texts give nothing.
export function capsuleCaption(status: CapsuleStatus | null, content: CapsuleContent, nowMs: number): Caption | null {
  if (status?.bridge_connected !== true) return null;
  const s = status.status;
  let caption: Caption;
  const alarm = text(s?.alarm_notice?.text);
  const notice = text(s?.notice?.text);
  const until = s?.notice?.until;
  if (alarm !== '') caption = { kind: 'notification', text: alarm };
  else if (notice !== '' && typeof until === 'number' && until * 1000 > nowMs) caption = { kind: 'notification', text: notice };
  else if (s?.caption && typeof s.caption === 'object') caption = { kind: text(s.caption.kind) || 'other', text: text(s.caption.text) };
  else caption = { kind: 'unknown', text: text(s?.text) };
  if (caption.text.trim() === '') return null;
  if (caption.kind === 'transcription' && !content.transcription) return null;
  if (caption.kind === 'ai_reply' && !content.ai_reply) return null;
  return caption;
}

export function captionLabel(kind: string): string {
  switch (kind) {
    case 'transcription':
      return '转写';
    case 'ai_reply':
      return 'AI回复';
    case 'notification':
      return '提示';
    default:
      return '文字';
  }
}

// The alarm the capsule shows, when the bridge is there to be told about it.
export function shownAlarm(status: CapsuleStatus | null): { id: string | null; text: string } | null {
  if (status?.bridge_connected !== true) return null;
  const alarm = status.status?.alarm_notice;
  if (!alarm || text(alarm.text) === '') return null;
  return { id: typeof alarm.id === 'string' && alarm.id !== '' ? alarm.id : null, text: text(alarm.text) };
}

// A vertical pill has room for a few characters a line: let a camel-cased name such as
// "VSCode" break before its upper-case letters.
export function breakableParts(label: string): string[] {
  return label.split(/(?<=[a-z])(?=[A-Z])/);
}

// --- the remote's battery ---

const CONNECTED_LIKE = new Set(['awaiting_capabilities', 'ready', 'streaming', 'draining']);

export function batteryLevel(c: ConnectionSnapshot | null): number | null {
  if (!c || !CONNECTED_LIKE.has(c.phase)) return null;
  const level = c.batteryLevel;
  return typeof level === 'number' && Number.isInteger(level) && level >= 0 && level <= 100 ? level : null;
}

export function remoteName(c: ConnectionSnapshot): string {
  const name = typeof c.remoteName === 'string' ? c.remoteName.trim() : '';
  if (name !== '') return name;
  if (c.remoteModel && c.remoteModel !== 'unknown') return modelLabel(c.remoteModel);
  return '遥控器';
}

export function batteryTitle(c: ConnectionSnapshot | null): string {
  if (!c) return '遥控器连接／电量未知';
  const name = remoteName(c);
  if (!CONNECTED_LIKE.has(c.phase)) return name + '未连接，电量未知';
  const level = batteryLevel(c);
  if (level === null) return name + '：Windows 暂未提供电量';
  return `${name}：电量 ${level}%（Windows 缓存，随设备上报更新）`;
}

export function modeText(mode: CapsuleMode): string {
  if (mode === 'typing') return '语音输入：按住语音键打字';
  if (mode === 'radezer') return '岚宝直连：按住语音键聊天';
  return '模式／岚宝连接未知';
}

export function modeColour(mode: CapsuleMode): string {
  if (mode === 'typing') return '#60a5fa';
  if (mode === 'radezer') return '#4ade80';
  return '#9ca3af';
}

// The SVG path of the ring's arc on an 18-unit circle: from the top, clockwise, `level` out
// of 100 (a full circle at 100, nothing at 0).
export function ringArc(level: number | null, radius = 7.5, centre = 9): string {
  if (level === null || level <= 0) return '';
  if (level >= 100) {
    return `M ${centre} ${centre - radius} A ${radius} ${radius} 0 1 1 ${centre} ${centre + radius} A ${radius} ${radius} 0 1 1 ${centre} ${centre - radius}`;
  }
  const angle = (level / 100) * 2 * Math.PI;
  const x = centre + radius * Math.sin(angle);
  const y = centre - radius * Math.cos(angle);
  const large = level > 50 ? 1 : 0;
  return `M ${centre} ${centre - radius} A ${radius} ${radius} 0 ${large} 1 ${x.toFixed(3)} ${y.toFixed(3)}`;
}
