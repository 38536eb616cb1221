// What the connection page derives from the link and audio snapshots: phase groups, the
// remote filter of a scan, the automatic endpoint choice, the status line and the battery.

import type { AudioEndpoint, AudioSnapshot, ConnectionSnapshot, PairedRemote } from '../../bridge/types';
import { modelLabel, phaseLabel } from '../../labels/tables';

export const DEVICE_KINDS: Record<string, string> = {
  xiaomi: '小米遥控器',
  g10: 'G10 遥控器',
  t1: 'T1 遥控器',
  q5: 'Q5 遥控器',
  vox3: 'VOX3',
};

// This edition connects the Xiaomi RC001 only.
export const OFFERED_KINDS = ['xiaomi'];
export const BASIC_REMOTE_KEY = 'mivora.basicRemote';

export function acceptedKind(stored: string | null): string | null {
  return stored !== null && Object.prototype.hasOwnProperty.call(DEVICE_KINDS, stored) && OFFERED_KINDS.includes(stored)
    ? stored
    : null;
}

const CONNECTED_LIKE = new Set(['awaiting_capabilities', 'ready', 'streaming', 'draining']);
const ACTIVE = new Set(['connecting', 'discovering', 'awaiting_capabilities', 'ready', 'streaming', 'draining', 'reconnecting', 'suspended']);
const BUSY_PHASES = new Set(['streaming', 'draining', 'connecting', 'discovering', 'awaiting_capabilities']);

export const isConnectedLike = (phase: string) => CONNECTED_LIKE.has(phase);
export const isActivePhase = (phase: string) => ACTIVE.has(phase);
export const isBusyPhase = (phase: string) => BUSY_PHASES.has(phase);

export { idleConnection } from '../../bridge/types';

export function idleAudio(): AudioSnapshot {
  return {
    phase: 'unsupported',
    selectedEndpointId: null,
    selectedEndpointName: null,
    queuedSamples: 0,
    submittedSamples: 0,
    generation: 0,
    lastError: null,
  };
}

function matchesKind(remote: PairedRemote, kind: string): boolean {
  if (kind !== 'xiaomi') return remote.model === kind;
  if (remote.model === 'rc001' || remote.model === 'rc003') return true;
  const name = (remote.name ?? '').trim().toLowerCase();
  return name.includes('mi rc') || name.includes('小米蓝牙语音遥控器');
}

export function remotesOfKind(list: PairedRemote[], kind: string): PairedRemote[] {
  return list.filter((r) => matchesKind(r, kind));
}

// Keeps the selection when still listed, else the connected remote by name, else the first.
export function pickSelection(list: PairedRemote[], selected: string | null, connectedName: string | null): string | null {
  if (selected !== null && list.some((r) => r.id === selected)) return selected;
  const byName = connectedName !== null ? list.find((r) => r.name === connectedName) : undefined;
  if (byName) return byName.id;
  return list[0]?.id ?? null;
}

export function scanResultText(count: number): string {
  return count > 0
    ? `找到 ${count} 个遥控器`
    : '未发现遥控器。请让遥控器进入蓝牙配对模式，靠近电脑后重新扫描，无需另开 Windows 蓝牙设置。';
}

export const remoteOptionText = (r: PairedRemote) => `${r.name} · ${modelLabel(r.model)}`;

const CABLE_INPUT = /^cable input(\s*\(|$)/i;

// Chosen only when exactly one candidate is named CABLE Input, else when there is exactly one
// candidate at all.
export function autoEndpoint(list: AudioEndpoint[]): AudioEndpoint | null {
  const candidates = list.filter((e) => e.isVirtualCableCandidate);
  const named = candidates.filter((e) => CABLE_INPUT.test(e.name.trim()));
  if (named.length === 1) return named[0];
  if (named.length === 0 && candidates.length === 1) return candidates[0];
  return null;
}

export type Tone = 'error' | 'active' | 'success' | 'warning' | 'pending';

export function connectionTone(phase: string): Tone {
  if (phase === 'failed') return 'error';
  if (phase === 'streaming') return 'active';
  if (phase === 'ready') return 'success';
  if (isActivePhase(phase)) return 'warning';
  return 'pending';
}

export function remoteStatusLine(c: ConnectionSnapshot): string {
  if (c.lastError) return c.lastError;
  const streaming = c.phase === 'streaming';
  if (c.remoteModel === 'q5' && c.capabilities) return streaming ? 'Q5 正在录音' : 'Q5 语音已就绪，跟随遥控器开麦／关麦信号';
  if (c.remoteModel === 't1') return streaming ? 'T1 正在录音' : 'T1 已连接，语音键采用单击开始／再次单击停止';
  if (c.capabilities) return '语音功能已确认，可以按住遥控器语音键说话';
  return '连接后即可使用遥控器语音键';
}

export const remoteHeading = (c: ConnectionSnapshot) => c.remoteName || phaseLabel(c.phase);

export function connectButtonText(connecting: boolean, multi: boolean, active: boolean): string {
  if (connecting) return '配对／连接中…';
  if (multi) return '连接并保留其他遥控器';
  if (active) return '切换到此遥控器';
  return '配对并连接';
}

export interface BatteryView {
  level: number | null;
  text: string;
  title: string;
  low: boolean;
  fill: number;
}

export function batteryView(c: ConnectionSnapshot | null): BatteryView {
  const connected = !!c && isConnectedLike(c.phase);
  const raw = c?.batteryLevel;
  const level = connected && Number.isInteger(raw) && (raw as number) >= 0 && (raw as number) <= 100 ? (raw as number) : null;
  const title = !connected
    ? '遥控器未连接'
    : level === null
      ? 'Windows 暂未提供遥控器电量'
      : `遥控器电量 ${level}%（Windows 缓存，随设备上报更新）`;
  return {
    level,
    text: level === null ? '电量未知' : `${level}%`,
    title,
    low: level !== null && level <= 20,
    fill: level === null ? 0 : (16 * level) / 100,
  };
}

export interface ChordPreset {
  label: string;
  keys: string[];
}

export const HOLD_PRESETS: ChordPreset[] = [
  { label: '微信输入法（默认）', keys: ['left_control', 'left_windows'] },
  { label: '关闭', keys: [] },
];

export const chordKey = (keys: readonly string[] | null | undefined) => [...(keys ?? [])].sort().join('+');

export function audioStatusLine(a: AudioSnapshot): string {
  if (a.lastError) return a.lastError;
  return a.selectedEndpointId ? '语音会写入选中的设备' : '不会自动改动系统默认设备，需要在这里明确选择';
}
