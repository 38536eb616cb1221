import { beforeEach, describe, expect, it, vi } from 'vitest';
import { CloudClient } from '../bridge/cloud';
import { NetworkError } from '../bridge/http';
import {
  ACCOUNT_TOKEN_KEY,
  CLOUD_SESSION_CHANGED,
  MIJIA_CACHE_KEY,
  SESSION_TOKEN_KEY,
  TOKEN_ISSUER_KEY,
  USER_KEY,
  accountRequest,
  accountSession,
  exchangeSessionToken,
  setSessionToken,
  storeSignIn,
} from './account';
import { accountKeyOf } from './binding_context';
import { formProblem, presetSummary, type SignInForm } from './cloud_page';

const BASES = { accountBase: 'https://a.test', automationBase: 'https://b.test' };

// A fetch that answers each path as the table says.
type Answer = { status?: number; text?: string; json?: unknown; redirect?: true; lost?: true };
function scripted(table: Record<string, Answer>) {
  return vi.fn(async (url: string | URL | Request) => {
    const path = new URL(String(url)).pathname;
    const a = table[path] ?? { status: 404, json: { ok: false } };
    // A redirect under redirect: 'error' and a dropped connection both reject in the browser.
    if (a.redirect) throw new TypeError('Failed to fetch');
    if (a.lost) {
      return { status: 200, text: () => Promise.reject(new TypeError('network error')) } as unknown as Response;
    }
    return new Response(a.text ?? JSON.stringify(a.json), { status: a.status ?? 200 });
  });
}

const client = (table: Record<string, Answer>) => new CloudClient(BASES, scripted(table) as unknown as typeof fetch);

function signIn() {
  storeSignIn('https://a.test', 'acc', { phone: '13800000000', nickname: '小岚' });
}

describe('account requests', () => {
  beforeEach(() => localStorage.clear());

  it.each<[string, Answer, string]>([
    ['a scripted status', { status: 500, json: { ok: false } }, '云端服务返回 HTTP 500，请稍后重试；本机预设已保留'],
    ['a page that is not JSON', { status: 200, text: '<html>gateway</html>' }, '云端返回的不是有效数据（HTTP 200），请核对服务地址；本机预设已保留'],
    ['an expired login', { status: 401, json: { ok: false } }, '登录已失效，请重新登录；账号隔离缓存将重新加载，本机预设已保留。'],
    ['an expired login with its own text', { status: 401, json: { ok: false, error: '令牌过期' } }, '令牌过期'],
  ])('words %s', async (_name, answer, text) => {
    signIn();
    await expect(accountRequest(client({ '/api/presets': answer }), 'GET', '/api/presets', { token: 'acc' })).rejects.toThrow(text);
  });

  it('signs out locally on 401 only', async () => {
    signIn();
    setSessionToken('s');
    await accountRequest(client({ '/api/presets': { status: 500, json: {} } }), 'GET', '/api/presets', { token: 'acc' }).catch(() => null);
    expect(accountSession(BASES)).not.toBeNull();
    await accountRequest(client({ '/api/presets': { status: 401, json: {} } }), 'GET', '/api/presets', { token: 'acc' }).catch(() => null);
    expect(accountSession(BASES)).toBeNull();
    expect(localStorage.getItem(SESSION_TOKEN_KEY)).toBeNull();
    expect(localStorage.getItem(USER_KEY)).toBeNull();
  });

  it.each<[string, Answer]>([
    ['a redirect', { redirect: true }],
    ['a reply lost after the request was applied', { lost: true }],
  ])('reports %s as a network failure', async (_name, answer) => {
    const error = await accountRequest(client({ '/api/presets': answer }), 'GET', '/api/presets', { token: 'acc' }).catch((e) => e);
    expect(error).toBeInstanceOf(NetworkError);
  });

  it('treats a session only from the configured issuer as signed in', () => {
    signIn();
    expect(accountSession(BASES)?.identity).toBe(JSON.stringify(['https://a.test', 'acc']));
    localStorage.setItem(TOKEN_ISSUER_KEY, 'https://other.test');
    expect(accountSession(BASES)).toBeNull();
  });
});

