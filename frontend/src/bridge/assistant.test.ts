import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell } from './ipc.test_support';
import { ASSISTANT_NOT_READY, AssistantNotReady, assistantBridge, callAssistant, requestBridge } from './assistant';
import { HttpError, NetworkError } from './http';
import { postToBridge } from '../cloud/bridge_link';
import { attendanceCall, ATTENDANCE_OFFLINE } from '../app/attendance/attendance';
import { servicesCall } from '../app/mcp/services_client';
import { sendToAssistant } from '../app/automation/local_state';

vi.mock('./ipc', async (original) => (await import('./ipc.test_support')).withFakeShell(await original()));

// The back end's bridge command as the page sees it: `answer` gives its reply or throws its refusal.
function shellWith(answer: (args: Record<string, unknown>) => unknown, port?: number) {
  window.__QUELTO__ = {
    config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null, ...(port ? { assistantBridgePort: port } : {}) },
  };
  fakeShell.answer = (command, args) => {
    if (command !== 'send_radezer_bridge_request') throw new Error('unexpected ' + command);
    return answer(args ?? {});
  };
}

const sent = () => fakeShell.calls.filter((c) => c.command === 'send_radezer_bridge_request').map((c) => c.args);

let fetchSpy: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  fakeShell.calls.length = 0;
  fetchSpy = vi.spyOn(globalThis, 'fetch').mockImplementation(async () => new Response(JSON.stringify({ ok: true }), { status: 200 }));
});
afterEach(() => {
  delete window.__QUELTO__;
  vi.restoreAllMocks();
});

// Every page call that carries a secret, as the page makes it, and what the back end is asked to send.
const SECRET_CALLS: [string, () => Promise<unknown>, Record<string, unknown>][] = [
  [
    'an MCP service saved with its headers',
    () => servicesCall({ action: 'save', name: 'x', headers: { Authorization: 'Bearer s3cret' } }),
    { path: '/mcp-services', method: 'POST', body: { action: 'save', name: 'x', headers: { Authorization: 'Bearer s3cret' } }, timeoutMs: 70000 },
  ],
  [
    'a printer saved with its access code',
    () => servicesCall({ action: 'bambu_save', host: '10.0.0.2', serial: 'S', access_code: 's3cret' }),
    { path: '/mcp-services', method: 'POST', body: { action: 'bambu_save', host: '10.0.0.2', serial: 'S', access_code: 's3cret' }, timeoutMs: 70000 },
  ],
  [
    'the Home System setup with the session token',
    () => postToBridge('/home-lan/setup', { action: 'start', token: 's3cret' }, 1000),
    { path: '/home-lan/setup', method: 'POST', body: { action: 'start', token: 's3cret' }, timeoutMs: 1000 },
  ],
  [
    'the attendance login',
    () => attendanceCall({ action: 'login', username: 'abc', password: 's3cret' }),
    { path: '/attendance-account', method: 'POST', body: { action: 'login', username: 'abc', password: 's3cret' }, timeoutMs: 20000 },
  ],
  [
    'the cloud-session sync',
    () => postToBridge('/cloud-session', { token: 's3cret' }, 1000),
    { path: '/cloud-session', method: 'POST', body: { token: 's3cret' }, timeoutMs: 1000 },
  ],
  ['a local scene\'s instruction', () => sendToAssistant('关灯'), { path: '/chat', method: 'POST', body: { text: '关灯' }, timeoutMs: 30000 }],
  // A read without a body goes without one.
  [
    'the Home System LAN status',
    () => requestBridge('/home-lan/status', { timeoutMs: 1000, secret: true }),
    { path: '/home-lan/status', method: 'GET', timeoutMs: 1000 },
  ],
];

const UNDELIVERED: [string, (() => void) | null][] = [
  [
    'the back end refuses (not running, another listener, a failed send)',
    () =>
      shellWith(() => {
        throw new Error(ASSISTANT_NOT_READY);
      }),
  ],
  ['the back end\'s reply has no status', () => shellWith(() => ({ body: { ok: true } }))],
  ['the browser preview (no shell)', null],
];

