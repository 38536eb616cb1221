import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { nextTick } from 'vue';
import { createPinia, setActivePinia } from 'pinia';
import { fakeShell } from '../../bridge/ipc.test_support';

vi.mock('../../bridge/ipc', async (original) =>
  (await import('../../bridge/ipc.test_support')).withFakeShell(await original<typeof import('../../bridge/ipc')>()),
);

const { default: AutomationLocalPage } = await import('./AutomationLocalPage.vue');
const { default: CloudAutomation } = await import('./CloudAutomation.vue');
const { default: AiWorkAutomation } = await import('./AiWorkAutomation.vue');
const { default: AutomationPage } = await import('../hubs/AutomationPage.vue');
const { useModulesStore } = await import('../../stores/modules');
const { localAutomation, tickLocalScheduler } = await import('./local_state');

type Route = (body: unknown, url: URL) => { status?: number; body: unknown } | 'network';

// Answers fetch by method and path; records every request.
function fakeFetch(routes: Record<string, Route>) {
  const requests: { method: string; path: string; search: string; body: unknown }[] = [];
  const fn = vi.fn(async (input: RequestInfo | URL, init?: RequestInit) => {
    const url = new URL(String(input));
    const method = init?.method ?? 'GET';
    const body = init?.body ? JSON.parse(String(init.body)) : undefined;
    requests.push({ method, path: url.pathname, search: url.search, body });
    const route = routes[method + ' ' + url.pathname];
    const out = route ? route(body, url) : { status: 404, body: { error: 'no route' } };
    if (out === 'network') throw new TypeError('Failed to fetch');
    return new Response(JSON.stringify(out.body), { status: out.status ?? 200, headers: { 'Content-Type': 'application/json' } });
  });
  vi.stubGlobal('fetch', fn);
  return requests;
}

function withModules(on: Record<string, boolean>) {
  const pinia = createPinia();
  setActivePinia(pinia);
  const store = useModulesStore();
  store.modules = { ...store.modules, ...on };
  store.loaded = true;
  return { pinia, store };
}

beforeEach(() => {
  localStorage.clear();
  fakeShell.calls.length = 0;
  localAutomation.running = false;
  localAutomation.status = '';
});

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
  delete window.__QUELTO__;
});

// The back end's bridge command, through which every bridge call goes: `reply` answers each
// one; returns the arguments sent.
function backEndBridge(reply: (args: Record<string, unknown>) => unknown) {
  window.__QUELTO__ = { config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null } };
  const sent: unknown[] = [];
  fakeShell.answer = (command, args) => {
    if (command !== 'send_radezer_bridge_request') throw new Error('unexpected ' + command);
    sent.push(args);
    return reply(args ?? {});
  };
  return sent;
}

