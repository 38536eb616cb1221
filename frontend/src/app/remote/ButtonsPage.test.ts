import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils';
import type { Profile, ProfileDocument } from '../../bridge/types';
import { doc, profile, scene } from './fixtures.test_support';
import { fakeShell } from '../../bridge/ipc.test_support';

vi.mock('../../bridge/ipc', async (original) =>
  (await import('../../bridge/ipc.test_support')).withFakeShell(await original<typeof import('../../bridge/ipc')>()),
);
const { calls, listeners } = fakeShell;

const { default: ButtonsPage } = await import('./ButtonsPage.vue');
const { TOO_MANY_KEYS_TEXT, UNRECORDABLE_KEY_TEXT } = await import('./shortcut_recorder');
const { default: ApplicationPresets } = await import('./ApplicationPresets.vue');
const { default: RemoteScenePresets } = await import('./RemoteScenePresets.vue');

// A profile store in memory that checks revisions as the back end does.
function store(initial: Profile) {
  let current: ProfileDocument = doc(initial);
  const saves: Profile[] = [];
  return {
    saves,
    get: () => current,
    set: (p: Profile) => (current = doc(p)),
    answer(extra: Record<string, (a?: Record<string, unknown>) => unknown> = {}) {
      return (c: string, a?: Record<string, unknown>) => {
        if (extra[c]) return extra[c](a);
        switch (c) {
          case 'get_remote_profile':
            return JSON.parse(JSON.stringify(current));
          case 'save_remote_profile': {
            if (a!.revision !== current.profile.revision) throw new Error('方案已被更新，请刷新后重试');
            const p = JSON.parse(JSON.stringify(a!.profile)) as Profile;
            saves.push(p);
            current = doc({ ...p, revision: current.profile.revision + 1 });
            return JSON.parse(JSON.stringify(current));
          }
          case 'get_button_mapping_snapshot':
            return { enabled: true, gateActive: false, listenerActive: false, swallowedEdges: 0, leakedDowns: 0, firedGestures: 0, lastFired: null, lastError: null };
          case 'list_preset_apps':
            return [
              { id: 'notepad', name: '记事本', installed: true },
              { id: 'wechat', name: '微信', installed: false },
            ];
          case 'start_shortcut_capture':
          case 'stop_shortcut_capture':
            return null;
          default:
            throw new Error(`Command ${c} not found`);
        }
      };
    },
  };
}

let wrapper: VueWrapper | null = null;
async function open(sceneId: string | null = 'g') {
  wrapper = mount(ButtonsPage, { props: { runtime: null, model: 'rc001', sceneId }, attachTo: document.body });
  await flushPromises();
  return wrapper;
}
const byText = (w: VueWrapper, text: string) => w.findAll('button').find((b) => b.text() === text)!;
const cell = (w: VueWrapper, id: string) => w.find(`[data-cell="${id}"]`);
const status = (w: VueWrapper) => w.find('[data-testid="buttons-status"]').text();

beforeEach(() => {
  calls.length = 0;
  listeners.clear();
  localStorage.clear();
});
afterEach(() => {
  wrapper?.unmount();
  wrapper = null;
  vi.useRealTimers();
});

