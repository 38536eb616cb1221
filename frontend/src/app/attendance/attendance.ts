// The attendance (lesson) account held by the assistant bridge.

import { callAssistantOk as callAssistant, turnOnText } from '../../bridge/assistant';
import { NetworkError } from '../../bridge/http';

export interface AttendanceState {
  user?: { name?: string } | null;
  spaces?: { id: string; name: string; role: 'owner' | 'teacher' | string }[];
  space?: { id: string; name?: string } | string | null;
  enabled?: boolean;
}

export const ATTENDANCE_OFFLINE = '课时账号服务暂未连接，请确认岚宝服务已启动。';

export class AttendanceError extends Error {}

export async function attendanceCall(body: Record<string, unknown>): Promise<AttendanceState> {
  let r: AttendanceState & { error?: unknown };
  try {
    r = await callAssistant<AttendanceState & { error?: unknown }>('/attendance-account', { body, timeoutMs: 20000 }, '课时账号请求失败');
  } catch (e) {
    throw e instanceof NetworkError ? new AttendanceError(turnOnText(e, ATTENDANCE_OFFLINE)) : e;
  }
  if (r && typeof r === 'object' && typeof r.error === 'string' && r.error.trim()) throw new AttendanceError(r.error);
  return r;
}

export interface Credentials {
  username: string;
  password: string;
  confirm?: string;
  name?: string;
  space_id?: string;
}

// Returns the problem with the form, or null.
export function credentialProblem(c: Credentials, register: boolean): string | null {
  const u = c.username.trim();
  if (u.length < 3 || u.length > 64) return '用户名需 3 到 64 个字符';
  if (register) {
    if (c.password.length < 10 || c.password.length > 128) return '密码需 10 到 128 个字符';
    if (c.password !== c.confirm) return '两次密码不一致';
    if ((c.name ?? '').trim().length > 40) return '姓名不能超过 40 个字符';
  } else if (!c.password) {
    return '请输入密码';
  }
  return null;
}
