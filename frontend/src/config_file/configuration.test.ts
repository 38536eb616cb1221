import { describe, expect, it, vi } from 'vitest';
import {
  MAX_FILE_CHARS,
  RESTORED_EVENT,
  exportConfiguration,
  parseConfiguration,
  restoreConfiguration,
  type ConfigurationStore,
} from './configuration';
import type { LocalAutomation, LocalSchedule } from './local_automation';
import type { ButtonMappings } from '../bridge/types';

const scene = { id: 's1', name: '会议准备', steps: ['打开腾讯会议'] };
const schedule = { id: 't1', name: '早会', sceneId: 's1', time: '09:30', repeat: { kind: 'daily' }, enabled: true, lastRunKey: 'daily:2025-01-01' };
const doc = (over: Record<string, unknown>) => JSON.stringify({ formatVersion: 1, ...over });
const automation = (s: unknown[] = [scene], t: unknown[] = [schedule]) => doc({ localAutomation: { scenes: s, schedules: t } });
const withSchedule = (patch: Record<string, unknown>) => automation([scene], [{ ...schedule, ...patch }]);

describe('configuration file parse', () => {
  it.each<[string, string, string]>([
    ['too large', ' '.repeat(MAX_FILE_CHARS + 1), '配置文件过大'],
    ['not JSON', '{', '配置格式不正确'],
    ['root not an object', '[]', '配置格式不正确'],
    ['format version 2', doc({ formatVersion: 2, buttonMappings: { enabled: true, actions: {} } }), '不支持此配置文件版本'],
    ['no section', doc({}), '文件中没有可恢复的配置'],
    ['buttons without enabled', doc({ buttonMappings: { actions: {} } }), '按键预设格式不正确'],
    ['buttons with an array of actions', doc({ buttonMappings: { enabled: true, actions: [] } }), '按键预设格式不正确'],
    ['contacts with a bad kind', doc({ wechatContacts: { 妈妈: { exact: '张三', kind: '同事' } } }), '微信预设的名字或类型不正确'],
    ['one alias, two people', doc({ wechatContacts: { 老王: { exact: '王一', kind: '' }, ' 老王 ': { exact: '王二', kind: '' } } }), '微信预设有重复且指向不同人的叫法'],
    ['scenes not a list', doc({ localAutomation: { scenes: {}, schedules: [] } }), '自动化列表格式不正确'],
    ['too many scenes', automation(Array.from({ length: 1001 }, (_, i) => ({ ...scene, id: 's' + i })), []), '自动化列表格式不正确'],
    ['blank scene name', automation([{ ...scene, name: '  ' }], []), '配置名称或内容不正确'],
    ['text over 8192', automation([{ ...scene, steps: ['x'.repeat(8193)] }], []), '配置名称或内容不正确'],
    ['scene without steps', automation([{ ...scene, steps: [] }], []), '场景必须包含有效指令'],
    ['101 steps', automation([{ ...scene, steps: Array(101).fill('a') }], []), '场景必须包含有效指令'],
    ['duplicate scene ids', automation([scene, { ...scene, name: 'b' }], []), '自动化场景编号重复'],
    ['schedule of a missing scene', withSchedule({ sceneId: 'nope' }), '定时时间或引用的场景不正确'],
    ['time 24:00', withSchedule({ time: '24:00' }), '定时时间或引用的场景不正确'],
    ['time 9:30', withSchedule({ time: '9:30' }), '定时时间或引用的场景不正确'],
    ['unknown repeat', withSchedule({ repeat: { kind: 'hourly' } }), '定时重复方式不正确'],
    ['once on 2025-02-30', withSchedule({ repeat: { kind: 'once', date: '2025-02-30' } }), '定时日期不正确'],
    ['once without a date', withSchedule({ repeat: { kind: 'once' } }), '定时日期不正确'],
    ['weekly day 7', withSchedule({ repeat: { kind: 'weekly', days: [1, 7] } }), '星期不正确'],
    ['weekly with no day', withSchedule({ repeat: { kind: 'weekly', days: [] } }), '星期不正确'],
    ['enabled as text', withSchedule({ enabled: 'yes' }), '定时启用状态不正确'],
    ['duplicate schedule ids', automation([scene], [schedule, schedule]), '定时任务编号重复'],
  ])('refuses %s', (_name, text, message) => {
    expect(() => parseConfiguration(text)).toThrow(message);
  });

  it('accepts a byte-order mark, a leap day and weekly days with repeats removed', () => {
    const parsed = parseConfiguration(
      '\ufeff' +
        automation(
          [scene],
          [
            { ...schedule, id: 'a', repeat: { kind: 'once', date: '2024-02-29' } },
            { ...schedule, id: 'b', repeat: { kind: 'weekly', days: [1, 1, 0] }, lastRunKey: 5 },
          ],
        ),
    );
    const [a, b] = parsed.localAutomation!.schedules;
    expect(a.repeat).toEqual({ kind: 'once', date: '2024-02-29' });
    expect(b.repeat).toEqual({ kind: 'weekly', days: [1, 0] });
    expect('lastRunKey' in b).toBe(false);
  });
});

