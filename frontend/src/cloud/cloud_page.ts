// The account page's rules that do not need the page: form checks, the wording of request
// failures, preset summaries and the payloads of upload and apply.

import type { ButtonMappings } from '../bridge/types';
import { NetworkError } from '../bridge/http';
import { REMOTE_BUTTON, TRIGGER } from '../labels/tables';
import { CloudRequestError } from './account';
import { userErrorText } from '../bridge/failure';

export type SignInMode = 'sms' | 'password' | 'register' | 'forgot';

export interface SignInForm {
  phone: string;
  code: string;
  password: string;
  confirm: string;
  nickname: string;
}

const PHONE = /^1\d{10}$/;
const CODE = /^\d{6}$/;
const NICKNAME = /^[A-Za-z0-9_\u3400-\u9fff]{2,20}$/;

// The first problem of the form for `mode`, or null.
export function formProblem(mode: SignInMode, f: SignInForm): string | null {
  const phone = f.phone.trim();
  if (mode === 'password') return phone && f.password ? null : '请输入手机号和密码';
  if (!PHONE.test(phone)) return '请输入正确的 11 位手机号';
  if (mode === 'sms') return CODE.test(f.code.trim()) ? null : '请输入 6 位短信验证码';
  if (mode === 'register') {
    if (f.password.length < 6) return '密码至少 6 位';
    if (f.password !== f.confirm) return '两次输入的密码不一致';
    const nick = f.nickname.trim();
    if (nick && !NICKNAME.test(nick)) return '昵称只支持 2-20 位中英文、数字或下划线';
    return null;
  }
  if (!CODE.test(f.code.trim())) return '请输入 6 位短信验证码';
  if (f.password.length < 6) return '新密码至少 6 位';
  if (f.password !== f.confirm) return '两次输入的密码不一致';
  return null;
}

export const validPhone = (phone: string) => PHONE.test(phone.trim());

export interface FailureTexts {
  timeout: string;
  network: string;
}

// A request failure as the page shows it: its own text for a refusal, else the page's words.
export function requestFailure(e: unknown, texts: FailureTexts): string {
  if (e instanceof NetworkError) return e.timedOut ? texts.timeout : texts.network;
  if (e instanceof CloudRequestError) return e.message;
  return userErrorText(e, texts.network);
}

const TYPE_WORD: Record<string, string> = {
  shortcut: '快捷键',
  open_app: '打开应用',
  scroll: '滚动',
  mouse_click: '鼠标点击',
  mouse_move: '鼠标移动',
};

// "确定 单击:快捷键 / 长按:滚动；返回 单击:打开应用"
export function presetSummary(payload: unknown): string {
  const actions = (payload as { actions?: unknown } | null)?.actions;
  if (!actions || typeof actions !== 'object') return '';
  const parts: string[] = [];
  for (const [button, cells] of Object.entries(actions as Record<string, unknown>)) {
    if (!cells || typeof cells !== 'object') continue;
    const triggers: string[] = [];
    for (const trigger of ['single', 'double', 'long']) {
      const type = (cells as Record<string, { type?: unknown } | null>)[trigger]?.type;
      if (typeof type === 'string' && type !== 'disabled') triggers.push((TRIGGER[trigger] ?? trigger) + ':' + (TYPE_WORD[type] ?? type));
    }
    if (triggers.length) parts.push((REMOTE_BUTTON[button] ?? button) + ' ' + triggers.join(' / '));
  }
  return parts.join('；');
}

// "本机配置 12/05 09:07"
export function uploadName(now: Date): string {
  const two = (n: number) => String(n).padStart(2, '0');
  return `本机配置 ${two(now.getMonth() + 1)}/${two(now.getDate())} ${two(now.getHours())}:${two(now.getMinutes())}`;
}

const KNOWN_TYPES = ['disabled', 'shortcut', 'open_app', 'scroll', 'mouse_click', 'mouse_move'];

// The mappings of a downloaded preset: every cell of a button it names keeps a known action,
// anything else (a missing trigger too) is off.
export function presetMappings(payload: { enabled?: unknown; actions?: unknown; applications?: unknown }): ButtonMappings {
  const actions: ButtonMappings['actions'] = {};
  for (const [button, cells] of Object.entries((payload.actions as Record<string, Record<string, { type?: unknown } | null>>) ?? {})) {
    const out: Record<string, unknown> = {};
    for (const trigger of ['single', 'double', 'long']) {
      const action = cells?.[trigger];
      out[trigger] = action && KNOWN_TYPES.includes(String(action.type)) ? action : { type: 'disabled' };
    }
    actions[button] = out as ButtonMappings['actions'][string];
  }
  const mappings: ButtonMappings = { enabled: payload.enabled !== false, actions };
  if (Array.isArray(payload.applications)) mappings.applications = payload.applications as ButtonMappings['applications'];
  return mappings;
}
