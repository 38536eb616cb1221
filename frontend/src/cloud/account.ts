// The cloud account as the front end holds it: the tokens in browser storage, the account
// session they make, the requests to the account base address with their common failure
// texts, and the exchange of the account token for the session token of the automation base.
//
// Tokens live only in browser storage (the shell's browser profile is private to the user);
// they are never written to the console, the back end or an exported file.

import { reactive } from 'vue';
import { CloudClient, cloudBases, normaliseBase, replyMessage, replySucceeded, type CloudBases, type CloudReplyBody } from '../bridge/cloud';
import { NetworkError } from '../bridge/http';
import { readLocal, removeLocal, writeLocal } from '../startup/storage';

export const ACCOUNT_TOKEN_KEY = 'quelto.cloud.token';
export const TOKEN_ISSUER_KEY = 'quelto.cloud.tokenIssuer';
export const USER_KEY = 'quelto.cloud.user';
export const SESSION_TOKEN_KEY = 'quelto.velsora.token';
export const MIJIA_CACHE_KEY = 'quelto.home.mijia.cache';
export const TUYA_CACHE_KEY = 'quelto.home.tuya.cache';

// Window events: the session token changed; the account token changed.
export const CLOUD_SESSION_CHANGED = 'mivora.cloud-session-changed';
export const ATTENDANCE_SESSION_CHANGED = 'mivora.attendance-session-changed';

export const ACCOUNT_TIMEOUT_MS = 12000;

export interface CloudUser {
  phone?: string;
  nickname?: string;
  // Older stored values.
  userId?: string | number;
}

// The account session used by backups and the binding context: a token issued by the
// configured account base address. `identity` changes whenever either changes.
export interface AccountSession {
  origin: string;
  token: string;
  identity: string;
}

function notify(name: string): void {
  if (typeof window !== 'undefined') window.dispatchEvent(new Event(name));
}

export function accountToken(): string | null {
  const token = readLocal(ACCOUNT_TOKEN_KEY);
  return token ? token : null;
}

export function tokenIssuer(): string | null {
  return normaliseBase(readLocal(TOKEN_ISSUER_KEY));
}

export function sessionToken(): string | null {
  const token = readLocal(SESSION_TOKEN_KEY);
  return token ? token : null;
}

export function readUser(): CloudUser | null {
  const text = readLocal(USER_KEY);
  if (!text) return null;
  try {
    const value = JSON.parse(text) as unknown;
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as CloudUser) : null;
  } catch {
    return null;
  }
}

export function accountSession(bases: CloudBases = cloudBases()): AccountSession | null {
  const token = accountToken();
  if (!token || tokenIssuer() !== bases.accountBase) return null;
  return { origin: bases.accountBase, token, identity: JSON.stringify([bases.accountBase, token]) };
}

// Setting the session token drops both home device caches when the value changes (they belong
// to one account) and tells the pages and services.
export function setSessionToken(value: string | null): void {
  const before = sessionToken();
  if (value) writeLocal(SESSION_TOKEN_KEY, value);
  else removeLocal(SESSION_TOKEN_KEY);
  if ((value || null) !== before) {
    removeLocal(MIJIA_CACHE_KEY);
    removeLocal(TUYA_CACHE_KEY);
  }
  notify(CLOUD_SESSION_CHANGED);
  refreshCloudAccount();
}

export function setAccountToken(value: string | null): void {
  if (value) writeLocal(ACCOUNT_TOKEN_KEY, value);
  else removeLocal(ACCOUNT_TOKEN_KEY);
  notify(ATTENDANCE_SESSION_CHANGED);
  refreshCloudAccount();
}

// A successful sign-in: the session token of a previous account goes first.
export function storeSignIn(issuer: string, token: string, user: CloudUser): void {
  setSessionToken(null);
  writeLocal(TOKEN_ISSUER_KEY, issuer);
  writeLocal(USER_KEY, JSON.stringify({ phone: user.phone, nickname: user.nickname }));
  setAccountToken(token);
}

// Signs out locally: session token, account token and user.
export function clearAccount(): void {
  setSessionToken(null);
  removeLocal(USER_KEY);
  setAccountToken(null);
}

// Reactive view of the stored account for pages; refreshed by every write above and by other
// windows' storage changes.
export const cloudAccount = reactive({ signedIn: false, user: null as CloudUser | null, hasSession: false, revision: 0 });

export function refreshCloudAccount(): void {
  cloudAccount.signedIn = accountSession() !== null;
  cloudAccount.user = cloudAccount.signedIn ? readUser() : null;
  cloudAccount.hasSession = sessionToken() !== null;
  cloudAccount.revision += 1;
}

