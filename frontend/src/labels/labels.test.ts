import { afterEach, describe, expect, it } from 'vitest';
import { actionLabel, setKnownApplications, type ActionLike } from './action_label';
import { chordLabel, keyLabel, modelLabel, phaseLabel, shortKeyLabel, voiceHoldChordLabel } from './tables';

describe('action label', () => {
  afterEach(() => setKnownApplications({}));

  it.each<[string, ActionLike | null, string]>([
    ['missing', null, '未设置'],
    ['disabled', { type: 'disabled' }, '未设置'],
    ['one scroll step', { type: 'scroll', direction: 'up', steps: 1 }, '滚轮向上'],
    ['several scroll steps', { type: 'scroll', direction: 'down', steps: 3 }, '滚轮向下 3 格'],
    ['mouse click', { type: 'mouse_click', kind: 'double_left' }, '左键双击'],
    ['mouse move', { type: 'mouse_move', direction: 'left', distance: 40 }, '鼠标向左 40 px'],
    ['shortcut', { type: 'shortcut', chord: { keys: ['left_windows', 'd'] } }, '左 Win + D'],
    ['home action with a bar in its label', { type: 'open_app', target: 'mivora:home:key1|客厅|灯' }, '客厅|灯'],
    ['home action without a label', { type: 'open_app', target: 'mivora:home:key1|' }, '家居动作'],
    ['home action without a bar', { type: 'open_app', target: 'mivora:home:key1' }, '家居动作'],
    ['assistant target', { type: 'open_app', target: 'mivora:ai-analyze-completion' }, '岚宝分析所选结果'],
    ['program path', { type: 'open_app', target: 'C:\\Program Files\\Tencent\\WeChat.EXE' }, '打开WeChat'],
    ['shortcut file', { type: 'open_app', target: 'D:/Links/Music.lnk' }, '打开Music'],
    ['path ending in a separator', { type: 'open_app', target: 'C:\\Tools\\' }, '打开C:\\Tools\\'],
  ])('%s', (_name, action, label) => {
    expect(actionLabel(action)).toBe(label);
  });

  it('names known applications', () => {
    setKnownApplications({ wechat: '微信', 'C:\\x\\app.exe': '我的应用' });
    expect(actionLabel({ type: 'open_app', target: 'wechat' })).toBe('打开微信');
    expect(actionLabel({ type: 'open_app', target: 'C:\\x\\app.exe' })).toBe('打开我的应用');
  });
});

describe('label tables', () => {
  it('words keys, chords, states and models', () => {
    expect(keyLabel('digit7')).toBe('7');
    expect(keyLabel('f12')).toBe('F12');
    expect(keyLabel('q')).toBe('Q');
    expect(keyLabel('page_up')).toBe('Page Up');
    expect(shortKeyLabel('page_up')).toBe('PAGE_UP');
    expect(chordLabel(['control', 'shift', 'escape'])).toBe('Ctrl + Shift + Esc');
    expect(voiceHoldChordLabel([])).toBe('关闭');
    expect(voiceHoldChordLabel(null)).toBe('关闭');
    expect(phaseLabel('discovering')).toBe('正在连接遥控器');
    expect(phaseLabel('toString')).toBe('toString');
    expect(modelLabel(undefined)).toBe('连接后显示');
    expect(modelLabel('rc001')).toBe('小米蓝牙遥控器 2');
  });
});
