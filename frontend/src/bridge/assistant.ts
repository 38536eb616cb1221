// Client of the assistant's local bridge (127.0.0.1:8931). The program only calls it; a
// network failure means the assistant is not running, and each page words that itself.

import { HttpError, requestJson } from './http';

export const ASSISTANT_BRIDGE = 'http://127.0.0.1:8931';

export interface BridgeCall {
  method?: 'GET' | 'POST';
  body?: unknown;
  timeoutMs: number;
}

// A non-success status carries {error}; its text becomes the error message, or `fallback`.
export async function callAssistant<T = Record<string, unknown>>(path: string, call: BridgeCall, fallback = '操作未完成'): Promise<T> {
  const reply = await requestJson<T & { error?: unknown }>(ASSISTANT_BRIDGE + path, {
    method: call.method ?? (call.body === undefined ? 'GET' : 'POST'),
    body: call.body,
    timeoutMs: call.timeoutMs,
  });
  if (reply.status < 200 || reply.status >= 300) {
    const error = reply.body && typeof reply.body === 'object' ? (reply.body as { error?: unknown }).error : undefined;
    throw new HttpError(typeof error === 'string' && error.trim() ? error : fallback, reply.status, reply.body);
  }
  return reply.body;
}

// As callAssistant, and a reply that says {ok: false} fails with its error too.
export async function callAssistantOk<T = Record<string, unknown>>(path: string, call: BridgeCall, fallback = '操作未完成'): Promise<T> {
  const body = await callAssistant<T & { ok?: unknown; error?: unknown }>(path, call, fallback);
  if (body && typeof body === 'object' && body.ok === false) {
    const error = body.error;
    throw new HttpError(typeof error === 'string' && error.trim() ? error : fallback, 200, body);
  }
  return body;
}

export const assistant = {
  groupWatch: (body?: Record<string, unknown>) =>
    callAssistant('/group-watch', { body, timeoutMs: body && (body.action === 'follow' || body.action === 'collect') ? 180000 : 5000 }, '群聊关注不可用'),
  dailyFeedback: (body?: Record<string, unknown>) => callAssistant('/daily-feedback', { body, timeoutMs: 12000 }, '操作未完成'),
};