describe('local automation page', () => {
  it('saves a scene from the form and hands its steps to the assistant in order', async () => {
    vi.useFakeTimers();
    const { pinia } = withModules({ automation: true, radezer: true, mcp: true });
    const requests = fakeFetch({});
    const sent = backEndBridge(() => ({ status: 200, body: { ok: true }, isJson: true }));
    const page = mount(AutomationLocalPage, { props: { category: 'scenes' }, global: { plugins: [pinia] } });
    await page.find('input').setValue(' 下班 ');
    await page.find('textarea').setValue('关灯\n\n锁屏 ');
    await page.findAll('button').find((b) => b.text() === '保存场景')!.trigger('click');
    expect(page.text()).toContain('已添加场景「下班」');
    expect(JSON.parse(localStorage.getItem('quelto.local.scenes')!)[0]).toMatchObject({ name: '下班', steps: ['关灯', '锁屏'] });

    await page.findAll('button').find((b) => b.text() === '运行')!.trigger('click');
    await vi.runAllTimersAsync();
    await flushPromises();
    expect(sent).toEqual([
      { path: '/chat', method: 'POST', body: { text: '关灯' }, timeoutMs: 30000 },
      { path: '/chat', method: 'POST', body: { text: '锁屏' }, timeoutMs: 30000 },
    ]);
    expect(requests).toEqual([]);
    expect(page.text()).toContain('场景「下班」已发送（2 条指令），执行结果请查看岚宝反馈');
  });

  it('refuses a second run while one is going, and stops a scheduled run when the module goes off', async () => {
    vi.useFakeTimers();
    const { pinia, store } = withModules({ automation: true });
    let answer: (v: unknown) => void = () => {};
    const sent = backEndBridge(() => new Promise((r) => (answer = r)));
    localStorage.setItem('quelto.local.scenes', JSON.stringify([{ id: 's', name: '晨间', steps: ['一', '二'] }]));
    localStorage.setItem('quelto.local.schedules', JSON.stringify([{ id: 'a', name: '早', sceneId: 's', time: '00:00', repeat: { kind: 'daily' }, enabled: true }]));
    const page = mount(AutomationLocalPage, { props: { category: 'scenes' }, global: { plugins: [pinia] } });
    tickLocalScheduler(() => store.modules.automation === true);
    await flushPromises();
    expect(localAutomation.running).toBe(true);
    expect(JSON.parse(localStorage.getItem('quelto.local.schedules')!)[0].lastRunKey).toMatch(/^daily:/);

    const { startLocalScene } = await import('./local_state');
    await startLocalScene(localAutomation.scenes[0], () => true);
    expect(localAutomation.status).toBe('有场景正在运行，等它跑完再试');

    store.modules = { ...store.modules, automation: false };
    answer({ status: 200, body: { ok: true }, isJson: true });
    await vi.runAllTimersAsync();
    await flushPromises();
    expect(localAutomation.running).toBe(false);
    expect(sent).toHaveLength(1);
    page.unmount();
  });

  it('opens a system tool through its command and words a refusal', async () => {
    const { pinia } = withModules({ automation: true });
    const page = mount(AutomationLocalPage, { props: { category: 'scenes' }, global: { plugins: [pinia] } });
    await page.findAll('[role=tab]').find((t) => t.text() === '电脑工具')!.trigger('click');
    fakeShell.answer = () => null;
    await page.findAll('button').find((b) => b.text() === '磁盘清理')!.trigger('click');
    await flushPromises();
    expect(fakeShell.calls.at(-1)).toEqual({ command: 'open_system_tool', args: { action: 'storage' } });
    expect(page.text()).toContain('已请求打开系统工具，请在系统窗口中继续操作');
    fakeShell.answer = () => {
      throw 'no';
    };
    await page.findAll('button').find((b) => b.text() === '连接蓝牙设备')!.trigger('click');
    await flushPromises();
    expect(page.text()).toContain('系统工具未打开，请在 Windows 设置中重试');
  });
});

describe('cloud automation page', () => {
  const overview = {
    ok: true,
    scenes: [{ id: 1, name: '回家', actions: [{ type: 'delay', seconds: 2 }] }],
    schedules: [],
    triggers: [],
    logs: [],
    server_time: '2026-12-15 20:00',
  };

  it('asks for a sign-in without an account token', async () => {
    const { pinia } = withModules({ cloud: true, cloud_automation: true });
    fakeFetch({});
    const page = mount(CloudAutomation, { global: { plugins: [pinia] } });
    await flushPromises();
    expect(page.text()).toContain('需要先在「云端账号」登录岚咏账号，然后回到这里就能管理自动化。');
  });

  it('exchanges the account token, loads and caches the lists, and keeps them when a load fails', async () => {
    const { pinia } = withModules({ cloud: true, cloud_automation: true });
    localStorage.setItem('quelto.cloud.token', 'acct');
    let down = false;
    const requests = fakeFetch({
      'POST /api/quelto_token': (body) => ({ body: (body as { quelto_token: string }).quelto_token === 'acct' ? { ok: true, token: 'sess' } : { ok: false } }),
      'GET /api/auto/overview': () => (down ? { status: 500, body: { ok: false, msg: '服务器维护' } } : { body: overview }),
      'GET /api/auto/devices': () => ({ body: { mijia: [], tuya: [] } }),
      'POST /api/auto/scene/run': () => ({ body: { ok: false, results: [{ ok: false, label: '台灯 开关' }] } }),
    });
    const page = mount(CloudAutomation, { global: { plugins: [pinia] } });
    await flushPromises();
    expect(localStorage.getItem('quelto.velsora.token')).toBe('sess');
    expect(page.text()).toContain('回家');
    expect(page.text()).toContain('服务器 2026-12-15 20:00');
    expect(JSON.parse(localStorage.getItem('quelto.auto.cache.v1')!).scenes).toEqual(overview.scenes);

    await page.findAll('button').find((b) => b.text() === '执行')!.trigger('click');
    await flushPromises();
    expect(requests.at(-1)).toMatchObject({ method: 'POST', path: '/api/auto/scene/run', body: { id: 1, token: 'sess' } });
    expect(page.text()).toContain('场景「回家」部分失败：台灯 开关');

    down = true;
    await page.findAll('button').find((b) => b.text() === '刷新')!.trigger('click');
    await flushPromises();
    expect(page.text()).toContain('服务器维护（当前显示的是上次的内容，网络恢复后会自动更新）');
    expect(page.text()).toContain('回家');
    page.unmount();

    // A second visit shows the cache at once, while the service is still down.
    const again = mount(CloudAutomation, { global: { plugins: [pinia] } });
    await nextTick();
    expect(again.text()).toMatch(/显示上次的内容（\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}），后台刷新中…/);
    again.unmount();
  });

  it('checks a new scene before it is saved, then saves it', async () => {
    const { pinia } = withModules({ cloud: true, cloud_automation: true });
    localStorage.setItem('quelto.velsora.token', 'sess');
    const requests = fakeFetch({
      'GET /api/auto/overview': () => ({ body: overview }),
      'GET /api/auto/devices': () => ({ body: { mijia: [], tuya: [] } }),
      'POST /api/auto/scene/save': () => ({ body: { ok: true } }),
    });
    const page = mount(CloudAutomation, { global: { plugins: [pinia] } });
    await flushPromises();
    const button = (text: string) => page.findAll('button').find((b) => b.text() === text)!;
    await button('新建场景').trigger('click');
    await button('保存场景').trigger('click');
    expect(page.text()).toContain('请填场景名');
    await page.find('.scene-editor input').setValue('离家');
    await button('保存场景').trigger('click');
    expect(page.text()).toContain('至少加一个动作');
    await button('添加动作').trigger('click');
    await page.find('.scene-editor select').setValue('pc');
    await page.find('.scene-editor li input').setValue(' 关闭音乐 ');
    await button('保存场景').trigger('click');
    await flushPromises();
    const save = requests.find((r) => r.path === '/api/auto/scene/save')!;
    expect(save.body).toEqual({ id: null, name: '离家', actions: [{ type: 'pc', text: '关闭音乐', label: '电脑指令' }], token: 'sess' });
    expect(page.text()).toContain('场景已创建');
    page.unmount();
  });
});

