import { afterEach, describe, expect, it, vi } from 'vitest';
import { fakeShell } from '../../bridge/ipc.test_support';
import {
  WORK_UNREACHABLE,
  adapterStatusText,
  chooseCompletion,
  codexFailureText,
  codexResultText,
  completionOption,
  textColourOn,
  workCall,
  workFailure,
} from './work_bench';

vi.mock('../../bridge/ipc', async (original) => (await import('../../bridge/ipc.test_support')).withFakeShell(await original()));

describe('work bench', () => {
  it.each([
    ['#ffffff', '#111111'],
    ['#000000', '#ffffff'],
    ['#9c9c9c', '#111111'],
    ['#9b9b9b', '#ffffff'],
    ['#ff0000', '#ffffff'],
    ['#ffff00', '#111111'],
  ])('text on %s is %s', (bg, fg) => {
    expect(textColourOn(bg)).toBe(fg);
  });

  it.each([
    ['configured, events seen', true, { configured: true, event_received: true }, '第 3 次操作：配置完成。最近两小时收到过状态事件。'],
    ['configured, no event yet', true, { configured: true }, '第 3 次操作：配置完成。尚未收到状态事件；配置就绪不代表已经接通，请查看下方首次信任说明。'],
    ['not configured', true, { configured: false, message: '缺少文件' }, '第 3 次操作：配置未完成。缺少文件'],
    ['check', false, { configured: false, message: '未配置' }, '第 3 次操作：检查完成。未配置'],
  ])('codex: %s', (_name, configure, reply, text) => {
    expect(codexResultText(3, configure, reply)).toBe(text);
  });

  it('codex failure', () => {
    expect(codexFailureText(2, false, '超时')).toBe('第 2 次操作：检查未完成。超时。请确认工作状态采集服务已连接后重试。');
  });

  it.each([
    [{ source: 'kimi', event_received: true, configured: true }, '已收到事件'],
    [{ source: 'kimi', configured: true }, '已配置 · 等待事件'],
    [{ source: 'kimi', prepared: true }, '组件已准备 · 等待启用'],
    [{ source: 'kimi' }, '未配置'],
  ])('adapter %#', (a, text) => {
    expect(adapterStatusText(a)).toBe(text);
  });

  it('chooses the server choice, else the current one, else the first', () => {
    const list = [{ id: 'a' }, { id: 'b' }];
    expect(chooseCompletion(list, 'b', 'a')).toBe('b');
    expect(chooseCompletion(list, 'gone', 'b')).toBe('b');
    expect(chooseCompletion(list, null, 'gone')).toBe('a');
    expect(chooseCompletion([], 'a', 'a')).toBeNull();
  });

  it('shows an option with at most 32 characters of summary', () => {
    const text = completionOption({ id: 'a', unread: true, updated: 0, summary: '一'.repeat(40) });
    expect(text.startsWith('未读 · ')).toBe(true);
    expect(text.endsWith(' · ' + '一'.repeat(32))).toBe(true);
    expect(completionOption({ id: 'b', summary: '' }).endsWith('未提供预览')).toBe(true);
  });

  describe('a failed call as the cards show it', () => {
    afterEach(() => {
      delete window.__QUELTO__;
    });

    // The back end's bridge command: `answer` gives its reply or throws its refusal.
    const fails = async (answer: () => unknown) => {
      window.__QUELTO__ = { config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null } };
      fakeShell.answer = answer;
      return workCall('state').then(
        () => 'answered',
        (e: unknown) => workFailure(e),
      );
    };
    const refused = (text: string) => () => {
      throw new Error(text);
    };

    it.each([
      ['a refusal without a text', () => ({ status: 500, body: {}, isJson: true })],
      ['an English refusal', () => ({ status: 500, body: { error: 'internal error' }, isJson: true })],
      ['a reply that is not JSON', () => ({ status: 502, body: null, isJson: false })],
    ])('%s reads "请开启岚宝 AI 后重试"', async (_name, answer) => {
      expect(await fails(answer)).toBe(WORK_UNREACHABLE);
    });

    // An assistant the back end could not reach is told to be turned on; a slow or busy one
    // reads as the back end words it.
    it.each([
      ['无法连接岚宝，请确认岚宝已启动', WORK_UNREACHABLE],
      ['岚宝响应超时，请稍后重试', '岚宝响应超时，请稍后重试'],
      ['岚宝请求过多，请稍后重试', '岚宝请求过多，请稍后重试'],
    ])('the back end\'s "%s" reads "%s"', async (text, shown) => {
      expect(await fails(refused(text))).toBe(shown);
    });

    it('the service\'s own text is shown as it came', async () => {
      expect(await fails(() => ({ status: 200, body: { ok: false, error: '工作状态设置已被其他窗口修改' }, isJson: true }))).toBe('工作状态设置已被其他窗口修改');
    });
  });
});