if (typeof window !== 'undefined') {
  window.addEventListener('storage', refreshCloudAccount);
  refreshCloudAccount();
}

// A failure of an account-base request, worded for the user; `status` is the HTTP status when
// the service answered.
export class CloudRequestError extends Error {
  readonly status: number | null;
  readonly body: unknown;
  constructor(message: string, status: number | null, body: unknown = null) {
    super(message);
    this.name = 'CloudRequestError';
    this.status = status;
    this.body = body;
  }
}

export interface AccountCall {
  // null sends the request anonymously.
  token: string | null;
  body?: unknown;
  timeoutMs?: number;
  signal?: AbortSignal;
}

// One request to the account base address. Resolves with the reply body of a 2xx JSON reply
// (the caller decides on ok/code); a 401 signs out locally first. A NetworkError (timeout,
// redirect, no answer) passes through for the caller to word.
export async function accountRequest(
  client: CloudClient,
  method: 'GET' | 'POST' | 'PUT',
  path: string,
  call: AccountCall,
): Promise<CloudReplyBody> {
  const reply = await client.account<CloudReplyBody>(method, path, call.token, {
    body: call.body,
    timeoutMs: call.timeoutMs ?? ACCOUNT_TIMEOUT_MS,
    signal: call.signal,
  });
  if (reply.status === 401) {
    clearAccount();
    const error = reply.isJson ? replyMessage(reply.body) : null;
    throw new CloudRequestError(error ?? '登录已失效，请重新登录；账号隔离缓存将重新加载，本机预设已保留。', 401, reply.body);
  }
  if (!reply.isJson || !reply.body || typeof reply.body !== 'object') {
    throw new CloudRequestError('云端返回的不是有效数据（HTTP ' + reply.status + '），请核对服务地址；本机预设已保留', reply.status);
  }
  if (reply.status < 200 || reply.status >= 300) {
    throw new CloudRequestError('云端服务返回 HTTP ' + reply.status + '，请稍后重试；本机预设已保留', reply.status, reply.body);
  }
  return reply.body;
}

export { replyMessage, replySucceeded };

// Outcome of exchanging the account token for a session token.
export type SessionResult =
  | { kind: 'ok'; token: string }
  // No account token, or one issued by another account base address.
  | { kind: 'no_account' }
  // 401: the account token expired; it, the user and the session token are cleared.
  | { kind: 'expired'; message: string | null }
  // 403: the account has no home access.
  | { kind: 'forbidden'; message: string | null }
  | { kind: 'failed'; message: string | null }
  | { kind: 'timeout' }
  | { kind: 'network' }
  // The account token changed while the exchange ran: the result was discarded.
  | { kind: 'stale' };

// The stored session token, or a new one from the exchange (stored, with its notification).
export async function ensureSessionToken(client: CloudClient, signal?: AbortSignal): Promise<SessionResult> {
  const existing = sessionToken();
  if (existing) return { kind: 'ok', token: existing };
  return exchangeSessionToken(client, signal);
}

// Always asks the service (the stored session token is replaced on success).
export async function exchangeSessionToken(client: CloudClient, signal?: AbortSignal, timeoutMs = 20000): Promise<SessionResult> {
  const session = accountSession({ accountBase: client.accountBase, automationBase: client.automationBase });
  if (!session) return { kind: 'no_account' };
  let reply;
  try {
    reply = await client.account<CloudReplyBody>('POST', '/api/velsora/session', null, {
      body: { quelto_token: session.token },
      timeoutMs,
      signal,
    });
  } catch (e) {
    if (accountToken() !== session.token) return { kind: 'stale' };
    return e instanceof NetworkError && e.timedOut ? { kind: 'timeout' } : { kind: 'network' };
  }
  if (accountToken() !== session.token) return { kind: 'stale' };
  const message = reply.isJson ? replyMessage(reply.body) : null;
  if (reply.status === 401) {
    clearAccount();
    return { kind: 'expired', message };
  }
  if (reply.status === 403) return { kind: 'forbidden', message };
  const token = reply.body?.token;
  if (reply.status >= 200 && reply.status < 300 && replySucceeded(reply.body) && typeof token === 'string' && token) {
    setSessionToken(token);
    return { kind: 'ok', token };
  }
  return { kind: 'failed', message };
}

// A 401 from the automation base: the session token and the account behind it are gone.
export function expireSession(): void {
  clearAccount();
}
