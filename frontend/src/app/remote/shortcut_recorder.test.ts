import { describe, expect, it } from 'vitest';
import { ShortcutRecorder, TOO_MANY_KEYS_TEXT, keyNameOfCode } from './shortcut_recorder';

describe('shortcut recording', () => {
  it.each([
    ['ControlLeft', 'left_control'],
    ['MetaRight', 'right_windows'],
    ['KeyK', 'k'],
    ['Digit7', 'digit7'],
    ['F12', 'f12'],
    ['PageDown', 'page_down'],
    ['ContextMenu', 'apps'],
    ['ArrowUp', 'up'],
    ['F13', null],
    ['NumpadEnter', null],
  ])('names %s', (code, name) => expect(keyNameOfCode(code)).toBe(name));

  it('binds modifiers in press order plus the key, and finishes when all keys are up', () => {
    const r = new ShortcutRecorder();
    r.start(false);
    expect(r.press('left_control')).toBe(null);
    expect(r.press('left_shift')).toBe(null);
    expect(r.press('left_control')).toBe(null); // the same key from the other source
    expect(r.press('k')).toEqual({ kind: 'bound', keys: ['left_control', 'left_shift', 'k'] });
    expect(r.press('j')).toBe(null);
    expect(r.release('k')).toBe(null);
    expect(r.release('j')).toBe(null);
    expect(r.release('left_shift')).toBe(null);
    expect(r.release('left_control')).toEqual({ kind: 'finished', keys: ['left_control', 'left_shift', 'k'] });
    expect(r.recording).toBe(false);
  });

  it('cancels on Escape alone, records Escape with a modifier', () => {
    const r = new ShortcutRecorder();
    r.start(false);
    expect(r.press('escape')).toEqual({ kind: 'cancelled', text: '已取消录入' });
    r.start(false);
    r.press('left_alt');
    expect(r.press('escape')).toMatchObject({ kind: 'bound', keys: ['left_alt', 'escape'] });
  });

  it.each([
    ['a fifth modifier', ['left_control', 'left_shift', 'left_alt', 'left_windows', 'right_control']],
    ['a main key after four modifiers', ['left_control', 'left_shift', 'left_alt', 'left_windows', 'k']],
  ])('refuses %s, then starts afresh once every key is up', (_name, keys) => {
    const r = new ShortcutRecorder();
    r.start(false);
    const outcomes = keys.map((k) => r.press(k));
    expect(outcomes.at(-1)).toEqual({ kind: 'refused', text: TOO_MANY_KEYS_TEXT });
    expect(outcomes.slice(0, -1)).toEqual([null, null, null, null]);
    for (const k of keys) expect(r.release(k)).toBe(null);
    expect(r.recording).toBe(true);
    r.press('right_alt');
    expect(r.press('k')).toEqual({ kind: 'bound', keys: ['right_alt', 'k'] });
  });

  it('refuses a main key that would make a fifth beside four picked modifiers', () => {
    const r = new ShortcutRecorder();
    r.start(true);
    for (const m of ['left_control', 'left_shift', 'left_alt', 'left_windows']) r.togglePicked(m);
    expect(r.press('k')).toEqual({ kind: 'refused', text: TOO_MANY_KEYS_TEXT });
    r.release('k');
    r.togglePicked('left_windows');
    expect(r.press('k')).toMatchObject({ kind: 'bound', keys: ['left_control', 'left_shift', 'left_alt', 'k'] });
  });

  it('safe mode takes modifiers from the screen and refuses physical ones', () => {
    const r = new ShortcutRecorder();
    r.start(true);
    r.togglePicked('right_alt');
    r.togglePicked('left_control');
    expect(r.press('left_shift')).toEqual({ kind: 'refused', text: '安全录入中：请松开键盘修饰键，并在界面中点击选择' });
    expect(r.press('a')).toEqual({ kind: 'refused', text: '未录入：请不要按住键盘修饰键；先在界面选择修饰键，再单独按主键' });
    r.release('left_shift');
    expect(r.press('a')).toMatchObject({ kind: 'bound', keys: ['right_alt', 'left_control', 'a'] });
    expect(r.release('a')).toMatchObject({ kind: 'finished' });
  });
});
