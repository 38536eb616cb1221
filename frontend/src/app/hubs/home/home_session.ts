// Requests of the Home System page to the automation base: each with its own 20 s limit, all
// aborted when the page closes, a 401 ending the cloud session.

import { CloudClient, replyMessage, replySucceeded, type CloudReplyBody } from '../../../bridge/cloud';
import { NetworkError } from '../../../bridge/http';
import { clearAccount, exchangeSessionToken, sessionToken, type SessionResult } from '../../../cloud/account';

export const HOME_TIMEOUT_MS = 20000;
export const EXPIRED_TEXT = '家居访问登录已失效，请重新认证；账号隔离缓存将重新加载，本机预设和手动家居连接设置已保留。';

export class HomeRequestError extends Error {
  constructor(
    message: string,
    readonly status: number | null,
    readonly body: CloudReplyBody | null = null,
    readonly timedOut = false,
  ) {
    super(message);
    this.name = 'HomeRequestError';
  }
}

export function sessionMessage(result: SessionResult): string | null {
  switch (result.kind) {
    case 'ok':
    case 'stale':
      return null;
    case 'no_account':
      return '请先在当前服务器登录岚咏云端账号，取得家居访问权限后再用米家账号扫码授权。';
    case 'expired':
      return EXPIRED_TEXT;
    case 'forbidden':
      return '当前账号没有家居访问权限，请检查账号授权；本机预设已保留。';
    case 'failed':
      return '家居会话未建立，请重新登录岚咏云端账号；本机预设已保留。';
    case 'timeout':
      return '家居登录连接超时，请重试；原缓存和本机预设已保留';
    case 'network':
      return '家居登录连接失败，请重试；原缓存和本机预设已保留';
  }
}

export class HomeSession {
  private readonly closing = new AbortController();
  constructor(readonly client: CloudClient = new CloudClient()) {}

  get closed(): boolean {
    return this.closing.signal.aborted;
  }

  close(): void {
    this.closing.abort();
  }

  async ensure(): Promise<SessionResult> {
    const token = sessionToken();
    if (token) return { kind: 'ok', token };
    return exchangeSessionToken(this.client, this.closing.signal, HOME_TIMEOUT_MS);
  }

  // Resolves with a 2xx JSON body (its ok/code not judged); fails with HomeRequestError.
  async call(method: 'GET' | 'POST', path: string, body?: Record<string, unknown>): Promise<CloudReplyBody> {
    const token = sessionToken();
    if (!token) throw new HomeRequestError('家居会话未建立，请重新登录岚咏云端账号；本机预设已保留。', null);
    let reply;
    try {
      reply = await this.client.automation<CloudReplyBody>(method, path, token, { body, timeoutMs: HOME_TIMEOUT_MS, signal: this.closing.signal });
    } catch (e) {
      const timedOut = e instanceof NetworkError && e.timedOut;
      throw new HomeRequestError(timedOut ? 'timeout' : 'network', null, null, timedOut || e instanceof NetworkError);
    }
    if (reply.status === 401) {
      clearAccount();
      throw new HomeRequestError(EXPIRED_TEXT, 401);
    }
    if (reply.status < 200 || reply.status >= 300 || !reply.isJson || !reply.body) {
      throw new HomeRequestError(replyMessage(reply.body) ?? 'HTTP ' + reply.status, reply.status, reply.body);
    }
    return reply.body;
  }
}

export { replyMessage, replySucceeded };
