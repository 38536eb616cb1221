import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { fakeShell } from '../../../bridge/ipc.test_support';

vi.mock('../../../bridge/ipc', async (original) =>
  (await import('../../../bridge/ipc.test_support')).withFakeShell(await original<typeof import('../../../bridge/ipc')>()),
);
const { default: HomeLanSetup } = await import('./HomeLanSetup.vue');

const TIMED_OUT = '本机家居连接超时，请重试。';
const FAILED = '本机家居连接失败，请检查组件后重试。';

// The back end's bridge command: `answer` gives its reply or throws its refusal.
function relay(answer: (args: Record<string, unknown>) => unknown) {
  fakeShell.answer = (command, args) => {
    if (command !== 'send_radezer_bridge_request') throw new Error('unexpected ' + command);
    return answer(args ?? {});
  };
}
const refused = (text: string) => () => {
  throw new Error(text);
};

const setups = () => fakeShell.calls.filter((c) => c.command === 'send_radezer_bridge_request').map((c) => c.args);
const hint = (w: ReturnType<typeof mount>) => w.find('p.hint').text();

let fetchSpy: ReturnType<typeof vi.spyOn>;
beforeEach(() => {
  fakeShell.calls.length = 0;
  window.__QUELTO__ = { config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null } };
  fetchSpy = vi.spyOn(globalThis, 'fetch');
});
afterEach(() => {
  delete window.__QUELTO__;
  vi.restoreAllMocks();
});

describe('home LAN set-up', () => {
  // The relay's refusal of the status read on opening, and what the card says.
  it.each([
    ['the assistant does not answer in time', '岚宝响应超时，请稍后重试', TIMED_OUT],
    ['the assistant is not reachable', '无法连接岚宝，请确认岚宝已启动', FAILED],
    ['the relay is full', '岚宝请求过多，请稍后重试', FAILED],
    ['the page\'s own bad argument', 'invalid args `path` for command `send_radezer_bridge_request`: invalid value', FAILED],
  ])('%s: says so', async (_name, text, shown) => {
    relay(refused(text));
    const w = mount(HomeLanSetup, { props: { token: 'sess' } });
    await flushPromises();
    expect(hint(w)).toBe(shown);
    expect(setups()).toEqual([{ path: '/home-lan/setup', method: 'POST', body: { action: 'status', token: 'sess' }, timeoutMs: 28000 }]);
    expect(fetchSpy).not.toHaveBeenCalled();
    w.unmount();
  });

  it('the last step, given its long time limit, words running out of it as a time-out', async () => {
    relay((args) => {
      if ((args.body as { action?: unknown }).action === 'status') return { status: 200, body: { ok: true, enabled: false }, isJson: true };
      throw new Error('岚宝响应超时，请稍后重试');
    });
    const w = mount(HomeLanSetup, { props: { token: 'sess' } });
    await flushPromises();
    await w.findAll('button').find((b) => b.text() === '同步直连设备')!.trigger('click');
    await flushPromises();
    expect(hint(w)).toBe(TIMED_OUT);
    expect(setups().at(-1)).toEqual({ path: '/home-lan/setup', method: 'POST', body: { action: 'finish', token: 'sess' }, timeoutMs: 305000 });
    expect(fetchSpy).not.toHaveBeenCalled();
    w.unmount();
  });
});
