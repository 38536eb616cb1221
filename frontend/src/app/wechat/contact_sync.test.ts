import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CloudClient } from '../../bridge/cloud';
import { ACCOUNT_TOKEN_KEY, TOKEN_ISSUER_KEY } from '../../cloud/account';
import { syncFromAccount, syncMessage } from './contact_sync';
import type { ContactRow } from './presets';

const BASES = { accountBase: 'https://account.test', automationBase: 'https://automation.test' };
const LOCAL: ContactRow[] = [{ alias: '老王', exact: '王小明', kind: '联系人' }];

function json(body: unknown, status = 200) {
  return new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
}

describe('WeChat presets from the account', () => {
  let requests: { url: string; init: RequestInit }[];
  beforeEach(() => {
    localStorage.clear();
    localStorage.setItem(ACCOUNT_TOKEN_KEY, 'acct-1');
    localStorage.setItem(TOKEN_ISSUER_KEY, BASES.accountBase);
    requests = [];
    vi.spyOn(console, 'info').mockImplementation(() => {});
  });
  afterEach(() => localStorage.clear());

  function client(contacts: (init: RequestInit) => Response) {
    return new CloudClient(BASES, (async (url: string, init: RequestInit) => {
      requests.push({ url, init });
      if (url.endsWith('/api/velsora/session')) return json({ ok: true, token: 'sess-9' });
      if (url.includes('/api/wechat/contacts')) return contacts(init);
      return json({ ok: false }, 404);
    }) as typeof fetch);
  }

  it('adds new aliases, keeps local ones on conflict, and sends the session token only in the header', async () => {
    const write = vi.fn(async () => {});
    const result = await syncFromAccount(
      client(() =>
        json({
          ok: true,
          contacts: [
            { alias: '老王', exact: '别人', kind: '联系人' },
            { alias: '家人群', exact: '相亲相爱一家人', kind: '群聊' },
          ],
        }),
      ),
      LOCAL,
      write,
    );
    expect(syncMessage(result)).toBe('已从账号补充 1 条叫法；1 条冲突保留本机，未删除已有联系人');
    expect(write).toHaveBeenCalledWith([...LOCAL, { alias: '家人群', exact: '相亲相爱一家人', kind: '群聊' }]);
    const read = requests.find((r) => r.url.includes('/api/wechat/contacts'))!;
    expect(read.url).toBe('https://automation.test/api/wechat/contacts?token=sess-9');
    expect(vi.mocked(console.info).mock.calls.map((c) => String(c[0]).split(' ').slice(0, 2).join(' '))).toEqual([
      'wechat_contact_sync phase=request',
      'wechat_contact_sync phase=completed',
    ]);
  });

  it('writes nothing when nothing is new, and refuses a sync during which the account changed', async () => {
    const write = vi.fn(async () => {});
    await syncFromAccount(client(() => json({ ok: true, contacts: [{ alias: '老王', exact: '王小明', kind: '联系人' }] })), LOCAL, write);
    expect(write).not.toHaveBeenCalled();

    const switching = client(() => {
      localStorage.setItem(ACCOUNT_TOKEN_KEY, 'acct-2');
      return json({ ok: true, contacts: [{ alias: '小张', exact: '张三', kind: '' }] });
    });
    await expect(syncFromAccount(switching, LOCAL, write)).rejects.toThrow('云端账号已切换，未同步，请重试');
    expect(write).not.toHaveBeenCalled();
  });

  it('needs a signed-in account and words a failed read', async () => {
    const write = vi.fn(async () => {});
    await expect(syncFromAccount(client(() => json({ ok: false, msg: '服务维护中' }, 500)), LOCAL, write)).rejects.toThrow('服务维护中');
    localStorage.removeItem(ACCOUNT_TOKEN_KEY);
    await expect(syncFromAccount(client(() => json({})), LOCAL, write)).rejects.toThrow('请先在「我的 → 云端账号」登录，再同步微信预设');
  });
});
