import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell } from './ipc.test_support';
import { ASSISTANT_BUSY, ASSISTANT_NOT_READY, ASSISTANT_REPLY_CUT_SHORT, ASSISTANT_REPLY_TOO_LARGE, ASSISTANT_TIMED_OUT, AssistantNotReady, assistant, callAssistant, requestBridge } from './assistant';
import { HttpError, NetworkError } from './http';
import { CommandError, LOST_REPLY_MESSAGE, UNAUTHORIZED_MESSAGE } from './transport';
import { postToBridge } from '../cloud/bridge_link';
import { attendanceCall, ATTENDANCE_OFFLINE } from '../app/attendance/attendance';
import { readInventory, servicesCall } from '../app/mcp/services_client';
import { sendToAssistant } from '../app/automation/local_state';
import { workCall } from '../app/aiwork/work_bench';
import { acknowledgeAlarm, ACK_NOT_DONE, ACK_TIMEOUT_MS } from '../capsule/alarm';

vi.mock('./ipc', async (original) => (await import('./ipc.test_support')).withFakeShell(await original()));

// The back end's bridge command as the page sees it: `answer` gives its reply or throws its refusal.
function shellWith(answer: (args: Record<string, unknown>) => unknown) {
  window.__QUELTO__ = { config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null } };
  fakeShell.answer = (command, args) => {
    if (command !== 'send_radezer_bridge_request') throw new Error('unexpected ' + command);
    return answer(args ?? {});
  };
}

const refusing = (text: string) => () =>
  shellWith(() => {
    throw new Error(text);
  });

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

// The page's bridge calls, as the pages make them, and what the back end is asked to send.
const BRIDGE_CALLS: [string, () => Promise<unknown>, Record<string, unknown>][] = [
  [
    'an MCP service saved with its headers',
    () => servicesCall({ action: 'save', name: 'x', headers: { Authorization: 'Bearer s3cret' } }),
    { path: '/mcp-services', method: 'POST', body: { action: 'save', name: 'x', headers: { Authorization: 'Bearer s3cret' } }, timeoutMs: 70000 },
  ],
  [
    'a printer saved with its access code',
    () => servicesCall({ action: 'bambu_save', host: '10.0.0.2', serial: 'S', access_code: 's3cret' }, 15000),
    { path: '/mcp-services', method: 'POST', body: { action: 'bambu_save', host: '10.0.0.2', serial: 'S', access_code: 's3cret' }, timeoutMs: 15000 },
  ],
  ['the MCP list and the pending tool calls', () => servicesCall(), { path: '/mcp-services', method: 'GET', timeoutMs: 70000 }],
  [
    'a pending tool call confirmed',
    () => servicesCall({ action: 'confirm', request_id: 'p1', confirmed: true }),
    { path: '/mcp-services', method: 'POST', body: { action: 'confirm', request_id: 'p1', confirmed: true }, timeoutMs: 70000 },
  ],
  [
    'a service deleted',
    () => servicesCall({ action: 'delete', id: 'x' }),
    { path: '/mcp-services', method: 'POST', body: { action: 'delete', id: 'x' }, timeoutMs: 70000 },
  ],
  [
    'the printer status',
    () => servicesCall({ action: 'bambu_status' }, 15000),
    { path: '/mcp-services', method: 'POST', body: { action: 'bambu_status' }, timeoutMs: 15000 },
  ],
  ['the built-in inventory', () => readInventory(), { path: '/mcp-tools', method: 'GET', timeoutMs: 3000 }],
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
    'the attendance status',
    () => attendanceCall({ action: 'status' }),
    { path: '/attendance-account', method: 'POST', body: { action: 'status' }, timeoutMs: 20000 },
  ],
  [
    'the cloud-session sync',
    () => postToBridge('/cloud-session', { token: 's3cret' }, 1000),
    { path: '/cloud-session', method: 'POST', body: { token: 's3cret' }, timeoutMs: 1000 },
  ],
  ['a local scene\'s instruction', () => sendToAssistant('关灯'), { path: '/chat', method: 'POST', body: { text: '关灯' }, timeoutMs: 30000 }],
  [
    'an alarm switched off',
    () => callAssistant('/clock-alarms', { body: { action: 'toggle', id: 'a1', enabled: false }, timeoutMs: 5000 }),
    { path: '/clock-alarms', method: 'POST', body: { action: 'toggle', id: 'a1', enabled: false }, timeoutMs: 5000 },
  ],
  ['the work light cleared', () => workCall('state', { action: 'clear' }), { path: '/ai-work-state', method: 'POST', body: { action: 'clear' }, timeoutMs: 3000 }],
  ['the group watch state', () => assistant.groupWatch(), { path: '/group-watch', method: 'GET', timeoutMs: 5000 }],
  [
    'the capsule\'s alarm acknowledgement',
    () => acknowledgeAlarm('a1'),
    { path: '/clock-alarms', method: 'POST', body: { action: 'acknowledge', alert_id: 'a1' }, timeoutMs: ACK_TIMEOUT_MS },
  ],
  // A read without a body goes without one.
  ['the Home System LAN status', () => requestBridge('/home-lan/status', { timeoutMs: 1000 }), { path: '/home-lan/status', method: 'GET', timeoutMs: 1000 }],
];

