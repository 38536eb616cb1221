import { describe, expect, it } from 'vitest';
import {
  actionText,
  checkScene,
  checkSchedule,
  checkTrigger,
  cloudRepeatLabel,
  cooldownForPoint,
  defaultPropertyValue,
  readCache,
  readMijiaDevices,
  readTuyaDevices,
  runResultText,
  tokenTag,
  triggerText,
  writeCache,
  type CloudScene,
  type CloudTriggerForm,
} from './cloud';

const mijia = readMijiaDevices([
  {
    did: 'm1',
    name: '台灯',
    properties: [
      { siid: 2, piid: 1, name: '开关', type: 'bool' },
      { siid: 2, piid: 2, name: '亮度', type: 'uint8', range: [1, 100, 1] },
      { siid: 2, piid: 3, name: '模式', type: 'uint8', values: [{ value: 3, description: '阅读' }] },
    ],
    events: [{ siid: 5, eiid: 1, name: '单击' }],
  },
  { name: '无编号' },
]);
const tuya = readTuyaDevices([{ id: 't1', name: '插座', functions: [{ code: 'switch_1', name: '开关', type: 'Boolean' }] }]);
const scenes: CloudScene[] = [{ id: 7, name: '回家', actions: [] }];

describe('cloud automation texts', () => {
  it('reads device lists and picks a default property value', () => {
    expect(mijia.map((d) => d.did)).toEqual(['m1']);
    const [onOff, brightness, mode] = mijia[0].properties;
    expect([defaultPropertyValue(onOff), defaultPropertyValue(brightness), defaultPropertyValue(mode), defaultPropertyValue(undefined)]).toEqual([
      true,
      1,
      3,
      '',
    ]);
  });

  it('words actions, repeats and triggers', () => {
    expect(actionText({ type: 'mijia_set', did: 'm1', siid: 2, piid: 1, value: true, label: '' }, mijia)).toBe('米家 · 台灯 · 开关 → 开');
    expect(actionText({ type: 'mijia_set', did: 'm1', siid: 9, piid: 9, value: 30, label: '台灯 x' }, mijia)).toBe('米家 · 台灯 · 属性9/9 → 30');
    expect(actionText({ type: 'tuya_set', device_id: 't1', code: 'switch_1', value: false, label: '' }, mijia, tuya)).toBe('涂鸦 · 插座 · switch_1 → 关');
    expect(actionText({ type: 'delay', seconds: 5 })).toBe('等待 5 秒');
    expect(actionText({ type: 'pc', text: '打开音乐', label: '电脑指令' })).toBe('电脑 · 让岚宝「打开音乐」');

    const repeats: [string, string][] = [
      ['{"kind":"once","date":"2026-12-20"}', '仅一次（2026-12-20）'],
      ['{"kind":"weekdays"}', '每个工作日'],
      ['{"kind":"weekends"}', '每个周末'],
      ['{"kind":"weekly","days":[6,0]}', '每周一、日'],
      ['{"kind":"daily"}', '每天'],
      ['not json', '每天'],
    ];
    for (const [text, label] of repeats) expect(cloudRepeatLabel(text)).toBe(label);

    const base = { id: 1, name: 'x', scene_id: 7, cooldown_sec: 300, enabled: true };
    expect(triggerText({ ...base, source: 'mijia', config: '{"did":"m1","siid":2,"piid":2,"op":"gt","value":50}' }, scenes, mijia)).toBe(
      '米家 · 台灯 · 亮度 大于 50 → 执行「回家」',
    );
    expect(triggerText({ ...base, source: 'mijia', config: '{"did":"m1","siid":2,"piid":1,"op":"changed"}' }, scenes, mijia)).toBe(
      '米家 · 台灯 · 开关 发生变化时 → 执行「回家」',
    );
    expect(triggerText({ ...base, source: 'mijia', config: '{"did":"m1","siid":5,"eiid":1,"op":"event"}' }, scenes, mijia)).toBe(
      '米家 · 台灯 · 单击 触发时 → 执行「回家」',
    );
    expect(triggerText({ ...base, source: 'tuya', config: { device_id: 't1', code: 'switch_1', op: 'eq', value: true } }, scenes, mijia, tuya)).toBe(
      '涂鸦 · 插座 · switch_1 等于 开 → 执行「回家」',
    );
    expect(triggerText({ ...base, source: 'mijia', config: '{' }, scenes)).toBe('配置解析失败');
  });

  it('words a run result', () => {
    expect(runResultText('回家', { ok: true })).toBe('场景「回家」执行完成');
    expect(runResultText('回家', { ok: false, results: [{ ok: true, label: 'a' }, { ok: false, label: '台灯 开关' }, { ok: false, label: '插座' }] })).toBe(
      '场景「回家」部分失败：台灯 开关、插座',
    );
    expect(runResultText('回家', { ok: false })).toBe('场景「回家」部分失败：未知原因');
  });
});

