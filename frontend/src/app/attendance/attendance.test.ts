import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell } from '../../bridge/ipc.test_support';
import { attendanceCall, credentialProblem, ATTENDANCE_OFFLINE } from './attendance';

vi.mock('../../bridge/ipc', async (original) => (await import('../../bridge/ipc.test_support')).withFakeShell(await original()));

// The back end's bridge command: `answer` gives its reply or throws its refusal.
function backEnd(answer: () => unknown) {
  window.__QUELTO__ = { config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null } };
  fakeShell.calls.length = 0;
  fakeShell.answer = answer;
}

describe('attendance account', () => {
  afterEach(() => {
    delete window.__QUELTO__;
    vi.restoreAllMocks();
  });

  it('hands every call to the back end only, and words an assistant it could not reach as the service offline', async () => {
    const fetchSpy = vi.spyOn(globalThis, 'fetch');
    // Not reachable and no answer in time, in turn: a slow assistant is not called offline.
    const refusals = [
      ['无法连接岚宝，请确认岚宝已启动', ATTENDANCE_OFFLINE],
      ['岚宝响应超时，请稍后重试', '岚宝响应超时，请稍后重试'],
    ];
    let n = 0;
    backEnd(() => {
      throw new Error(refusals[n % refusals.length][0]);
    });
    const actions = ['login', 'register', 'cloud_login', 'cloud_sync', 'status'];
    for (const action of actions) {
      const shown = refusals[n % refusals.length][1];
      await expect(attendanceCall({ action, password: 'secret-password' })).rejects.toThrow(shown);
      n++;
    }
    expect(fetchSpy).not.toHaveBeenCalled();
    expect(fakeShell.calls.map((c) => [c.command, (c.args?.body as { action?: unknown }).action])).toEqual(
      actions.map((a) => ['send_radezer_bridge_request', a]),
    );
  });

  it('fails with the reply error field even on a 200', async () => {
    backEnd(() => ({ status: 200, body: { error: '空间不存在' }, isJson: true }));
    await expect(attendanceCall({ action: 'connect', space_id: 'x' })).rejects.toThrow('空间不存在');
  });

  it.each([
    ['short user name', { username: 'ab', password: 'x' }, false, '用户名需 3 到 64 个字符'],
    ['login ok', { username: 'abc', password: 'x' }, false, null],
    ['register password too short', { username: 'abc', password: '123456789', confirm: '123456789' }, true, '密码需 10 到 128 个字符'],
    ['register mismatch', { username: 'abc', password: '1234567890', confirm: '1234567891' }, true, '两次密码不一致'],
    ['register name too long', { username: 'abc', password: '1234567890', confirm: '1234567890', name: 'x'.repeat(41) }, true, '姓名不能超过 40 个字符'],
    ['register ok', { username: 'abc', password: '1234567890', confirm: '1234567890', name: '李老师' }, true, null],
  ])('%s', (_name, c, register, want) => {
    expect(credentialProblem(c, register)).toBe(want);
  });
});
