import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { fakeShell } from '../bridge/ipc.test_support';
import { workCall, workFailure } from './aiwork/work_bench';
import { groupWatchCall, groupWatchError } from './wechat/group_watch';
import McpInventory from './mcp/McpInventory.vue';
import McpServiceCatalog from './mcp/McpServiceCatalog.vue';
import DailyFeedback from './my/DailyFeedback.vue';
import AttendanceAccount from './attendance/AttendanceAccount.vue';

vi.mock('../bridge/ipc', async (original) => (await import('../bridge/ipc.test_support')).withFakeShell(await original()));

// The pages whose text for an assistant that got no call asks the user to turn it on, each
// as it shows a failed call. The back end refuses every bridge call.
const failedText = (call: () => Promise<unknown>, shown: (e: unknown) => string) => () =>
  call().then(
    () => 'no failure',
    (e: unknown) => shown(e),
  );
const mountedText = (page: Parameters<typeof mount>[0], selector: string) => async () => {
  const w = mount(page);
  await flushPromises();
  const text = w.get(selector).text();
  w.unmount();
  return text;
};

const PAGES: [string, () => Promise<string>, string][] = [
  ['the AI work bench', failedText(() => workCall('state'), workFailure), '请开启岚宝 AI 后重试'],
  ['the MCP built-in tools', mountedText(McpInventory, '.error'), '岚宝内置清单暂不可读取，请开启岚宝 AI 后刷新；不会将离线记为零项能力。'],
  ['the MCP service list', mountedText(McpServiceCatalog, '.error'), '请开启岚宝 AI 后刷新服务目录；未读取到配置，不代表已删除。'],
  ['the daily feedback', mountedText(DailyFeedback, '[role=status]'), '请开启岚宝 AI 后刷新；关闭时不收集、不上传。'],
  ['the lesson account', mountedText(AttendanceAccount, '[data-testid=attendance-error]'), '课时账号服务暂未连接，请确认岚宝服务已启动。'],
  ['the group watch', failedText(() => groupWatchCall(), groupWatchError), '暂时未连接到岚宝，请稍候；也可以到岚宝 AI 页面检查启动状态。'],
];

const NOT_READY = '无法连接岚宝，请确认岚宝已启动';
const TIMED_OUT = '岚宝响应超时，请稍后重试';
const BUSY = '岚宝请求过多，请稍后重试';
const TOO_LARGE = '岚宝返回的数据过大，无法显示';
const CUT_SHORT = '岚宝的响应不完整，请稍后重试';

describe('pages that ask the user to turn the assistant on', () => {
  beforeEach(() => {
    window.__QUELTO__ = { config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null } };
    fakeShell.calls.length = 0;
  });
  afterEach(() => {
    delete window.__QUELTO__;
  });

  // Per page: an assistant the back end could not reach is told to be turned on; one that is on
  // but slow, busy, answering more than the relay takes or cut short reads as the back end
  // words it.
  describe.each(PAGES)('%s', (_page, shownText, turnOn) => {
    it.each([
      ['not reachable', NOT_READY, turnOn],
      ['no answer in time', TIMED_OUT, TIMED_OUT],
      ['too busy', BUSY, BUSY],
      ['answering more than a page takes', TOO_LARGE, TOO_LARGE],
      ['whose reply was cut short', CUT_SHORT, CUT_SHORT],
    ])('an assistant %s', async (_case, refusal, shown) => {
      fakeShell.answer = (command) => {
        if (command === 'send_radezer_bridge_request') throw new Error(refusal);
        return null;
      };
      expect(await shownText()).toBe(shown);
      expect(fakeShell.calls.some((c) => c.command === 'send_radezer_bridge_request')).toBe(true);
    });
  });
});