describe('mapping editor', () => {
  it('shows the cells and binds a chip on the chosen cell', async () => {
    const s = store(profile());
    fakeShell.answer = s.answer();
    const w = await open();
    expect(cell(w, 'ok:single').text()).toContain('Enter');
    expect(cell(w, 'ok:double').text()).toContain('未设置');
    await cell(w, 'left:double').trigger('click');
    expect(w.find('[data-testid="cell-editor"] h3').text()).toBe('左 · 双击');
    await byText(w, '复制').trigger('click');
    await flushPromises();
    const saved = s.saves.at(-1)!;
    expect(saved.scenes[0].mappings.actions.left).toEqual({ double: { type: 'shortcut', chord: { keys: ['control', 'c'] } } });
    expect(calls.find((c) => c.command === 'save_remote_profile')!.args!.revision).toBe(3);
    expect(cell(w, 'left:double').text()).toContain('Ctrl + C');
    expect(byText(w, '复制').classes()).toContain('marked');
  });

  it('shows inherited cells and makes a set cell explicit in an application scene', async () => {
    const s = store(profile({ scenes: [profile().scenes[0], scene('a', 'Word', {}, {})] }));
    fakeShell.answer = s.answer();
    const w = await open('a');
    expect(cell(w, 'ok:single').text()).toContain('沿用全局');
    await cell(w, 'ok:single').trigger('click');
    expect(w.find('[data-testid="cell-editor"]').text()).toContain('沿用全局 · Enter');
    await byText(w, 'Esc').trigger('click');
    await flushPromises();
    expect(s.saves.at(-1)!.scenes[1].overrides).toEqual({ ok: ['single'] });
    await byText(w, '沿用全局').trigger('click');
    await flushPromises();
    expect(s.saves.at(-1)!.scenes[1].overrides).toEqual({});
    expect(s.saves.at(-1)!.scenes[1].mappings.actions).toEqual({});
  });

  it('refuses to save over a scene changed elsewhere and keeps the saved copy', async () => {
    const s = store(profile());
    fakeShell.answer = s.answer();
    const w = await open();
    const changed = profile();
    changed.scenes[0].mappings.actions = {};
    s.set(changed);
    await cell(w, 'up:single').trigger('click');
    await byText(w, 'Tab').trigger('click');
    await flushPromises();
    expect(status(w)).toBe('这套按键方案已在别处更新，请重新选择方案后再编辑');
    expect(s.saves).toHaveLength(0);
    expect(cell(w, 'up:single').text()).toContain('未设置');
  });

  it('queues changes and shows only the latest reply', async () => {
    const s = store(profile());
    let release: () => void = () => {};
    const gate = new Promise<void>((r) => (release = r));
    let first = true;
    const base = s.answer();
    fakeShell.answer = (c, a) => {
      if (c === 'save_remote_profile' && first) {
        first = false;
        return gate.then(() => base(c, a));
      }
      return base(c, a);
    };
    const events: boolean[] = [];
    wrapper = mount(ButtonsPage, { props: { runtime: null, model: 'rc001', sceneId: 'g', onBusy: (b: boolean) => events.push(b) } });
    await flushPromises();
    const w = wrapper;
    await w.find('[data-testid="master-switch"]').setValue(false);
    await cell(w, 'up:single').trigger('click');
    await byText(w, 'Tab').trigger('click');
    await flushPromises();
    expect(s.saves).toHaveLength(0); // the second waits for the first
    release();
    await flushPromises();
    expect(s.saves).toHaveLength(2);
    expect(s.saves[1].scenes[0].mappings.enabled).toBe(false);
    expect(s.saves[1].scenes[0].mappings.actions.up).toEqual({ single: { type: 'shortcut', chord: { keys: ['tab'] } } });
    expect(w.find('[data-testid="buttons-status"]').exists()).toBe(false); // the switch's message belonged to the older change
    expect(events.indexOf(false)).toBe(events.length - 1); // busy until the latest change is saved
  });

  it('draws nothing when the profile cannot be read', async () => {
    fakeShell.answer = store(profile()).answer({ get_remote_profile: () => Promise.reject(new Error('Command get_remote_profile not found')) });
    const w = await open(null);
    expect(status(w)).toBe('Command get_remote_profile not found');
    expect(w.find('[data-cell]').exists()).toBe(false);
    expect(w.find('[data-testid="master-switch"]').exists()).toBe(false);
  });

  it('a failed save shows the message and the last saved mappings', async () => {
    const s = store(profile());
    fakeShell.answer = s.answer({ save_remote_profile: () => Promise.reject(new Error('Command save_remote_profile not found')) });
    const w = await open();
    await cell(w, 'ok:single').trigger('click');
    await byText(w, 'Esc').trigger('click');
    await flushPromises();
    expect(status(w)).toBe('Command save_remote_profile not found');
    expect(cell(w, 'ok:single').text()).toContain('Enter');
  });

  it('checks mouse numbers and restores the field', async () => {
    const s = store(profile());
    fakeShell.answer = s.answer();
    const w = await open();
    await cell(w, 'down:long').trigger('click');
    const steps = w.find('input[aria-label="滚动格数"]');
    await steps.setValue('101');
    await byText(w, '滚轮向下').trigger('click');
    expect(status(w)).toBe('请输入 1 到 100 之间的整数');
    expect((steps.element as HTMLInputElement).value).toBe('3');
    const distance = w.find('input[aria-label="移动距离"]');
    await distance.setValue('2000');
    await byText(w, '鼠标向左').trigger('click');
    await flushPromises();
    expect(s.saves.at(-1)!.scenes[0].mappings.actions.down).toEqual({ long: { type: 'mouse_move', direction: 'left', distance: 2000 } });
  });

  it('records Ctrl, Shift, K in press order from the capture events', async () => {
    const s = store(profile());
    fakeShell.answer = s.answer();
    const w = await open();
    await cell(w, 'menu:single').trigger('click');
    await w.find('[data-testid="record"]').trigger('click');
    await flushPromises();
    expect(calls.some((c) => c.command === 'start_shortcut_capture')).toBe(true);
    const edge = listeners.get('shortcut-capture-edge')!;
    for (const key of ['left_control', 'left_shift', 'k']) edge({ key, isPressed: true });
    await flushPromises();
    expect(w.find('[data-testid="record-status"]').text()).toBe('已录入 左 Ctrl + 左 Shift + K，松开全部按键后完成');
    expect(s.saves.at(-1)!.scenes[0].mappings.actions.menu).toEqual({ single: { type: 'shortcut', chord: { keys: ['left_control', 'left_shift', 'k'] } } });
    for (const key of ['k', 'left_shift', 'left_control']) edge({ key, isPressed: false });
    await flushPromises();
    expect(w.find('[data-testid="record-status"]').text()).toBe('快捷键已录入：左 Ctrl + 左 Shift + K');
    expect(calls.filter((c) => c.command.endsWith('_shortcut_capture')).map((c) => c.command)).toEqual(['start_shortcut_capture', 'stop_shortcut_capture']);
  });

  // The editor open on the menu button's single press, recording.
  async function recordingOnMenuSingle() {
    const w = await open();
    await cell(w, 'menu:single').trigger('click');
    await w.find('[data-testid="record"]').trigger('click');
    await flushPromises();
    const recordStatus = () => w.find('[data-testid="record-status"]').text();
    return { w, recordStatus, edge: listeners.get('shortcut-capture-edge')! };
  }

  it('says the chord is recorded only once its save took, and shows a refusal beside the recorder', async () => {
    const s = store(profile());
    let settle!: (refusal: string | null) => void;
    fakeShell.answer = s.answer({
      save_remote_profile: () =>
        new Promise((resolve, reject) => {
          settle = (refusal) => (refusal ? reject(new Error(refusal)) : resolve(JSON.parse(JSON.stringify(s.get()))));
        }),
    });
    const { w, recordStatus, edge } = await recordingOnMenuSingle();
    for (const key of ['left_control', 'k']) edge({ key, isPressed: true });
    await flushPromises();
    expect(recordStatus()).toBe('正在保存 左 Ctrl + K…');
    // Every key comes up before the back end answers: still nothing claimed.
    for (const key of ['k', 'left_control']) edge({ key, isPressed: false });
    await flushPromises();
    expect(recordStatus()).toBe('正在保存 左 Ctrl + K…');
    expect(calls.at(-1)!.command).toBe('stop_shortcut_capture');
    settle('the chord was refused');
    await flushPromises();
    expect(recordStatus()).toBe('未录入 左 Ctrl + K：the chord was refused');
    expect(w.find('[data-testid="buttons-status"]').exists()).toBe(false);
    expect(cell(w, 'menu:single').text()).toContain('未设置');

    // The same chord again, saved this time.
    await w.find('[data-testid="record"]').trigger('click');
    await flushPromises();
    for (const key of ['left_control', 'k']) edge({ key, isPressed: true });
    await flushPromises();
    settle(null);
    await flushPromises();
    expect(recordStatus()).toBe('已录入 左 Ctrl + K，松开全部按键后完成');
    for (const key of ['k', 'left_control']) edge({ key, isPressed: false });
    await flushPromises();
    expect(recordStatus()).toBe('快捷键已录入：左 Ctrl + K');
  });

  it('refuses a fifth key while recording and notes a key it cannot record at once', async () => {
    const s = store(profile());
    fakeShell.answer = s.answer();
    const { w, recordStatus, edge } = await recordingOnMenuSingle();
    const four = ['left_control', 'left_shift', 'left_alt', 'left_windows'];
    for (const key of [...four, 'k']) edge({ key, isPressed: true });
    await flushPromises();
    expect(recordStatus()).toBe(TOO_MANY_KEYS_TEXT);
    expect(s.saves).toHaveLength(0);
    // Once every key is up the recording starts afresh.
    for (const key of [...four, 'k']) edge({ key, isPressed: false });
    for (const key of ['right_alt', 'k']) edge({ key, isPressed: true });
    await flushPromises();
    expect(s.saves.at(-1)!.scenes[0].mappings.actions.menu).toEqual({ single: { type: 'shortcut', chord: { keys: ['right_alt', 'k'] } } });
    for (const key of ['k', 'right_alt']) edge({ key, isPressed: false });
    await flushPromises();

    await w.find('[data-testid="record"]').trigger('click');
    await flushPromises();
    window.dispatchEvent(new KeyboardEvent('keydown', { code: 'NumpadAdd' }));
    await flushPromises();
    expect(recordStatus()).toBe(UNRECORDABLE_KEY_TEXT);
  });

  it('notes at once a key the capture hook has no name for, and goes on recording', async () => {
    const s = store(profile());
    fakeShell.answer = s.answer();
    const { recordStatus, edge } = await recordingOnMenuSingle();
    edge({ key: null, isPressed: true });
    await flushPromises();
    expect(recordStatus()).toBe(UNRECORDABLE_KEY_TEXT);
    edge({ key: null, isPressed: false });
    await flushPromises();
    expect(recordStatus()).toBe(UNRECORDABLE_KEY_TEXT);
    expect(calls.map((c) => c.command)).not.toContain('stop_shortcut_capture');
    // A key it can record is still taken.
    edge({ key: 'k', isPressed: true });
    await flushPromises();
    expect(s.saves.at(-1)!.scenes[0].mappings.actions.menu).toEqual({ single: { type: 'shortcut', chord: { keys: ['k'] } } });
  });

  it('ends recording on blur and after 15 seconds', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const s = store(profile());
    fakeShell.answer = s.answer();
    const w = await open();
    await cell(w, 'menu:single').trigger('click');
    await w.find('[data-testid="record"]').trigger('click');
    await flushPromises();
    window.dispatchEvent(new Event('blur'));
    await flushPromises();
    expect(w.find('[data-testid="record-status"]').text()).toBe('窗口失去焦点，已取消录入');
    await w.find('[data-testid="record"]').trigger('click');
    await flushPromises();
    await vi.advanceTimersByTimeAsync(15000);
    expect(w.find('[data-testid="record-status"]').text()).toBe('录入已超时，请重新录入');
  });

  it('imports a mapping file of the same model only', async () => {
    const s = store(profile());
    let file = JSON.stringify({ format: 'mivora-device-mapping', version: 1, model: 'rc003', mappings: { enabled: true, actions: {} } });
    fakeShell.answer = s.answer({ import_configuration_file: () => file });
    const w = await open();
    await byText(w, '导入').trigger('click');
    await flushPromises();
    expect(status(w)).toBe('请选择同型号的设备映射文件；旧格式请使用兼容备份入口');
    expect(s.saves).toHaveLength(0);
    file = file.replace('rc003', 'rc001');
    await byText(w, '导入').trigger('click');
    await flushPromises();
    expect(status(w)).toBe('按键映射配置已导入并生效');
    expect(s.saves.at(-1)!.scenes[0].mappings.actions).toEqual({});
  });

  it('lists as added applications the programs cells open, not presets installed or not, nor assistant targets', async () => {
    const open_app = (target: string) => ({ type: 'open_app' as const, target });
    const s = store(
      profile({
        scenes: [
          scene('g', '默认', {
            ok: { single: open_app('wechat'), double: open_app('notepad'), long: open_app('mivora:ai-focus') },
            up: { single: open_app('C:\\Tools\\Sketch.EXE'), double: open_app('mivora:home:light|开灯') },
          }),
        ],
      }),
    );
    fakeShell.answer = s.answer();
    const w = await open();
    await cell(w, 'ok:single').trigger('click');
    const chips = w.find('input[aria-label="筛选已添加的应用"]').element.parentElement!;
    expect([...chips.querySelectorAll('button.chip')].map((b) => b.textContent)).toEqual(['Sketch']);
    expect(cell(w, 'ok:single').text()).toContain('打开微信');
  });

  it('keeps the applications dialog open until its picks are saved, with the failure shown in it', async () => {
    const s = store(profile());
    let refuse = true;
    fakeShell.answer = s.answer({
      scan_registered_apps: () => [
        { name: 'Word', path: 'C:\\Office\\WINWORD.EXE' },
        { name: 'Excel', path: 'C:\\Office\\EXCEL.EXE' },
      ],
      save_remote_profile: (a) => {
        if (refuse) throw new Error('场景服务繁忙');
        return s.answer()('save_remote_profile', a);
      },
    });
    const w = await open();
    await cell(w, 'ok:double').trigger('click');
    await byText(w, '扫描本机应用').trigger('click');
    await flushPromises();
    const dialog = () => w.find('[data-testid="apps-dialog"]');
    expect(dialog().text()).toContain('2 个应用 · 已选 0');
    await byText(w, '全选当前结果').trigger('click');
    await dialog().find('input[aria-label="标定名称：Word"]').setValue('文档');
    await byText(w, '添加所选（2）').trigger('click');
    await flushPromises();
    expect(dialog().exists()).toBe(true);
    expect(dialog().find('.error').text()).toBe('场景服务繁忙');
    refuse = false;
    await byText(w, '添加所选（2）').trigger('click');
    await flushPromises();
    expect(dialog().exists()).toBe(false);
    expect(status(w)).toBe('已添加 2 个应用，按键绑定未改变');
    expect(s.saves.at(-1)!.scenes[0].mappings.applications).toEqual([
      { name: '文档', path: 'C:\\Office\\WINWORD.EXE' },
      { name: 'Excel', path: 'C:\\Office\\EXCEL.EXE' },
    ]);
    expect(s.saves.at(-1)!.scenes[0].mappings.actions.ok).toEqual({ single: { type: 'shortcut', chord: { keys: ['enter'] } } });
  });

  it('lights held buttons and flashes a fired cell for 600 ms', async () => {
    vi.useFakeTimers({ shouldAdvanceTime: true });
    const s = store(profile());
    fakeShell.answer = s.answer();
    const w = await open();
    listeners.get('button-edge')!({ button: 'ok', isPressed: true });
    listeners.get('button-gesture')!({ button: 'ok', trigger: 'single' });
    await flushPromises();
    expect(w.find('[data-button="ok"].button-card').classes()).toContain('held');
    expect(cell(w, 'ok:single').classes()).toContain('flashed');
    await vi.advanceTimersByTimeAsync(600);
    expect(cell(w, 'ok:single').classes()).not.toContain('flashed');
    listeners.get('button-edge')!({ button: 'ok', isPressed: false });
    await flushPromises();
    expect(w.find('[data-button="ok"].button-card').classes()).not.toContain('held');
  });
});

