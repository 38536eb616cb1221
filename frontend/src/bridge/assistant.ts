// Client of the assistant's local bridge (127.0.0.1, the port the back end knows). The
// program only calls it; a network failure means the assistant is not running or did not
// answer, and each page words that itself.
//
// Any program of the user can listen on the bridge port, and the browser keeps idle
// connections it opened to such a program and may reuse them later, whoever listens by then:
// a page can neither choose nor check the connection a request goes over. So the page never
// opens one: every call goes to the back end (send_radezer_bridge_request), which opens a
// connection of its own, checks that its peer is the managed assistant child, and only then
// sends. The browser preview has no back end: there every call fails as an unreachable
// assistant does.

import { HttpError, NetworkError, type JsonReply } from './http';
import { CommandError, invoke } from './ipc';
import { inShell } from './shell';

export interface BridgeCall {
  method?: 'GET' | 'POST';
  body?: unknown;
  timeoutMs: number;
}

// What a relayed call's reply may take beyond the call's own limit: the back end's dispatch
// and the reply's way back over the event stream.
const RELAY_REPLY_MARGIN_MS = 5000;

// The back end's refusals for a request it could not deliver, as it words them.
export const ASSISTANT_NOT_READY = '无法连接岚宝，请确认岚宝已启动';
export const ASSISTANT_TIMED_OUT = '岚宝响应超时，请稍后重试';
export const ASSISTANT_BUSY = '岚宝请求过多，请稍后重试';
// The assistant answered with more than the back end reads for a page: not a network failure
// (it runs), so it stays the command error it is and reads as its own text.
export const ASSISTANT_REPLY_TOO_LARGE = '岚宝返回的数据过大，无法显示';
// The assistant began its reply and its connection ended before the reply did: it runs, so
// this too stays the command error it is.
export const ASSISTANT_REPLY_CUT_SHORT = '岚宝的响应不完整，请稍后重试';

// The assistant did not get the call (no child, another listener, a failed connection; or
// the preview), or got it and did not answer within its time limit (`timedOut`). It is a
// NetworkError, so every page treats it as it treats a server that does not answer.
export class AssistantNotReady extends NetworkError {
  constructor(timedOut = false) {
    super(timedOut ? ASSISTANT_TIMED_OUT : ASSISTANT_NOT_READY, timedOut);
    this.name = 'AssistantNotReady';
  }
}

// A page's text that asks the user to turn the assistant on, for a call that did not go
// through. An assistant that did not answer in time, had no room for the call, answered
// more than a page can take or whose reply was cut short is on: the back end's own text for
// that is shown instead.
export function turnOnText(error: unknown, text: string): string {
  if (error instanceof AssistantNotReady && error.timedOut) return ASSISTANT_TIMED_OUT;
  if (error instanceof NetworkError && error.message === ASSISTANT_BUSY) return ASSISTANT_BUSY;
  if (error instanceof Error && !(error instanceof NetworkError)) {
    if (error.message === ASSISTANT_REPLY_TOO_LARGE || error.message === ASSISTANT_REPLY_CUT_SHORT) return error.message;
  }
  return text;
}

// The back end's refusal as a page sees it. Its own texts for an undelivered call become
// network failures; any other (an argument refusal, the shell refusing the window, a broken
// shell connection) is not about the assistant and stays what it is.
function undelivered(error: unknown): unknown {
  if (!(error instanceof CommandError)) return error;
  switch (error.message) {
    case ASSISTANT_NOT_READY:
      return new AssistantNotReady();
    case ASSISTANT_TIMED_OUT:
      return new AssistantNotReady(true);
    case ASSISTANT_BUSY:
      return new NetworkError(ASSISTANT_BUSY, false);
    default:
      return error;
  }
}

// The bridge's reply as it came (any status), as the back end relayed it.
export async function requestBridge<T = unknown>(path: string, call: BridgeCall): Promise<JsonReply<T>> {
  if (!inShell()) throw new AssistantNotReady();
  const method = call.method ?? (call.body === undefined ? 'GET' : 'POST');
  let reply: Partial<JsonReply<T>> | null;
  try {
    reply = await invoke<Partial<JsonReply<T>> | null>(
      'send_radezer_bridge_request',
      { path, method, ...(call.body === undefined ? {} : { body: call.body }), timeoutMs: call.timeoutMs },
      // The back end answers within the call's own limit, whatever happens to the page's
      // stream meanwhile: a long call outlives a reconnect.
      { replyWithinMs: call.timeoutMs + RELAY_REPLY_MARGIN_MS },
    );
  } catch (e) {
    throw undelivered(e);
  }
  if (!reply || typeof reply !== 'object' || typeof reply.status !== 'number' || !Number.isInteger(reply.status)) throw new AssistantNotReady();
  return { status: reply.status, body: (reply.body ?? null) as T, isJson: reply.isJson === true };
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