describe('cloud tab without its module', () => {
  // The back end's answer to the switch: the modules it saved (its unavailable switches kept
  // as stored), or its refusal.
  it.each([
    ['saved, the module still off in this edition', () => ({ cloud: true, cloud_automation: true }), '此版本未提供云端执行，无法开启。'],
    ['refused by the back end', () => { throw new Error('功能设置保存失败：磁盘已满'); }, '功能设置保存失败：磁盘已满'],
  ])('"开启云端执行" asks to turn it on and says why it stayed off: %s', async (_name, saveReply, shown) => {
    const { pinia } = withModules({ cloud: true });
    fakeShell.answer = (command) => {
      if (command === 'set_feature_modules') return saveReply();
      if (command === 'get_feature_modules') return { cloud: true };
      if (command === 'get_local_attendance_available') return false;
      throw new Error('unexpected ' + command);
    };
    const w = mount(AutomationPage, { global: { plugins: [pinia] } });
    expect(w.find('[role=alert]').exists()).toBe(false);
    await w.get('button').trigger('click');
    await flushPromises();
    const saved = fakeShell.calls.find((c) => c.command === 'set_feature_modules');
    expect(saved?.args).toMatchObject({ modules: { cloud: true, cloud_automation: true } });
    expect(w.get('[role=alert]').text()).toBe(shown);
    expect(w.text()).toContain('云端执行尚未开启');
  });
});

describe('AI state rules', () => {
  it('refuses to save over rules changed elsewhere while edits are pending', async () => {
    vi.useFakeTimers();
    const { pinia } = withModules({ radezer: true });
    let rules = [{ id: 'r1', enabled: false, source: 'codex', state: 'success', scene_id: '1', scene_name: '回家', account: 'a' }];
    const requests = fakeFetch({});
    backEndBridge((args) =>
      args.path === '/ai-work-state' && args.method === 'GET'
        ? { status: 200, body: { settings: { rules }, automation_results: [] }, isJson: true }
        : { status: 404, body: { error: 'no route' }, isJson: true },
    );
    const page = mount(AiWorkAutomation, { global: { plugins: [pinia] } });
    await flushPromises();
    expect(page.text()).toContain('Codex · 完成 → 回家');
    await page.find('.ai-rule input[type=checkbox]').setValue(true);
    rules = [...rules, { ...rules[0], id: 'r2' }];
    await vi.advanceTimersByTimeAsync(3000);
    await flushPromises();
    expect(page.text()).toContain('规则已被语音或其他页面修改，请刷新后再编辑，避免覆盖。');
    const save = page.findAll('button').find((b) => b.text() === '保存规则')!;
    expect(save.attributes('disabled')).toBeDefined();
    expect(requests).toEqual([]);
    page.unmount();
  });
});
