import { describe, expect, it } from 'vitest';
import {
  groupDevices,
  isBlocked,
  mergeMijia,
  reorder,
  switchChannels,
  translate,
  tuyaControl,
  unblockRefusal,
  type LanEcho,
  type MijiaDevice,
  type PendingTarget,
  type Preferences,
} from './home_model';

const T0 = 1_800_000_000_000;
const lamp = (value: unknown, ts: number, room = '客厅'): MijiaDevice => ({
  did: 'd1',
  name: '台灯',
  account_id: 'acc',
  home_name: '家',
  room,
  online: true,
  switch: { siid: 2, piid: 1, value, ts },
});

const PREFS: Preferences = { blocked: {}, groups: [], sort: 'custom', device_order: [], channel_order: {} };

describe('reports and pending targets', () => {
  it('confirms a command only when a later report shows the target', () => {
    const pending = new Map<string, PendingTarget>([['acc:d1:2:1', { value: true, expiresAt: T0 + 20000 }]]);
    const shown = [lamp(false, T0 / 1000 - 60)];
    // An old report still says off: the command stays pending.
    let merged = mergeMijia(shown, [lamp(false, T0 / 1000 - 60)], T0 + 5000, 's', new Map(), pending);
    expect(merged.messages).toEqual([]);
    expect(pending.size).toBe(1);
    // The device reports on 10 s later.
    merged = mergeMijia(merged.devices, [lamp(true, T0 / 1000 + 10)], T0 + 12000, 's', new Map(), pending);
    expect(merged.messages).toEqual(['设备状态已确认']);
    expect(pending.size).toBe(0);
    // Known devices keep their objects.
    expect(merged.devices[0]).toBe(shown[0]);
  });

  it('gives up a target after 20 s', () => {
    const pending = new Map<string, PendingTarget>([['acc:d1:2:1', { value: true, expiresAt: T0 + 20000 }]]);
    const merged = mergeMijia([], [lamp(false, T0 / 1000)], T0 + 20000, 's', new Map(), pending);
    expect(merged.messages).toEqual(['设备未确认目标状态，请检查设备或网关连接']);
  });

  it('lets a recent LAN echo win over an older report, in its own session only', () => {
    const echoes = new Map<string, LanEcho>([['acc:d1:2:1', { value: true, at: T0, session: 's' }]]);
    expect(mergeMijia([], [lamp(false, T0 / 1000 - 1)], T0 + 1000, 's', echoes, new Map()).devices[0].switch!.value).toBe(true);
    expect(mergeMijia([], [lamp(false, T0 / 1000 - 1)], T0 + 1000, 'other', echoes, new Map()).devices[0].switch!.value).toBe(false);
    const fresh = new Map<string, LanEcho>([['acc:d1:2:1', { value: true, at: T0, session: 's' }]]);
    expect(mergeMijia([], [lamp(false, T0 / 1000 + 1)], T0 + 2000, 's', fresh, new Map()).devices[0].switch!.value).toBe(false);
  });
});

describe('blocking and ordering', () => {
  it('refuses to unblock a device that its room blocks', () => {
    const prefs: Preferences = { ...PREFS, groups: [{ provider: 'mijia', level: 'room', account: 'acc', home: '家', room: '客厅', blocked: true }] };
    expect(isBlocked(lamp(true, 0), prefs)).toBe('room');
    expect(unblockRefusal(lamp(true, 0), prefs)).toBe('请先解除房间的禁止控制；设备自身标签已保留。');
    expect(isBlocked(lamp(true, 0, '卧室'), prefs)).toBeNull();
  });

  it('reorders within a room and refuses across rooms', () => {
    const a = { ...lamp(true, 0), did: 'a', name: '甲' };
    const b = { ...lamp(true, 0), did: 'b', name: '乙' };
    const c = { ...lamp(true, 0, '卧室'), did: 'c', name: '丙' };
    // By name (pinyin) the order starts 丙, 甲, 乙.
    expect(reorder([a, b, c], [], b, a)).toEqual(['mijia:acc:c', 'mijia:acc:b', 'mijia:acc:a']);
    expect(reorder([a, b, c], [], c, a)).toBe('只能在同一房间内调整顺序，不会修改米家的房间归属');
  });

  it('groups by account, home and room with the fallback names', () => {
    const groups = groupDevices([{ did: 'x', name: '插座', online: true }], PREFS);
    expect(groups[0].account).toBe('默认账号');
    expect(groups[0].homes[0].home).toBe('未识别家庭');
    expect(groups[0].homes[0].rooms[0]).toMatchObject({ room: '未分配房间', online: 1 });
  });
});

describe('device words', () => {
  it.each([
    ['light', '灯光'],
    ['color-temperature', '色温'],
    ['switchStatus', '开关Status'],
    ['卧室灯', '卧室灯'],
  ])('translates %s', (text, word) => {
    expect(translate(text)).toBe(word);
  });

  it('finds the switch channels in the stored order', () => {
    const d: MijiaDevice = {
      did: 'p',
      name: '双键开关',
      props: [
        { siid: 2, piid: 1, name: 'left', service: 'switch', format: 'bool', access: ['read', 'write'] },
        { siid: 3, piid: 1, name: 'right', service: 'switch', format: 'bool', access: ['read', 'write'] },
        { siid: 4, piid: 1, name: 'temperature', service: 'sensor', format: 'float', access: ['read'] },
      ],
    };
    expect(switchChannels(d, ['3:1', '2:1']).map((c) => c.id)).toEqual(['3:1', '2:1']);
  });

  it.each([
    [{ code: 'switch_led', type: 'Boolean' }, 'switch'],
    [{ code: 'bright', type: 'Integer', values: '{"min":10,"max":1000}' }, 'slider'],
    [{ code: 'mode', type: 'Enum', values: '{"range":["white","colour"]}' }, 'choice'],
    [{ code: 'odd', type: 'Json', values: 'not json' }, 'none'],
  ])('controls the Tuya function %o as a %s', (f, kind) => {
    expect(tuyaControl(f).kind).toBe(kind);
  });
});
