// "从账号同步微信预设": the account's WeChat presets merged into the local ones. Nothing local
// is removed; an alias that points elsewhere here stays as it is.

import { CloudClient, replyMessage, replySucceeded } from '../../bridge/cloud';
import { NetworkError } from '../../bridge/http';
import { accountToken, exchangeSessionToken } from '../../cloud/account';
import { mergeRemote, type ContactRow } from './presets';

export class SyncError extends Error {}

export interface SyncResult {
  list: ContactRow[];
  added: number;
  conflicts: number;
}

export async function syncFromAccount(client: CloudClient, local: ContactRow[], write: (list: ContactRow[]) => Promise<void>): Promise<SyncResult> {
  const started = performance.now();
  console.info('wechat_contact_sync phase=request');
  try {
    const account = accountToken();
    if (!account) throw new SyncError('请先在「我的 → 云端账号」登录，再同步微信预设');
    const session = await exchangeSessionToken(client);
    if (session.kind === 'stale' || accountToken() !== account) throw new SyncError('云端账号已切换，未同步，请重试');
    if (session.kind !== 'ok') {
      const msg = 'message' in session ? session.message : null;
      throw new SyncError(msg ?? '云端登录已失效，请重新登录；本机微信预设已保留');
    }
    let contacts: unknown;
    try {
      const reply = await client.automation<{ contacts?: unknown }>('GET', '/api/wechat/contacts', session.token, { timeoutMs: 12000 });
      if (accountToken() !== account) throw new SyncError('云端账号已切换，未同步，请重试');
      const ok = reply.status >= 200 && reply.status < 300 && (replySucceeded(reply.body) || Array.isArray(reply.body?.contacts));
      if (!ok || !Array.isArray(reply.body?.contacts)) throw new SyncError(replyMessage(reply.body) ?? '微信云端预设读取失败，本机内容已保留');
      contacts = reply.body.contacts;
    } catch (e) {
      if (e instanceof SyncError) throw e;
      throw new SyncError(e instanceof NetworkError ? '微信云端预设读取失败，本机内容已保留' : '微信云端预设读取失败，本机内容已保留');
    }
    const merged = mergeRemote(local, contacts);
    if (merged.added > 0) await write(merged.list);
    console.info(
      `wechat_contact_sync phase=completed added=${merged.added} conflicts=${merged.conflicts} elapsed_ms=${Math.round(performance.now() - started)}`,
    );
    return merged;
  } catch (e) {
    console.info(`wechat_contact_sync phase=failed elapsed_ms=${Math.round(performance.now() - started)}`);
    throw e;
  }
}

export function syncMessage(r: SyncResult): string {
  return '已从账号补充 ' + r.added + ' 条叫法；' + r.conflicts + ' 条冲突保留本机，未删除已有联系人';
}
