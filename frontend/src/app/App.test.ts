import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import { createPinia } from 'pinia';
import App from './App.vue';
import { PREVIEW_MODULES_KEY } from '../bridge/preview';

// The root view in the browser preview: modules come from browser storage.
let wrapper: VueWrapper | null = null;
const start = async () => {
  wrapper = mount(App, { global: { plugins: [createPinia()] }, attachTo: document.body });
  await flushPromises();
  return wrapper;
};

describe('main window', () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    wrapper?.unmount();
    wrapper = null;
  });

  it('falls back to the connection page when the saved page lost its module', async () => {
    localStorage.setItem('quelto.activePage', 'home');
    const w = await start();
    expect(localStorage.getItem('quelto.activePage')).toBe('connection');
    await vi.waitFor(async () => {
      await flushPromises();
      expect(w.find('[data-testid="basic-remote"]').exists()).toBe(true);
    }, { timeout: 15000 }); // the page is a chunk of its own
  });

  it('keeps a saved page whose module is on, and turns the legacy page id into automation', async () => {
    localStorage.setItem(PREVIEW_MODULES_KEY, JSON.stringify({ automation: true, radezer: true, mcp: true, cloud: true }));
    localStorage.setItem('quelto.activePage', 'cloud-automation');
    const w = await start();
    expect(w.find('.breadcrumb').text()).toBe('岚咏工作台 / 自动化');
  });

  it('offers home-to-account-and-back only when the account page was reached from home', async () => {
    localStorage.setItem(PREVIEW_MODULES_KEY, JSON.stringify({ home: true, cloud: true }));
    localStorage.setItem('quelto.activePage', 'home');
    const w = await start();
    await vi.waitFor(async () => {
      await flushPromises();
      expect(w.find('.page-header button').exists()).toBe(true);
    }, { timeout: 15000 }); // the home page is a chunk of its own
    await w.find('.page-header button').trigger('click'); // 登录 / 管理账号
    await flushPromises();
    let back: ReturnType<typeof w.find> | undefined;
    await vi.waitFor(async () => {
      await flushPromises();
      back = w.findAll('button').find((b) => b.text() === '取消并返回 Home');
      expect(back).toBeDefined();
    }, { timeout: 15000 }); // the account page is a chunk of its own
    await back!.trigger('click');
    await vi.waitFor(async () => {
      await flushPromises();
      expect(w.find('[role="tab"][aria-selected="true"]').text()).toBe('家居连接');
    }, { timeout: 15000 });
  });

  it.each([
    ['a fresh profile', {}, true],
    ['a saved page', { 'quelto.activePage': 'connection' }, false],
    ['a heartbeat', { 'quelto.livenessHeartbeat': '1' }, false],
    ['a dismissed guide', { 'mivora.guide.dismissed.v1': '1' }, false],
  ])('opens the onboarding by itself only on %s', async (_name, seed, opens) => {
    for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
    const w = await start();
    expect(w.find('[role="dialog"]').exists()).toBe(opens);
  });

  it('walks the onboarding and remembers the step', async () => {
    const w = await start();
    const next = () => w.findAll('.guide-footer button').find((b) => b.text() === '下一步')!.trigger('click');
    expect(w.find('.step-count').text()).toBe('第 1 / 6 步');
    await next();
    await flushPromises();
    expect(w.find('.step-count').text()).toBe('第 2 / 6 步');
    expect(JSON.parse(localStorage.getItem('mivora.guide.onboarding.v1')!)).toEqual({ step: 'remote', status: 'started' });
    await w.findAll('.guide-header button').find((b) => b.text() === '暂不提示')!.trigger('click');
    expect(w.find('[role="dialog"]').exists()).toBe(false);
    expect(JSON.parse(localStorage.getItem('mivora.guide.onboarding.v1')!)).toEqual({ step: 'remote', status: 'paused' });
    expect(localStorage.getItem('mivora.guide.dismissed.v1')).toBe('1');
  });

  it('searches the guides and says when nothing matches', async () => {
    localStorage.setItem('quelto.activePage', 'connection');
    const w = await start();
    await w.findAll('.guide-entry button').find((b) => b.text() === '功能教程与问题解答')!.trigger('click');
    await w.find('input[type="search"]').setValue('微信');
    expect(w.findAll('.guide-list-item').length).toBeGreaterThan(0);
    await w.find('input[type="search"]').setValue('zzzz没有的词');
    expect(w.text()).toContain('没有匹配项。可在“我的 → 反馈”描述具体问题。');
  });
});
