// Client of the assistant's local bridge (127.0.0.1, port 8931 unless the shell's configuration
// names another). The program only calls it; a network failure means the assistant is not
// running, and each page words that itself.
//
// Any program of the user can listen on the bridge port, and the browser keeps idle
// connections it opened to such a program and may reuse them later, whoever listens by then:
// the page can neither choose nor check the connection a request goes over. So a call that
// carries a secret (a token, a password, an access code, a service's env or headers, the
// user's instructions) says so with `secret`, and the page never sends it itself: the back end
// (send_radezer_bridge_request) opens a connection of its own, checks that this connection's
// peer is the managed assistant child, and only then sends. Any failure there (not running,
// another listener, no answer in time) and the browser preview fail as an unreachable
// assistant does.

import { HttpError, NetworkError, requestJson, type JsonReply } from './http';
import { invoke } from './ipc';
import { inShell, shellConfig } from './shell';

export const DEFAULT_BRIDGE_PORT = 8931;

// The bridge's origin: the port the shell's configuration carries, else the default.
export function assistantBridge(): string {
  const port = shellConfig()?.assistantBridgePort;
  const valid = typeof port === 'number' && Number.isInteger(port) && port > 0 && port < 65536;
  return 'http://127.0.0.1:' + (valid ? port : DEFAULT_BRIDGE_PORT);
}

export interface BridgeCall {
  method?: 'GET' | 'POST';
  body?: unknown;
  timeoutMs: number;
  // The call carries a secret: the back end sends it, only to the managed assistant (see above).
  secret?: boolean;
}

export const ASSISTANT_NOT_READY = '无法连接岚宝，请确认岚宝已启动';

// A secret call the back end did not deliver (or the preview, which has no back end). It is a
// NetworkError, so every page treats it as it treats an assistant that does not answer.
export class AssistantNotReady extends NetworkError {
  constructor() {
    super(ASSISTANT_NOT_READY, false);
    this.name = 'AssistantNotReady';
  }
}

// A secret call through the back end: its reply is the bridge's, as a page's fetch would give it.
async function sendThroughBackEnd<T>(path: string, method: 'GET' | 'POST', call: BridgeCall): Promise<JsonReply<T>> {
  if (!inShell()) throw new AssistantNotReady();
  let reply: Partial<JsonReply<T>> | null;
  try {
    reply = await invoke<Partial<JsonReply<T>> | null>('send_radezer_bridge_request', {
      path,
      method,
      ...(call.body === undefined ? {} : { body: call.body }),
      timeoutMs: call.timeoutMs,
    });
  } catch {
    throw new AssistantNotReady();
  }
  if (!reply || typeof reply !== 'object' || typeof reply.status !== 'number' || !Number.isInteger(reply.status)) throw new AssistantNotReady();
  return { status: reply.status, body: (reply.body ?? null) as T, isJson: reply.isJson === true };
}

// The bridge's reply as it came (any status).
export async function requestBridge<T = unknown>(path: string, call: BridgeCall): Promise<JsonReply<T>> {
  const method = call.method ?? (call.body === undefined ? 'GET' : 'POST');
  if (call.secret) return sendThroughBackEnd<T>(path, method, call);
  return requestJson<T>(assistantBridge() + path, { method, body: call.body, timeoutMs: call.timeoutMs });
}

// A non-success status carries {error}; its text becomes the error message, or `fallback`.
export async function callAssistant<T = Record<string, unknown>>(path: string, call: BridgeCall, fallback = '操作未完成'): Promise<T> {
  const reply = await requestBridge<T & { error?: unknown }>(path, call);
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
