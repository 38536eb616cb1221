import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell } from './ipc.test_support';
import { ASSISTANT_NOT_READY, AssistantNotReady, assistantBridge, callAssistant } from './assistant';
import { NetworkError } from './http';
import { postToBridge } from '../cloud/bridge_link';
import { attendanceCall, ATTENDANCE_OFFLINE } from '../app/attendance/attendance';
import { servicesCall } from '../app/mcp/services_client';

vi.mock('./ipc', async (original) => (await import('./ipc.test_support')).withFakeShell(await original()));

type Status = { phase: string } | Error;

function shellWith(status: Status, port?: number) {
  window.__QUELTO__ = {
    config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null, ...(port ? { assistantBridgePort: port } : {}) },
  };
  fakeShell.answer = (command) => {
    if (command !== 'get_radezer_status') throw new Error('unexpected ' + command);
    if (status instanceof Error) throw status;
    return status;
  };
}

let fetchSpy: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  fakeShell.calls.length = 0;
  fetchSpy = vi.spyOn(globalThis, 'fetch').mockImplementation(async () => new Response(JSON.stringify({ ok: true }), { status: 200 }));
});
afterEach(() => {
  delete window.__QUELTO__;
  vi.restoreAllMocks();
});

// Every page call that carries a secret, as the page makes it.
const SECRET_CALLS: [string, () => Promise<unknown>][] = [
  ['an MCP service saved with its headers', () => servicesCall({ action: 'save', name: 'x', headers: { Authorization: 'Bearer s3cret' } })],
  ['a printer saved with its access code', () => servicesCall({ action: 'bambu_save', host: '10.0.0.2', serial: 'S', access_code: 's3cret' })],
  ['the Home System setup with the session token', () => postToBridge('/home-lan/setup', { action: 'start', token: 's3cret' }, 1000)],
  ['the attendance login', () => attendanceCall({ action: 'login', username: 'abc', password: 's3cret' })],
  ['the cloud-session sync', () => postToBridge('/cloud-session', { token: 's3cret' }, 1000)],
];

const NOT_READY: [string, Status | null][] = [
  ['stopped', { phase: 'stopped' }],
  ['starting', { phase: 'starting' }],
  ['unknown (a foreign listener on the port)', { phase: 'unknown' }],
  ['a failed status read', new Error('no shell')],
  ['the browser preview (no shell)', null],
];

describe('the bridge client gate for calls that carry a secret', () => {
  describe.each(NOT_READY)('while the assistant is %s', (_state, status) => {
    it.each(SECRET_CALLS)('sends nothing for %s and fails as an unreachable assistant', async (_name, call) => {
      if (status) shellWith(status);
      const failure = await call().then(
        () => null,
        (e: unknown) => e,
      );
      expect(failure).toBeInstanceOf(Error);
      // The pages word it as an assistant that does not answer (the attendance page its own text).
      expect(failure instanceof NetworkError || (failure as Error).message === ATTENDANCE_OFFLINE).toBe(true);
      expect(fetchSpy).not.toHaveBeenCalled();
    });
  });

  it.each(SECRET_CALLS)('sends %s to the configured bridge port once the assistant is ready', async (_name, call) => {
    shellWith({ phase: 'ready' }, 40123);
    await call();
    expect(fetchSpy).toHaveBeenCalledTimes(1);
    expect(String(fetchSpy.mock.calls[0][0])).toMatch(/^http:\/\/127\.0\.0\.1:40123\//);
    expect(String(fetchSpy.mock.calls[0][1]?.body)).toContain('s3cret');
  });

  it('asks the back end on every secret call, so a stop in between is seen', async () => {
    let status: Status = { phase: 'ready' };
    shellWith(status);
    fakeShell.answer = () => status;
    await postToBridge('/cloud-session', { token: 's3cret' }, 1000);
    status = { phase: 'stopped' };
    await expect(postToBridge('/cloud-session', { token: 's3cret' }, 1000)).rejects.toBeInstanceOf(AssistantNotReady);
    expect(fetchSpy).toHaveBeenCalledTimes(1);
    expect(fakeShell.calls.filter((c) => c.command === 'get_radezer_status')).toHaveLength(2);
  });

  it('leaves a call without a secret ungated, and the refusal text is Chinese', async () => {
    shellWith({ phase: 'stopped' });
    await callAssistant('/mcp-tools', { timeoutMs: 1000 });
    await servicesCall({ action: 'enable', id: 'x', enabled: false });
    expect(fetchSpy).toHaveBeenCalledTimes(2);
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