// An in-memory configuration whose steps can be made to fail.
function memoryStore(fail: Partial<Record<'saveButtons' | 'writeContacts' | 'writeAutomation' | 'saveButtonsAgain', boolean>> = {}) {
  const state = {
    buttons: { enabled: true, actions: { ok: { single: { type: 'shortcut', chord: { keys: ['enter'] } } } } } as ButtonMappings,
    contacts: '{}',
    automation: { scenes: [], schedules: [] } as LocalAutomation,
    events: [] as string[],
    buttonSaves: 0,
    file: null as string | null,
  };
  const store: ConfigurationStore = {
    readButtons: async () => structuredClone(state.buttons),
    validateButtons: async (m) => m,
    saveButtons: async (m) => {
      state.buttonSaves++;
      if (fail.saveButtons && state.buttonSaves === 1) throw new Error('保存按键失败');
      if (fail.saveButtonsAgain && state.buttonSaves === 2) throw new Error('回退失败');
      state.buttons = structuredClone(m);
    },
    readContactsText: async () => state.contacts,
    writeContactsText: async (json) => {
      if (fail.writeContacts) throw new Error('写入联系人失败');
      state.contacts = json;
    },
    readAutomation: () => structuredClone(state.automation),
    writeAutomation: (v) => {
      if (fail.writeAutomation) throw new Error('存储空间不足');
      state.automation = structuredClone(v);
    },
    saveFile: async (json) => {
      state.file = json;
      return true;
    },
    openFile: async () => state.file,
    notify: (e) => void state.events.push(e),
  };
  return { state, store };
}

const fileDoc = () =>
  parseConfiguration(
    doc({
      buttonMappings: { enabled: false, actions: { back: { single: { type: 'shortcut', chord: { keys: ['escape'] } } } } },
      wechatContacts: { 妈妈: { exact: '李华', kind: '联系人' } },
      localAutomation: { scenes: [scene], schedules: [schedule] },
    }),
  );

describe('configuration restore', () => {
  it('applies every chosen section; restored schedules are paused', async () => {
    const { state, store } = memoryStore();
    await restoreConfiguration(store, fileDoc(), ['buttons', 'automation']);
    expect(state.buttons.enabled).toBe(false);
    expect(state.contacts).toBe('{}'); // not chosen
    expect(state.automation.schedules).toEqual([{ ...schedule, enabled: false, lastRunKey: '' }]);
    expect(state.events).toEqual([RESTORED_EVENT]);
  });

  it('restores over a local automation copy that no longer holds together', async () => {
    const { state, store } = memoryStore();
    state.automation = { scenes: [], schedules: [schedule as LocalSchedule] }; // a timer whose scene is gone
    await restoreConfiguration(store, fileDoc(), ['automation']);
    expect(state.automation.scenes).toEqual([scene]);
    expect(state.automation.schedules).toEqual([{ ...schedule, enabled: false, lastRunKey: '' }]);
  });

  it('rolls the buttons back when the automation write fails', async () => {
    const { state, store } = memoryStore({ writeAutomation: true });
    const before = structuredClone(state.buttons);
    await expect(restoreConfiguration(store, fileDoc(), ['buttons', 'wechat', 'automation'])).rejects.toThrow(
      '恢复失败，原配置已保留：存储空间不足',
    );
    expect(state.buttons).toEqual(before);
    expect(state.contacts).toBe('{}');
    expect(state.events).toEqual([RESTORED_EVENT]);
  });

  it('names the sections whose rollback failed', async () => {
    const { store } = memoryStore({ writeAutomation: true, saveButtonsAgain: true });
    await expect(restoreConfiguration(store, fileDoc(), ['buttons', 'automation'])).rejects.toThrow(
      '恢复未完成，且按键预设未能回退，请保留备份文件并检查配置',
    );
  });

  it('changes nothing when the first section fails', async () => {
    const { state, store } = memoryStore({ saveButtons: true });
    await expect(restoreConfiguration(store, fileDoc(), ['buttons', 'wechat'])).rejects.toThrow('恢复失败，原配置已保留：保存按键失败');
    expect(state.contacts).toBe('{}');
    expect(state.buttonSaves).toBe(1);
  });

  it('refuses sections the file does not hold', async () => {
    const { store } = memoryStore();
    const onlyButtons = parseConfiguration(doc({ buttonMappings: { enabled: true, actions: {} } }));
    await expect(restoreConfiguration(store, onlyButtons, ['wechat'])).rejects.toThrow('请选择文件中存在的配置');
    await expect(restoreConfiguration(store, onlyButtons, [])).rejects.toThrow('请选择文件中存在的配置');
  });

  it('uses the buttons as the back end validated them', async () => {
    const { state, store } = memoryStore();
    store.validateButtons = vi.fn(async () => ({ enabled: true, actions: {} }));
    await restoreConfiguration(store, fileDoc(), ['buttons']);
    expect(state.buttons).toEqual({ enabled: true, actions: {} });
  });
});

describe('configuration export', () => {
  it('needs a section and writes the chosen ones, indented by 2', async () => {
    const { state, store } = memoryStore();
    await expect(exportConfiguration(store, [])).rejects.toThrow('请选择要导出的内容');
    state.contacts = '\ufeff{"妈妈":{"exact":"李华","kind":"联系人"}}';
    expect(await exportConfiguration(store, ['wechat', 'buttons'])).toBe(true);
    expect(state.file).toBe(JSON.stringify({ formatVersion: 1, buttonMappings: state.buttons, wechatContacts: { 妈妈: { exact: '李华', kind: '联系人' } } }, null, 2));
  });
});
