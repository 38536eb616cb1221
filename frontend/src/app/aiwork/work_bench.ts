// The AI work bench: the work-state service behind the assistant bridge (/ai-work-*), its
// labels and the small rules the pages share.

import { callAssistantOk as callAssistant, turnOnText } from '../../bridge/assistant';
import { userErrorText } from '../../bridge/failure';

export const WORK_UNREACHABLE = '请开启岚宝 AI 后重试';

// A failed work-bench call as its cards show it: the service's own text, else WORK_UNREACHABLE
// (a slow or busy assistant as the back end words it).
export function workFailure(e: unknown): string {
  return userErrorText(e, WORK_UNREACHABLE, turnOnText(e, WORK_UNREACHABLE));
}

// GET /ai-work-{name} without a body, POST with one.
export function workCall<T = Record<string, unknown>>(name = 'state', body?: Record<string, unknown>): Promise<T> {
  const timeoutMs = name === 'scenes' ? 20000 : name === 'action' ? 8000 : 3000;
  return callAssistant<T>('/ai-work-' + name, { body, timeoutMs }, WORK_UNREACHABLE);
}

export const AI_SOURCES: [string, string][] = [
  ['kimi', 'Kimi'],
  ['workbuddy', 'WorkBuddy'],
  ['qclaw', 'QClaw'],
  ['codex', 'Codex'],
  ['other', '其他 AI'],
];

export const WORK_STATES: [string, string][] = [
  ['working', '工作中'],
  ['success', '已完成'],
  ['paused', '已暂停'],
  ['stopped', '已停止'],
  ['question', '正在提问'],
  ['waiting_reply', '等待回复'],
  ['permission', '等待授权'],
  ['error', '执行失败'],
  ['attention', '需要关注'],
  ['idle', '空闲'],
  ['off', '休眠'],
  ['unknown', '状态未确认'],
];

export const CAPSULE_CONTENT: [string, string][] = [
  ['transcription', '语音转写'],
  ['ai_reply', 'AI回复'],
  ['software_status', '软件工作状态'],
  ['key_scene', '全局／软件按键场景'],
];

const HEX = /^#[0-9a-fA-F]{6}$/;
export function isColour(text: unknown): text is string {
  return typeof text === 'string' && HEX.test(text);
}

// Text colour for a coloured background: dark text on light colours.
export function textColourOn(background: string): string {
  if (!isColour(background)) return '#111111';
  const r = parseInt(background.slice(1, 3), 16);
  const g = parseInt(background.slice(3, 5), 16);
  const b = parseInt(background.slice(5, 7), 16);
  return 0.299 * r + 0.587 * g + 0.114 * b > 155 ? '#111111' : '#ffffff';
}

export interface CodexReply {
  event_received?: boolean;
  configured?: boolean;
  files_ready?: boolean;
  message?: string;
}

// The numbered line of one Codex set-up operation.
export function codexResultText(n: number, configure: boolean, reply: CodexReply): string {
  const head = `第 ${n} 次操作：` + (configure ? (reply.configured ? '配置完成' : '配置未完成') : '检查完成') + '。';
  if (reply.event_received) return head + '最近两小时收到过状态事件。';
  if (reply.configured) return head + '尚未收到状态事件；配置就绪不代表已经接通，请查看下方首次信任说明。';
  return head + (reply.message ?? '');
}

export function codexFailureText(n: number, configure: boolean, error: string): string {
  return `第 ${n} 次操作：` + (configure ? '配置' : '检查') + '未完成。' + error + '。请确认工作状态采集服务已连接后重试。';
}

export interface AdapterStatus {
  source: string;
  event_received?: boolean;
  configured?: boolean;
  prepared?: boolean;
  files_ready?: boolean;
  message?: string;
}

export function adapterStatusText(a: AdapterStatus): string {
  if (a.event_received) return '已收到事件';
  if (a.configured) return '已配置 · 等待事件';
  if (a.prepared) return '组件已准备 · 等待启用';
  return '未配置';
}

export interface Completion {
  id: string;
  unread?: boolean;
  updated?: number;
  summary?: string;
}

// The completion to show: the server's choice, else the current one while still listed, else
// the first.
export function chooseCompletion(list: Completion[], serverChoice: unknown, current: string | null): string | null {
  if (typeof serverChoice === 'string' && list.some((c) => c.id === serverChoice)) return serverChoice;
  if (current && list.some((c) => c.id === current)) return current;
  return list[0]?.id ?? null;
}

function clock(seconds: number | undefined): string {
  if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
  const d = new Date(seconds * 1000);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${p(d.getHours())}:${p(d.getMinutes())}`;
}

export function completionOption(c: Completion): string {
  const preview = c.summary && c.summary.trim() ? [...c.summary].slice(0, 32).join('') : '未提供预览';
  return (c.unread ? '未读 · ' : '') + clock(c.updated) + ' · ' + preview;
}

export const FILE_JOB_LABELS: Record<string, string> = {
  running: '后台处理中',
  completed: '已完成',
  failed: '失败',
  partial: '部分完成，需核对',
  interrupted: '已中断，需核对',
};

export const WORK_SERVICE_DOWN = '工作状态采集服务未连接，暂时无法接收工作状态。胶囊仍可显示按键场景。';