describe('cloud automation checks', () => {
  it('checks a scene and types its values', () => {
    const cases: [Parameters<typeof checkScene>[1], string][] = [
      [[], '至少加一个动作'],
      [[{ type: 'mijia_set', did: '', siid: 0, piid: 0, value: true, label: '' }], '有米家动作没选设备或属性'],
      [[{ type: 'tuya_set', device_id: 't1', code: '', value: '', label: '' }], '有涂鸦动作没选设备或功能'],
      [[{ type: 'pc', text: '  ', label: '' }], '电脑指令不能为空'],
    ];
    for (const [actions, error] of cases) expect(checkScene('n', actions, mijia, tuya)).toEqual({ ok: false, error });
    expect(checkScene(' ', [], mijia, tuya)).toEqual({ ok: false, error: '请填场景名' });
    const ok = checkScene(
      ' 回家 ',
      [
        { type: 'mijia_set', did: 'm1', siid: 2, piid: 1, value: 'true', label: '' },
        { type: 'mijia_set', did: 'm1', siid: 2, piid: 2, value: '60', label: '' },
        { type: 'delay', seconds: 0 },
        { type: 'pc', text: ' 打开音乐 ', label: '' },
      ],
      mijia,
      tuya,
    );
    expect(ok).toEqual({
      ok: true,
      value: {
        name: '回家',
        actions: [
          { type: 'mijia_set', did: 'm1', siid: 2, piid: 1, value: true, label: '台灯 开关' },
          { type: 'mijia_set', did: 'm1', siid: 2, piid: 2, value: 60, label: '台灯 亮度' },
          { type: 'delay', seconds: 1 },
          { type: 'pc', text: '打开音乐', label: '电脑指令' },
        ],
      },
    });
  });

  it('checks schedules and sends the repeat as an object', () => {
    const form = { id: null, name: '早上', scene_id: 7, time: '08:00', kind: 'daily' as const, date: '', days: [], enabled: true };
    expect(checkSchedule({ ...form, name: '' })).toEqual({ ok: false, error: '请填任务名' });
    expect(checkSchedule({ ...form, kind: 'once' })).toEqual({ ok: false, error: '请选择日期' });
    expect(checkSchedule({ ...form, kind: 'weekly' })).toEqual({ ok: false, error: '请至少选一个星期' });
    const weekly = checkSchedule({ ...form, kind: 'weekly', days: [4, 0] });
    expect(weekly.ok && weekly.value.repeat).toEqual({ kind: 'weekly', days: [0, 4] });
    const daily = checkSchedule(form);
    expect(daily.ok && daily.value.repeat).toEqual({ kind: 'daily' });
  });

  it('checks triggers and lowers the cooldown for key events', () => {
    const form: CloudTriggerForm = {
      id: null,
      name: '开灯联动',
      source: 'mijia',
      did: 'm1',
      point: 'p:2:1',
      device_id: '',
      code: '',
      op: 'eq',
      value: 'true',
      scene_id: 7,
      cooldown_sec: 300,
      enabled: true,
    };
    expect(checkTrigger({ ...form, name: '' }, mijia, tuya)).toEqual({ ok: false, error: '请填联动名' });
    expect(checkTrigger({ ...form, point: 'e:9:9' }, mijia, tuya)).toEqual({ ok: false, error: '请选择米家设备和按键/事件' });
    expect(checkTrigger({ ...form, did: '' }, mijia, tuya)).toEqual({ ok: false, error: '请选择米家设备和属性' });
    expect(checkTrigger({ ...form, source: 'tuya' }, mijia, tuya)).toEqual({ ok: false, error: '请选择涂鸦设备和功能点' });
    const ok = checkTrigger(form, mijia, tuya);
    expect(ok.ok && ok.value.config).toEqual({ did: 'm1', siid: 2, piid: 1, op: 'eq', value: true });
    const event = checkTrigger({ ...form, point: 'e:5:1' }, mijia, tuya);
    expect(event.ok && event.value.config).toEqual({ did: 'm1', siid: 5, eiid: 1, op: 'event' });
    expect([cooldownForPoint('e:5:1', 300), cooldownForPoint('e:5:1', 600), cooldownForPoint('e:5:1', 60), cooldownForPoint('p:2:1', 300)]).toEqual([
      3, 3, 60, 300,
    ]);
  });
});

describe('cloud automation cache', () => {
  it('hashes the token to 32 unsigned bits in base 36', () => {
    expect(tokenTag('')).toBe('0');
    expect(tokenTag('a')).toBe((97).toString(36));
    // Long tokens wrap instead of growing past 32 bits.
    const long = tokenTag('x'.repeat(200));
    expect(parseInt(long, 36)).toBeLessThan(2 ** 32);
  });

  it('is used only for the token it was saved with', () => {
    const store = new Map<string, string>();
    const storage = { getItem: (k: string) => store.get(k) ?? null, setItem: (k: string, v: string) => void store.set(k, v) } as Storage;
    writeCache('tok', { scenes, schedules: [], triggers: [], logs: [], server_time: '12:00' }, new Date(2026, 11, 15, 9, 5, 7), storage);
    expect(readCache('tok', storage)).toMatchObject({ scenes, savedAt: '2026-12-15 09:05:07', server_time: '12:00' });
    expect(readCache('other', storage)).toBeNull();
    store.set('quelto.auto.cache.v1', '{');
    expect(readCache('tok', storage)).toBeNull();
  });
});