describe('application scenes', () => {
  it('adds the same program once, reusing its scene', async () => {
    const s = store(profile());
    fakeShell.answer = s.answer({
      scan_scene_apps: () => [
        { name: 'Word', path: 'C:\\Office\\WINWORD.EXE', aliases: [], icon: 'data:image/png;base64,AAAA' },
        { name: 'Microsoft Word', path: 'D:\\Other\\winword.exe', aliases: ['文字'], icon: null },
        { name: 'Share', path: '\\\\server\\x.exe', aliases: [], icon: null },
        { name: 'Link', path: 'C:\\x.lnk', aliases: [], icon: null },
      ],
    });
    wrapper = mount(ApplicationPresets, { props: { model: 'rc001', runtime: null } });
    await flushPromises();
    const w = wrapper;
    await byText(w, '＋ 添加应用').trigger('click');
    await flushPromises();
    expect(w.findAll('[data-testid="scene-app-picker"] li')).toHaveLength(1);
    await w.find('[data-testid="scene-app-picker"] input').setValue('文字');
    expect(w.findAll('[data-testid="scene-app-picker"] li')).toHaveLength(1);
    await byText(w, '添加').trigger('click');
    await flushPromises();
    expect(w.findAll('[role="tab"]').map((t) => t.text())).toEqual(['全局', 'Word']);
    expect(localStorage.getItem('mivora.sceneOriginalIcon.winword.exe')).toBe('data:image/png;base64,AAAA');
    expect(w.find('[data-testid="scene-status"]').text()).toBe('正在编辑 Word · 当前生效 设备未连接');
    await byText(w, '＋ 添加应用').trigger('click');
    await flushPromises();
    await byText(w, '添加').trigger('click');
    await flushPromises();
    expect(s.saves).toHaveLength(1);
    expect(s.get().profile.rules).toHaveLength(1);
  });

  it('reloads on a profile switch of its model only, and never goes back in revision', async () => {
    const s = store(profile());
    fakeShell.answer = s.answer();
    wrapper = mount(ApplicationPresets, { props: { model: 'rc001', runtime: null } });
    await flushPromises();
    calls.length = 0;
    listeners.get('remote-profile-switched')!('rc003');
    await flushPromises();
    expect(calls.filter((c) => c.command === 'get_remote_profile')).toHaveLength(0);
    s.set({ ...profile({ locked: true }), revision: 9 });
    listeners.get('remote-profile-switched')!('rc001');
    await flushPromises();
    expect(wrapper.text()).toContain('自动切换已暂停，保留当前生效场景；开启后跟随前台应用。');
    s.set({ ...profile(), revision: 2 });
    listeners.get('remote-profile-switched')!('rc001');
    await flushPromises();
    expect(wrapper.text()).toContain('自动切换已暂停');
  });
});