const UNDELIVERED: [string, (() => void) | null][] = [
  ['the assistant is not reachable (not running, another listener, a failed connection)', refusing(ASSISTANT_NOT_READY)],
  ['the assistant does not answer in time', refusing(ASSISTANT_TIMED_OUT)],
  ['the relay is full', refusing(ASSISTANT_BUSY)],
  ['the back end\'s reply has no status', () => shellWith(() => ({ body: { ok: true } }))],
  ['the browser preview (no shell)', null],
];

describe('every bridge call goes through the back end', () => {
  it.each(BRIDGE_CALLS)('%s: the back end is asked to send it, the page never fetches', async (_name, call, want) => {
    shellWith(() => ({ status: 200, body: { ok: true, alerts: [], tools: [] }, isJson: true }));
    await call();
    expect(sent()).toEqual([want]);
    expect(fetchSpy).not.toHaveBeenCalled();
  });

  it.each(BRIDGE_CALLS)(
    '%s: its reply is awaited for the call\'s own limit, whatever happens to the page\'s stream',
    async (_name, call, want) => {
      shellWith(() => ({ status: 200, body: { ok: true, alerts: [], tools: [] }, isJson: true }));
      await call();
      const relayed = fakeShell.calls.filter((c) => c.command === 'send_radezer_bridge_request');
      const limit = (want as { timeoutMs: number }).timeoutMs;
      expect(relayed.map((c) => c.options?.replyWithinMs)).toEqual([limit + 5000]);
    },
  );

  describe.each(UNDELIVERED)('when %s', (_state, setUp) => {
    it.each(BRIDGE_CALLS)('%s fails as an assistant that does not answer, and the page sends nothing itself', async (_name, call) => {
      setUp?.();
      const failure = await call().then(
        () => null,
        (e: unknown) => e,
      );
      // The pages word it as an assistant that does not answer (the attendance page and the
      // capsule with texts of their own; the attendance page keeps the back end's text for a
      // slow or busy assistant).
      const ownTexts = [ATTENDANCE_OFFLINE, ASSISTANT_TIMED_OUT, ASSISTANT_BUSY, ACK_NOT_DONE];
      expect(failure instanceof NetworkError || ownTexts.includes((failure as Error)?.message)).toBe(true);
      expect(fetchSpy).not.toHaveBeenCalled();
      if (!setUp) expect(fakeShell.calls).toEqual([]);
    });
  });

  it('a local scene\'s instruction is not taken unless the back end delivered it', async () => {
    refusing(ASSISTANT_NOT_READY)();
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
});

describe('a call the back end did not deliver', () => {
  const ARG_REFUSAL = 'invalid args `method` for command `send_radezer_bridge_request`: invalid value: a GET request carries no body';

  const failureOf = async (setUp: () => void) => {
    setUp();
    return requestBridge('/clock-alarms', { method: 'GET', timeoutMs: 5000 }).then(
      () => null,
      (e: unknown) => e,
    );
  };

  // The back end's refusal text, and the network failure the page gets: the assistant's state
  // in the back end's words, timed out or not, so each page words it as its own.
  it.each<[string, string, boolean]>([
    ['not reachable', ASSISTANT_NOT_READY, false],
    ['no answer in time', ASSISTANT_TIMED_OUT, true],
    ['the relay full', ASSISTANT_BUSY, false],
  ])('%s is a network failure with its text', async (_name, text, timedOut) => {
    const failure = await failureOf(refusing(text));
    expect(failure).toBeInstanceOf(NetworkError);
    expect(failure).toMatchObject({ message: text, timedOut });
  });

  it('an unreachable or silent assistant is not ready; a full relay is not', async () => {
    expect(await failureOf(refusing(ASSISTANT_NOT_READY))).toBeInstanceOf(AssistantNotReady);
    expect(await failureOf(refusing(ASSISTANT_TIMED_OUT))).toBeInstanceOf(AssistantNotReady);
    expect(await failureOf(refusing(ASSISTANT_BUSY))).not.toBeInstanceOf(AssistantNotReady);
  });

  // Not about the assistant being there: the page's own bad argument, the shell refusing the
  // window, a reply the shell lost, a text that only resembles the back end's, and a reply the
  // assistant gave that is longer than the back end reads or was cut short.
  it.each([
    ['a reply over the back end\'s cap', ASSISTANT_REPLY_TOO_LARGE],
    ['a reply cut short', ASSISTANT_REPLY_CUT_SHORT],
    ['an argument refusal', ARG_REFUSAL],
    ['the window refused', UNAUTHORIZED_MESSAGE],
    ['a lost reply', LOST_REPLY_MESSAGE],
    ['a text around the back end\'s', ASSISTANT_NOT_READY + '。'],
  ])('%s surfaces as the command error it is', async (_name, text) => {
    const failure = await failureOf(refusing(text));
    expect(failure).toBeInstanceOf(CommandError);
    expect(failure).not.toBeInstanceOf(NetworkError);
    expect((failure as CommandError).message).toBe(text);
  });

  it.each<[string, unknown]>([
    ['no reply', null],
    ['a reply that is not an object', 'ok'],
    ['a status in text', { status: '200', body: {} }],
    ['a fractional status', { status: 200.5, body: {} }],
  ])('%s from the back end is an assistant that is not ready', async (_name, reply) => {
    const failure = await failureOf(() => shellWith(() => reply));
    expect(failure).toBeInstanceOf(AssistantNotReady);
    expect(failure).toMatchObject({ message: ASSISTANT_NOT_READY, timedOut: false });
  });
});
