import { describe, expect, it } from 'vitest';
import {
  acceptedKind,
  autoEndpoint,
  batteryView,
  connectButtonText,
  connectionTone,
  idleConnection,
  pickSelection,
  remoteStatusLine,
  remotesOfKind,
  scanResultText,
} from './connection';
import type { AudioEndpoint } from '../../bridge/types';

const ep = (name: string, candidate = true): AudioEndpoint => ({ id: name, name, isVirtualCableCandidate: candidate });

describe('connection page rules', () => {
  it.each([
    ['one CABLE Input among two candidates', [ep('CABLE Input'), ep('CABLE In 16ch')], 'CABLE Input'],
    ['the full driver name', [ep('Speakers', false), ep('  CABLE Input (VB-Audio Virtual Cable) ')], '  CABLE Input (VB-Audio Virtual Cable) '],
    ['two matching names', [ep('CABLE Input'), ep('cable input (2)')], null],
    ['a single candidate of another name', [ep('Speakers', false), ep('CABLE In 16ch')], 'CABLE In 16ch'],
    ['no candidate', [ep('Speakers', false)], null],
    ['a name that only starts alike', [ep('CABLE Inputs'), ep('Other cable')], null],
  ])('automatic endpoint: %s', (_n, list, expected) => {
    expect(autoEndpoint(list)?.name ?? null).toBe(expected);
  });

  it('keeps Xiaomi remotes by model or name, others by model', () => {
    const list = [
      { id: '1', name: 'Xiaomi RC', model: 'rc001' },
      { id: '2', name: ' MI RC ', model: 'unknown' },
      { id: '3', name: '小米蓝牙语音遥控器', model: 'unknown' },
      { id: '4', name: 'G10', model: 'g10' },
      { id: '5', name: 'Keyboard', model: 'unknown' },
    ];
    expect(remotesOfKind(list, 'xiaomi').map((r) => r.id)).toEqual(['1', '2', '3']);
    expect(remotesOfKind(list, 'g10').map((r) => r.id)).toEqual(['4']);
  });

  it('keeps the selection, else the connected remote by name, else the first', () => {
    const list = [
      { id: 'a', name: 'A', model: 'rc001' },
      { id: 'b', name: 'B', model: 'rc001' },
    ];
    expect(pickSelection(list, 'b', 'A')).toBe('b');
    expect(pickSelection(list, 'gone', 'B')).toBe('b');
    expect(pickSelection(list, null, null)).toBe('a');
    expect(pickSelection([], 'a', null)).toBe(null);
  });

  it('words scans, buttons and tones', () => {
    expect(scanResultText(2)).toBe('找到 2 个遥控器');
    expect(scanResultText(0)).toBe('未发现遥控器。请让遥控器进入蓝牙配对模式，靠近电脑后重新扫描，无需另开 Windows 蓝牙设置。');
    expect(connectButtonText(true, true, true)).toBe('配对／连接中…');
    expect(connectButtonText(false, true, true)).toBe('连接并保留其他遥控器');
    expect(connectButtonText(false, false, true)).toBe('切换到此遥控器');
    expect(connectButtonText(false, false, false)).toBe('配对并连接');
    expect(['failed', 'streaming', 'ready', 'reconnecting', 'idle'].map(connectionTone)).toEqual(['error', 'active', 'success', 'warning', 'pending']);
  });

  it('status line follows error, model and capabilities', () => {
    const c = idleConnection();
    expect(remoteStatusLine(c)).toBe('连接后即可使用遥控器语音键');
    expect(remoteStatusLine({ ...c, capabilities: { version: 1 } })).toBe('语音功能已确认，可以按住遥控器语音键说话');
    expect(remoteStatusLine({ ...c, remoteModel: 't1', phase: 'streaming' })).toBe('T1 正在录音');
    expect(remoteStatusLine({ ...c, remoteModel: 'q5', capabilities: {} })).toBe('Q5 语音已就绪，跟随遥控器开麦／关麦信号');
    expect(remoteStatusLine({ ...c, capabilities: {}, lastError: 'BLE operation timed out' })).toBe('BLE operation timed out');
  });

  it.each([
    ['idle', 87, '电量未知', '遥控器未连接', false],
    ['ready', 87, '87%', '遥控器电量 87%（Windows 缓存，随设备上报更新）', false],
    ['ready', 20, '20%', '遥控器电量 20%（Windows 缓存，随设备上报更新）', true],
    ['ready', 101, '电量未知', 'Windows 暂未提供遥控器电量', false],
    ['streaming', 50.5, '电量未知', 'Windows 暂未提供遥控器电量', false],
    ['awaiting_capabilities', null, '电量未知', 'Windows 暂未提供遥控器电量', false],
  ])('battery in %s with %s', (phase, level, text, title, low) => {
    const v = batteryView({ ...idleConnection(), phase, batteryLevel: level as number | null });
    expect([v.text, v.title, v.low]).toEqual([text, title, low]);
  });

  it('accepts only the offered device kind from storage', () => {
    expect(acceptedKind('xiaomi')).toBe('xiaomi');
    expect(acceptedKind('g10')).toBe(null);
    expect(acceptedKind('toString')).toBe(null);
    expect(acceptedKind(null)).toBe(null);
  });
});
