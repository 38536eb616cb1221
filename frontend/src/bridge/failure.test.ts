import { describe, expect, it } from 'vitest';
import { AssistantNotReady } from './assistant';
import { userErrorText } from './failure';
import { HttpError, NetworkError } from './http';
import { CommandError } from './transport';

describe('userErrorText', () => {
  it.each([
    ['a fetch that never reached the assistant', new NetworkError('Failed to fetch', false), '无法连接'],
    ['a time-out', new NetworkError('timeout', true), '无法连接'],
    ['the browser\'s own TypeError', new TypeError('Failed to fetch'), '操作未完成'],
    ['a parser\'s message', new SyntaxError('Unexpected token < in JSON'), '操作未完成'],
    ['a bare status line', new HttpError('HTTP 500', 500, null), '操作未完成'],
    ['an empty command error', new CommandError('  '), '操作未完成'],
    ['an empty message', new Error(''), '操作未完成'],
    ['something not an error', { code: 3 }, '操作未完成'],
    ['an English string', 'boom', '操作未完成'],
  ])('%s reads as the page\'s own text', (_, error, shown) => {
    expect(userErrorText(error, '操作未完成', '无法连接')).toBe(shown);
  });

  it.each([
    ['not reachable', new AssistantNotReady(), '无法连接岚宝，请确认岚宝已启动'],
    ['no answer in time', new AssistantNotReady(true), '岚宝响应超时，请稍后重试'],
    ['the relay full', new NetworkError('岚宝请求过多，请稍后重试', false), '岚宝请求过多，请稍后重试'],
  ])('words an assistant %s as the page always has', (_, failure) => {
    expect(userErrorText(failure, '操作未完成')).toBe('操作未完成');
    expect(userErrorText(failure, '操作未完成', '本机家居连接失败，请检查组件后重试。')).toBe('本机家居连接失败，请检查组件后重试。');
  });

  it.each([
    ['the bridge\'s own error', new HttpError('提醒时间无效', 400, null)],
    ['the back end\'s command error', new CommandError('按键映射无效：缺少 scene')],
    ['the shell\'s answer to an unserved command', new CommandError('Command connect_remote not found')],
    ['a page\'s own thrown text', new Error('本地预设尚未读取成功，暂不覆盖保存')],
    ['a plain string', '读取失败'],
  ])('%s is shown as it came', (_, error) => {
    expect(userErrorText(error, '操作未完成')).toBe(error instanceof Error ? error.message : error);
  });

  it('without a text of its own for no answer, the fallback serves for both', () => {
    expect(userErrorText(new NetworkError('timeout', true), '请开启岚宝 AI 后重试')).toBe('请开启岚宝 AI 后重试');
    expect(userErrorText(new NetworkError('Failed to fetch', false), '操作未完成')).toBe('操作未完成');
  });
});
