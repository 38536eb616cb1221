import { describe, expect, it, vi } from 'vitest';
import { CloudClient, normaliseBase, replyMessage, replySucceeded } from './cloud';
import { HttpError } from './http';

describe('cloud base addresses', () => {
  it.each<[string, string | null]>([
    ['https://account.example.test', 'https://account.example.test'],
    ['https://account.example.test:8443/base//', 'https://account.example.test:8443/base'],
    ['http://automation.example.test', null],
    ['https://user:pw@account.example.test', null],
    ['https://account.example.test/?x=1', null],
    ['https://account.example.test/#top', null],
    ['ftp://account.example.test', null],
    ['not a url', null],
  ])('%s', (text, base) => {
    expect(normaliseBase(text)).toBe(base);
  });

  it('refuses a plain-http base address', () => {
    expect(() => new CloudClient({ accountBase: 'https://a.test', automationBase: 'http://b.test' })).toThrow();
  });
});

function recorder(body: unknown, status = 200) {
  return vi.fn(async (..._args: Parameters<typeof fetch>) => new Response(JSON.stringify(body), { status }));
}

describe('cloud client', () => {
  const bases = { accountBase: 'https://a.test/', automationBase: 'https://b.test' };

  it('puts the account token in the header, never following redirects', async () => {
    const f = recorder({ ok: true, data: [] });
    const c = new CloudClient(bases, f as unknown as typeof fetch);
    await c.account('GET', '/api/presets', 'acc');
    const [url, init] = f.mock.calls[0];
    expect(url).toBe('https://a.test/api/presets');
    expect(init).toMatchObject({ method: 'GET', redirect: 'error', credentials: 'omit' });
    expect((init!.headers as Record<string, string>).Authorization).toBe('Bearer acc');
    await c.account('POST', '/api/auth/sms_send', null, { body: { phone: '13800000000' } });
    expect((f.mock.calls[1][1]!.headers as Record<string, string>).Authorization).toBeUndefined();
  });

  it('sends the session token in the header, never in the address, and as a body field on POST', async () => {
    const f = recorder({ ok: true });
    const c = new CloudClient(bases, f as unknown as typeof fetch);
    await c.automation('GET', '/api/auto/overview', 's&t');
    expect(f.mock.calls[0][0]).toBe('https://b.test/api/auto/overview');
    expect((f.mock.calls[0][1]!.headers as Record<string, string>).Authorization).toBe('Bearer s&t');
    await c.automation('POST', '/api/auto/scene/run', 'st', { body: { id: 3 } });
    expect(JSON.parse(String(f.mock.calls[1][1]!.body))).toEqual({ id: 3, token: 'st' });
  });

  it('exchanges the account token for a session token, and keeps the status of a refusal', async () => {
    const ok = recorder({ ok: true, token: 'session' });
    expect(await new CloudClient(bases, ok as unknown as typeof fetch).exchangeSession('acc')).toBe('session');
    expect(JSON.parse(String(ok.mock.calls[0][1]!.body))).toEqual({ quelto_token: 'acc' });
    const refused = recorder({ ok: false, msg: '无权限' }, 403);
    const error = await new CloudClient(bases, refused as unknown as typeof fetch).exchangeSession('acc').catch((e) => e);
    expect(error).toBeInstanceOf(HttpError);
    expect(error).toMatchObject({ status: 403, message: '无权限' });
  });

  it('reads success and messages in the service forms', () => {
    expect(replySucceeded({ ok: true })).toBe(true);
    expect(replySucceeded({ code: 0 })).toBe(true);
    expect(replySucceeded({ code: 1, ok: false })).toBe(false);
    expect(replyMessage({ message: '  ', error: '过期' })).toBe('过期');
  });
});
