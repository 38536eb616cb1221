import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { HttpError, NetworkError } from '../../bridge/http';
import { AssistantNotReady } from '../../bridge/assistant';

// The assistant's /daily-feedback as the card sees it: every call is kept and answered by
// `bridge.answer` (no body: the GET).
const bridge = vi.hoisted(() => ({
  calls: [] as (Record<string, unknown> | undefined)[],
  answer: (_body?: Record<string, unknown>): unknown => null,
}));
vi.mock('../../bridge/assistant', async (original) => {
  const real = await original<typeof import('../../bridge/assistant')>();
  return {
    ...real,
    assistant: {
      ...real.assistant,
      dailyFeedback: async (body?: Record<string, unknown>) => {
        bridge.calls.push(body);
        return bridge.answer(body);
      },
    },
  };
});
const { default: DailyFeedback } = await import('./DailyFeedback.vue');

const PREVIEW = { usage_count: 12, error_count: 1, diagnostics: '连接：已连接 RC001', diagnostics_hash: 'h-1' };

function feedbackState(extra: Record<string, unknown> = {}) {
  return {
    ok: true,
    mode: 'review',
    issues: [{ id: 'i1', day: '2026-12-15', area: '语音输入', issue: '反应慢', summary: '按下后两秒才出字', count: 2 }],
    areas: ['语音输入', '按键映射'],
    issue_types: ['反应慢', '其他'],
    reports: [
      { id: 'r1', day: '2026-12-15', status: 'pending', content: '今日摘要' },
      { id: 'r0', day: '2026-12-14', status: 'sent', content: '昨日摘要' },
    ],
    diagnostics_preview: null,
    diagnostics_report_id: null,
    ...extra,
  };
}

// Every read and action answers `state`, unless `action` says otherwise for a POST.
function assistantWith(state: Record<string, unknown>, action?: (body: Record<string, unknown>) => unknown) {
  bridge.answer = (body) => (body && action ? action(body) : state);
}

async function mountCard() {
  const w = mount(DailyFeedback);
  await flushPromises();
  return w;
}

const posted = () => bridge.calls.filter((b) => b !== undefined);
const status = (w: VueWrapper) => w.get('[role=status]').text();
const button = (w: VueWrapper, label: string) => {
  const found = w.findAll('button').find((b) => b.text() === label);
  if (!found) throw new Error(`no button ${label}`);
  return found;
};

async function fillRecord(w: VueWrapper, text: string) {
  await w.get('select[aria-label=功能]').setValue('语音输入');
  await w.get('select[aria-label=问题类型]').setValue('反应慢');
  await w.get('input[aria-label=问题描述]').setValue(text);
}

