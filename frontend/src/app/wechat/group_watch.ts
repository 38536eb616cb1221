// Group watch: the assistant follows one WeChat group and keeps its to-dos and a summary.

import { assistant, turnOnText } from '../../bridge/assistant';
import { userErrorText } from '../../bridge/failure';
import type { Todo } from '../services';

export interface GroupWatchState {
  config?: { group_name?: string; enabled?: boolean };
  todos?: Todo[];
  snapshot_id?: string;
  document?: string;
  [key: string]: unknown;
}

export const GROUP_WATCH_OFFLINE = '暂时未连接到岚宝，请稍候；也可以到岚宝 AI 页面检查启动状态。';

export function groupWatchError(e: unknown): string {
  return userErrorText(e, '无法连接岚宝，请确认岚宝已启动', turnOnText(e, GROUP_WATCH_OFFLINE));
}

export async function groupWatchCall(body?: Record<string, unknown>): Promise<GroupWatchState> {
  const r = (await assistant.groupWatch(body)) as GroupWatchState & { ok?: unknown; error?: unknown };
  if (r && typeof r === 'object' && r.ok === false) throw new Error(typeof r.error === 'string' && r.error.trim() ? r.error : '群聊关注不可用');
  return r;
}

export function documentFileName(now: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `群聊关注-${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}.md`;
}