describe('scene presets', () => {
  async function openPresets() {
    wrapper = mount(RemoteScenePresets, { props: { model: 'rc001' } });
    await flushPromises();
    return wrapper;
  }
  const row = (w: VueWrapper, id: string) => w.find(`[data-scene="${id}"]`);
  const rowButton = (w: VueWrapper, id: string, text: string) => row(w, id).findAll('button').find((b) => b.text() === text)!;
  const presetsStatus = (w: VueWrapper) => w.find('[data-testid="scene-presets-status"]').text();

  it('uses and locks a scene, and refuses to delete the global one', async () => {
    const s = store(profile({ scenes: [profile().scenes[0], scene('b', 'PPT')] }));
    fakeShell.answer = s.answer();
    const w = await openPresets();
    expect(w.find('h3').text()).toBe('场景方案 · RC001');
    await rowButton(w, 'b', '使用并锁定').trigger('click');
    await flushPromises();
    expect(s.get().profile).toMatchObject({ activeScene: 'b', locked: true });
    expect(presetsStatus(w)).toBe('已切换并锁定；重新开启自动切换后才会跟随应用。');
    await rowButton(w, 'g', '删除').trigger('click');
    await flushPromises();
    expect(presetsStatus(w)).toBe('此方案正在使用或被规则引用，请先切换并修改引用');
    expect(s.saves).toHaveLength(1);
  });

  it('imports the older store and same-model scene files only', async () => {
    const s = store(profile());
    let file = JSON.stringify({ format: 'mivora-device-profile', version: 2, model: 'rc003', profile: profile() });
    fakeShell.answer = s.answer({ import_configuration_file: () => file });
    const w = await openPresets();
    await byText(w, '导入本机旧版场景').trigger('click');
    await flushPromises();
    expect(presetsStatus(w)).toBe('没有旧版场景方案');
    localStorage.setItem('mivora.remote-scenes.v1', JSON.stringify({ version: 1, scenes: [{ id: 'x', name: '旧场景', mappings: { enabled: true, actions: {} }, vox: { single: 'none', double: 'none', long: 'none' } }] }));
    await byText(w, '导入本机旧版场景').trigger('click');
    await flushPromises();
    expect(s.get().profile.scenes.map((x) => x.name)).toEqual(['默认', '旧场景']);
    await byText(w, '导入同型号方案').trigger('click');
    await flushPromises();
    expect(presetsStatus(w)).toBe('请选择相同型号的场景文件');
    expect(s.saves).toHaveLength(1);
    file = file.replace('rc003', 'rc001');
    await byText(w, '导入同型号方案').trigger('click');
    await flushPromises();
    expect(presetsStatus(w)).toBe('已添加方案；自动规则和当前方案未被替换。');
    const names = s.get().profile.scenes.map((x) => x.name);
    expect(names).toEqual(['默认', '旧场景', '默认']);
    expect(new Set(s.get().profile.scenes.map((x) => x.id)).size).toBe(3);
  });
});
