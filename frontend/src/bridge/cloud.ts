// Client of the maker's cloud service. Both base addresses come at run time from the shell's
// bootstrap script and must be https: the automation base would otherwise carry the session
// token and PC commands in the clear. Redirects are errors, so a token never follows one.
// Tokens never travel in a URL (addresses end up in logs and histories): the account token and
// the session token go as a Bearer header; POST bodies to the automation base also carry the
// session token as the `token` field the service reads there.

import { shellConfig } from './shell';
import { HttpError, requestJson, type JsonReply } from './http';

export const DEFAULT_ACCOUNT_BASE = 'https://account.narvelo.com';
export const DEFAULT_AUTOMATION_BASE = 'https://automation.narvelo.com';

export interface CloudBases {
  accountBase: string;
  automationBase: string;
}

// An https address without user, password, query or fragment, trailing slashes removed;
// null for anything else.
export function normaliseBase(text: unknown): string | null {
  if (typeof text !== 'string') return null;
  let url: URL;
  try {
    url = new URL(text.trim());
  } catch {
    return null;
  }
  if (url.protocol !== 'https:' || url.username || url.password || url.search || url.hash) return null;
  if (text.includes('?') || text.includes('#')) return null;
  return (url.origin + url.pathname).replace(/\/+$/, '');
}

export function cloudBases(): CloudBases {
  const cfg = shellConfig()?.cloud;
  return {
    accountBase: normaliseBase(cfg?.accountBase) ?? DEFAULT_ACCOUNT_BASE,
    automationBase: normaliseBase(cfg?.automationBase) ?? DEFAULT_AUTOMATION_BASE,
  };
}

export interface CloudReplyBody {
  ok?: boolean;
  code?: number;
  msg?: string;
  message?: string;
  error?: string;
  [key: string]: unknown;
}

export function replySucceeded(body: unknown): boolean {
  if (!body || typeof body !== 'object') return false;
  const b = body as CloudReplyBody;
  return b.ok === true || b.code === 0;
}

export function replyMessage(body: unknown): string | null {
  if (!body || typeof body !== 'object') return null;
  const b = body as CloudReplyBody;
  for (const m of [b.msg, b.message, b.error]) if (typeof m === 'string' && m.trim()) return m;
  return null;
}

export interface CloudCall {
  body?: unknown;
  timeoutMs?: number;
  // Aborts the request from outside (a page that closes); reported as a NetworkError.
  signal?: AbortSignal;
}

export class CloudClient {
  private readonly bases: CloudBases;
  private readonly fetchFn?: typeof fetch;

  constructor(bases: CloudBases = cloudBases(), fetchFn?: typeof fetch) {
    const account = normaliseBase(bases.accountBase);
    const automation = normaliseBase(bases.automationBase);
    if (!account || !automation) throw new Error('cloud base addresses must be https');
    this.bases = { accountBase: account, automationBase: automation };
    this.fetchFn = fetchFn;
  }

  get accountBase(): string {
    return this.bases.accountBase;
  }

  get automationBase(): string {
    return this.bases.automationBase;
  }

  // Account base; `accountToken` null sends the request anonymously.
  account<T = CloudReplyBody>(
    method: 'GET' | 'POST' | 'PUT',
    path: string,
    accountToken: string | null,
    call: CloudCall = {},
  ): Promise<JsonReply<T>> {
    const headers: Record<string, string> = {};
    if (accountToken !== null) headers.Authorization = 'Bearer ' + accountToken;
    return requestJson<T>(this.bases.accountBase + path, {
      method,
      headers,
      body: call.body,
      timeoutMs: call.timeoutMs,
      fetch: this.fetchFn,
      signal: call.signal,
    });
  }

  // Automation base with the session token: the Bearer header always, and on POST also the
  // body field `token`.
  automation<T = CloudReplyBody>(
    method: 'GET' | 'POST',
    path: string,
    sessionToken: string,
    call: CloudCall = {},
  ): Promise<JsonReply<T>> {
    const headers = { Authorization: 'Bearer ' + sessionToken };
    if (method === 'GET') {
      return requestJson<T>(this.bases.automationBase + path, { headers, timeoutMs: call.timeoutMs, fetch: this.fetchFn, signal: call.signal });
    }
    const body = { ...((call.body as Record<string, unknown>) ?? {}), token: sessionToken };
    return requestJson<T>(this.bases.automationBase + path, { method, headers, body, timeoutMs: call.timeoutMs, fetch: this.fetchFn, signal: call.signal });
  }

  // POST /api/velsora/session, anonymous: the account token for a session token.
  // 401 = the account token expired, 403 = no home access; both come back as HttpError.
  async exchangeSession(accountToken: string, timeoutMs?: number): Promise<string> {
    const reply = await this.account('POST', '/api/velsora/session', null, { body: { quelto_token: accountToken }, timeoutMs });
    const token = (reply.body as CloudReplyBody | null)?.token;
    if (reply.status >= 200 && reply.status < 300 && replySucceeded(reply.body) && typeof token === 'string' && token) return token;
    throw new HttpError(replyMessage(reply.body) ?? 'HTTP ' + reply.status, reply.status, reply.body);
  }

  // POST /quelto/api/auth/attendance-ticket on the automation base, account token as Bearer.
  async attendanceTicket(accountToken: string, timeoutMs?: number): Promise<string> {
    const reply = await requestJson<CloudReplyBody>(this.bases.automationBase + '/quelto/api/auth/attendance-ticket', {
      method: 'POST',
      headers: { Authorization: 'Bearer ' + accountToken },
      body: {},
      timeoutMs,
      fetch: this.fetchFn,
    });
    const data = reply.body?.data as { ticket?: unknown } | undefined;
    if (reply.status >= 200 && reply.status < 300 && replySucceeded(reply.body) && typeof data?.ticket === 'string') return data.ticket;
    throw new HttpError(replyMessage(reply.body) ?? 'HTTP ' + reply.status, reply.status, reply.body);
  }
}