describe('session token', () => {
  beforeEach(() => localStorage.clear());

  it('drops the home caches when it changes and tells the pages', () => {
    const seen = vi.fn();
    window.addEventListener(CLOUD_SESSION_CHANGED, seen);
    localStorage.setItem(MIJIA_CACHE_KEY, '[]');
    setSessionToken('s1');
    expect(localStorage.getItem(MIJIA_CACHE_KEY)).toBeNull();
    localStorage.setItem(MIJIA_CACHE_KEY, '[]');
    setSessionToken('s1');
    expect(localStorage.getItem(MIJIA_CACHE_KEY)).toBe('[]');
    expect(seen).toHaveBeenCalledTimes(2);
    window.removeEventListener(CLOUD_SESSION_CHANGED, seen);
  });

  it.each<[string, Answer, string]>([
    ['ok', { json: { ok: true, token: 'sess' } }, 'ok'],
    ['expired', { status: 401, json: { ok: false } }, 'expired'],
    ['forbidden', { status: 403, json: { ok: false, msg: '无权限' } }, 'forbidden'],
    ['refused otherwise', { status: 200, json: { ok: false } }, 'failed'],
    ['not reached', { redirect: true }, 'network'],
  ])('exchange: %s', async (_name, answer, kind) => {
    signIn();
    const result = await exchangeSessionToken(client({ '/api/velsora/session': answer }));
    expect(result.kind).toBe(kind);
    expect(localStorage.getItem(SESSION_TOKEN_KEY)).toBe(kind === 'ok' ? 'sess' : null);
    expect(localStorage.getItem(ACCOUNT_TOKEN_KEY)).toBe(kind === 'expired' ? null : 'acc');
  });

  it('discards an exchange overtaken by another sign-in', async () => {
    signIn();
    const f = vi.fn(async () => {
      storeSignIn('https://a.test', 'other', { phone: '13900000000' });
      return new Response(JSON.stringify({ ok: true, token: 'sess' }));
    });
    const result = await exchangeSessionToken(new CloudClient(BASES, f as unknown as typeof fetch));
    expect(result.kind).toBe('stale');
    expect(localStorage.getItem(SESSION_TOKEN_KEY)).toBeNull();
  });

  it('has none without an account', async () => {
    expect((await exchangeSessionToken(client({}))).kind).toBe('no_account');
  });
});

describe('account page rules', () => {
  const form = (f: Partial<SignInForm>): SignInForm => ({ phone: '13800000000', code: '123456', password: 'secret1', confirm: 'secret1', nickname: '', ...f });

  it.each<[string, Parameters<typeof formProblem>[0], Partial<SignInForm>, string | null]>([
    ['sms ok', 'sms', {}, null],
    ['short phone', 'sms', { phone: '1380000000' }, '请输入正确的 11 位手机号'],
    ['five-digit code', 'sms', { code: '12345' }, '请输入 6 位短信验证码'],
    ['password without it', 'password', { password: '' }, '请输入手机号和密码'],
    ['register short password', 'register', { password: '12345', confirm: '12345' }, '密码至少 6 位'],
    ['register mismatch', 'register', { confirm: 'other12' }, '两次输入的密码不一致'],
    ['register bad nickname', 'register', { nickname: 'a' }, '昵称只支持 2-20 位中英文、数字或下划线'],
    ['register Chinese nickname', 'register', { nickname: '小岚_01' }, null],
    ['forgot short password', 'forgot', { password: '123', confirm: '123' }, '新密码至少 6 位'],
  ])('%s', (_name, mode, f, problem) => {
    expect(formProblem(mode, form(f))).toBe(problem);
  });

  it('summarises a preset per button and trigger', () => {
    expect(
      presetSummary({
        actions: {
          ok: { single: { type: 'shortcut' }, double: { type: 'disabled' }, long: { type: 'scroll' } },
          back: { single: { type: 'open_app' } },
          menu: { single: { type: 'disabled' } },
        },
      }),
    ).toBe('确定 单击:快捷键 / 长按:滚动；返回 单击:打开应用');
  });

  it.each<[string, string | null]>([
    ['138 0000 0000', '+8613800000000'],
    ['(138)0000-0000', '+8613800000000'],
    ['+85291234567', '+85291234567'],
    ['12800000000', null],
    ['+861280000000', null],
  ])('account key of phone %s', (phone, key) => {
    expect(accountKeyOf('https://a.test', { phone })).toBe(key === null ? null : 'https://a.test\0phone:' + key);
  });
});

describe('downloaded preset mappings', () => {
  it('fills every trigger of a named button, unknown actions off', async () => {
    const { presetMappings } = await import('./cloud_page');
    expect(presetMappings({ actions: { ok: { single: { type: 'shortcut', chord: { keys: ['enter'] } }, long: { type: 'macro' } } } })).toEqual({
      enabled: true,
      actions: { ok: { single: { type: 'shortcut', chord: { keys: ['enter'] } }, double: { type: 'disabled' }, long: { type: 'disabled' } } },
    });
  });
});