describe('DailyFeedback', () => {
  beforeEach(() => {
    bridge.calls.length = 0;
  });

  it('shows the mode, the issues and the reports it read', async () => {
    assistantWith(feedbackState({ mode: 'auto' }));
    const w = await mountCard();
    expect(bridge.calls).toEqual([undefined]);
    expect(w.get('.badge').text()).toBe('自动汇总上传');
    expect(w.text()).toContain('语音输入 · 反应慢：按下后两秒才出字（2）');
    expect((w.get('[data-report=r1] textarea').element as HTMLTextAreaElement).value).toBe('今日摘要');
    expect(w.get('[data-report=r0] pre').text()).toBe('昨日摘要');
    expect(w.find('[data-report=r0] button').exists()).toBe(false);
  });

  it('says how to start the assistant when the bridge is unreachable', async () => {
    bridge.answer = () => {
      throw new NetworkError('connection refused', false);
    };
    const w = await mountCard();
    expect(status(w)).toBe('请开启岚宝 AI 后刷新；关闭时不收集、不上传。');
  });

  it.each([
    ['configure', (w: VueWrapper) => w.get('select[aria-label=反馈收集方式]').setValue('off'), { action: 'configure', mode: 'off' }, '已保存。'],
    ['prepare', (w: VueWrapper) => button(w, '整理今日反馈').trigger('click'), { action: 'prepare' }, '已保存。'],
    ['discard today', (w: VueWrapper) => button(w, '放弃今日未上传的问题').trigger('click'), { action: 'discard', id: 'today' }, '已保存。'],
    ['discard a report', (w: VueWrapper) => w.get('[data-report=r1]').findAll('button').at(-1)!.trigger('click'), { action: 'discard', id: 'r1' }, '已保存。'],
    [
      'edit',
      async (w: VueWrapper) => {
        await w.get('[data-report=r1] textarea').setValue('改过的摘要');
        await button(w, '保存修改').trigger('click');
      },
      { action: 'edit', id: 'r1', content: '改过的摘要' },
      '已保存。',
    ],
    ['preview_diagnostics', (w: VueWrapper) => button(w, '预览诊断详情').trigger('click'), { action: 'preview_diagnostics', id: 'r1' }, '已生成本机预览；详情尚未上传。'],
    ['send', (w: VueWrapper) => button(w, '确认上传').trigger('click'), { action: 'send', id: 'r1', content: '今日摘要' }, '服务器已接收，已汇入官网反馈。'],
  ])('%s sends its action and says so', async (_name, trigger, body, text) => {
    assistantWith(feedbackState());
    const w = await mountCard();
    await trigger(w);
    await flushPromises();
    expect(posted()).toEqual([body]);
    expect(status(w)).toBe(text);
  });

  it('shows the mode the assistant holds after a refused change', async () => {
    assistantWith(feedbackState(), () => Promise.reject(new HttpError('反馈方式不正确', 400, null)));
    const w = await mountCard();
    const select = w.get('select[aria-label=反馈收集方式]');
    await select.setValue('auto');
    await flushPromises();
    expect(status(w)).toBe('反馈方式不正确');
    expect((select.element as HTMLSelectElement).value).toBe('review');
  });

  it('shows the diagnostics preview, sends its hash with the report and then drops it', async () => {
    let state = feedbackState();
    assistantWith(state, (body) => {
      // The assistant keeps its preview until told otherwise: the card drops it itself.
      if (body.action === 'preview_diagnostics') state = feedbackState({ diagnostics_preview: PREVIEW, diagnostics_report_id: 'r1' });
      return state;
    });
    const w = await mountCard();
    await button(w, '预览诊断详情').trigger('click');
    await flushPromises();
    expect(w.get('[data-report=r1] .diagnostics-preview').text()).toContain('连接：已连接 RC001');
    expect(w.get('[data-report=r1] .diagnostics-preview').text()).toContain('使用 12 次，错误 1 次');

    await button(w, '确认上传').trigger('click');
    await flushPromises();
    expect(posted().at(-1)).toEqual({ action: 'send', id: 'r1', content: '今日摘要', diagnostics_hash: 'h-1' });
    expect(status(w)).toBe('服务器已接收，已汇入官网反馈。');
    expect(w.find('.diagnostics-preview').exists()).toBe(false);
  });

  it('sends no hash for a report whose preview it is not', async () => {
    const reports = [
      { id: 'r1', day: '2026-12-15', status: 'pending', content: '今日摘要' },
      { id: 'r2', day: '2026-12-15', status: 'pending', content: '另一份' },
    ];
    assistantWith(feedbackState({ reports, diagnostics_preview: PREVIEW, diagnostics_report_id: 'r1' }));
    const w = await mountCard();
    await w.get('[data-report=r2]').findAll('button')[0].trigger('click');
    await flushPromises();
    expect(posted()).toEqual([{ action: 'send', id: 'r2', content: '另一份' }]);
    expect(w.find('[data-report=r1] .diagnostics-preview').exists()).toBe(true);
  });

  it('refuses an edit over 2600 characters without sending it', async () => {
    assistantWith(feedbackState());
    const w = await mountCard();
    const textarea = w.get('[data-report=r1] textarea');
    (textarea.element as HTMLTextAreaElement).removeAttribute('maxlength');
    await textarea.setValue('字'.repeat(2601));
    await button(w, '保存修改').trigger('click');
    await flushPromises();
    expect(posted()).toEqual([]);
    expect(status(w)).toBe('报告内容最多 2600 字');
    // 2600 characters outside the basic plane are 5200 UTF-16 units: still allowed.
    await textarea.setValue('😀'.repeat(2600));
    await button(w, '保存修改').trigger('click');
    await flushPromises();
    expect(posted()).toEqual([{ action: 'edit', id: 'r1', content: '😀'.repeat(2600) }]);
  });

  describe('record', () => {
    it('sends the summary and clears it once recorded', async () => {
      assistantWith(feedbackState());
      const w = await mountCard();
      await fillRecord(w, '  识别成了繁体  ');
      await button(w, '记录').trigger('click');
      await flushPromises();
      expect(posted()).toEqual([{ action: 'record', area: '语音输入', issue: '反应慢', summary: '识别成了繁体' }]);
      expect(status(w)).toBe('已保存。');
      expect((w.get('input[aria-label=问题描述]').element as HTMLInputElement).value).toBe('');
    });

    it.each([
      ['a refusal', () => Promise.reject(new HttpError('问题描述应为 1 到 180 字', 400, null)), '问题描述应为 1 到 180 字'],
      ['a reply that says it failed', () => ({ ok: false, error: '请先开启反馈收集' }), '请先开启反馈收集'],
      ['a failed reply without text', () => ({ ok: false }), '操作未完成'],
      ['a failed reply whose text is no message of the assistant', () => ({ ok: false, error: 'KeyError: area' }), '操作未完成'],
      ['a refusal with a bare status line', () => Promise.reject(new HttpError('HTTP 500', 500, null)), '操作未完成'],
      ['an unreachable assistant', () => Promise.reject(new NetworkError('connection refused', false)), '请开启岚宝 AI 后刷新；关闭时不收集、不上传。'],
      ['an assistant that did not answer in time', () => Promise.reject(new AssistantNotReady(true)), '岚宝响应超时，请稍后重试'],
      ['a fault of its own', () => Promise.reject(new TypeError('Failed to fetch')), '操作未完成'],
    ])('keeps the summary after %s', async (_name, reply, text) => {
      assistantWith(feedbackState(), reply);
      const w = await mountCard();
      await fillRecord(w, '识别成了繁体');
      await button(w, '记录').trigger('click');
      await flushPromises();
      expect(posted()).toHaveLength(1);
      expect(status(w)).toBe(text);
      expect((w.get('input[aria-label=问题描述]').element as HTMLInputElement).value).toBe('识别成了繁体');
    });

    it('keeps the summary and sends nothing while another action runs', async () => {
      let finish: (v: unknown) => void = () => {};
      assistantWith(feedbackState(), () => new Promise((resolve) => (finish = resolve)));
      const w = await mountCard();
      await button(w, '整理今日反馈').trigger('click');
      await fillRecord(w, '识别成了繁体');
      // The button is disabled while busy; a click that still arrives (a double press) sends nothing.
      expect(button(w, '记录').attributes('disabled')).toBeDefined();
      const record = button(w, '记录');
      (record.element as HTMLButtonElement).disabled = false;
      await record.trigger('click');
      await flushPromises();
      expect(posted()).toEqual([{ action: 'prepare' }]);
      finish(feedbackState());
      await flushPromises();
      expect((w.get('input[aria-label=问题描述]').element as HTMLInputElement).value).toBe('识别成了繁体');
    });
  });
});