describe('calls that carry a secret go through the back end', () => {
  it.each(SECRET_CALLS)('%s: the back end is asked to send it, the page never fetches', async (_name, call, want) => {
    shellWith(() => ({ status: 200, body: { ok: true }, isJson: true }), 40123);
    await call();
    expect(sent()).toEqual([want]);
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  describe.each(UNDELIVERED)('when %s', (_state, setUp) => {
    it.each(SECRET_CALLS)('%s fails as an unreachable assistant, and the page sends nothing itself', async (_name, call) => {
      setUp?.();
      const failure = await call().then(
        () => null,
        (e: unknown) => e,
      );
      expect(failure).toBeInstanceOf(Error);
      // The pages word it as an assistant that does not answer (the attendance page its own text).
      expect(failure instanceof NetworkError || (failure as Error).message === ATTENDANCE_OFFLINE).toBe(true);
      expect(fetchSpy).not.toHaveBeenCalled();
      if (!setUp) expect(fakeShell.calls).toEqual([]);
    });
  });

  it('a local scene\'s instruction is not taken unless the back end delivered it', async () => {
    shellWith(() => {
      throw new Error(ASSISTANT_NOT_READY);
    });
    await expect(sendToAssistant('关灯')).rejects.toBeInstanceOf(AssistantNotReady);
    shellWith(() => ({ status: 200, body: { ok: false }, isJson: true }));
    await expect(sendToAssistant('关灯')).resolves.toBe(false);
    shellWith(() => ({ status: 200, body: { ok: true }, isJson: true }));
    await expect(sendToAssistant('关灯')).resolves.toBe(true);
  });

  it('the bridge\'s reply comes back as a fetched one would: status, body and its error text', async () => {
    shellWith(() => ({ status: 202, body: { qr: 'x' }, isJson: true }));
    await expect(postToBridge('/home-lan/setup', { action: 'start', token: 's' }, 1000)).resolves.toEqual({ status: 202, body: { qr: 'x' }, isJson: true });
    shellWith(() => ({ status: 502, body: null, isJson: false }));
    await expect(postToBridge('/cloud-session', { token: 's' }, 1000)).resolves.toEqual({ status: 502, body: null, isJson: false });
    shellWith(() => ({ status: 409, body: { ok: false, error: '服务名称重复' }, isJson: true }));
    const refused = await servicesCall({ action: 'save', name: 'x' }).catch((e: unknown) => e);
    expect(refused).toBeInstanceOf(HttpError);
    expect((refused as HttpError).message).toBe('服务名称重复');
    expect((refused as HttpError).status).toBe(409);
  });

  it('leaves a call without a secret to the page, which fetches the configured port and never asks the back end', async () => {
    shellWith(() => {
      throw new Error(ASSISTANT_NOT_READY);
    }, 40123);
    await callAssistant('/mcp-tools', { timeoutMs: 1000 });
    await servicesCall({ action: 'enable', id: 'x', enabled: false });
    await attendanceCall({ action: 'status' });
    expect(fetchSpy.mock.calls.map((c: unknown[]) => String(c[0]))).toEqual([
      'http://127.0.0.1:40123/mcp-tools',
      'http://127.0.0.1:40123/mcp-services',
      'http://127.0.0.1:40123/attendance-account',
    ]);
    expect(fakeShell.calls).toEqual([]);
    expect(new AssistantNotReady().message).toBe(ASSISTANT_NOT_READY);
  });
});

describe('the bridge address', () => {
  it.each<[string, unknown, string]>([
    ['no shell configuration', undefined, 'http://127.0.0.1:8931'],
    ['a configured port', 40123, 'http://127.0.0.1:40123'],
    ['a port out of range', 70000, 'http://127.0.0.1:8931'],
    ['a port that is not a number', '40123', 'http://127.0.0.1:8931'],
  ])('%s', (_name, port, want) => {
    if (port !== undefined) {
      window.__QUELTO__ = { config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null, assistantBridgePort: port as number } };
    }
    expect(assistantBridge()).toBe(want);
  });
});
