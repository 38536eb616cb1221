import { describe, expect, it } from 'vitest';
import { DOUBLE_NOTE, LONG_NOTE, buttonHints, timingNotes } from './actions';

const NONE = { double: false, long: false };

describe('cell editor notes', () => {
  it.each([
    ['a lone single press fires at once; arrows repeat', 'up', 'single', NONE, ['未设置双击和长按时，单击立即触发。', '按住不放时连续触发。']],
    ['a bound double press delays the single one', 'ok', 'single', { double: true, long: false }, []],
    ['a bound long press ends the repeat', 'volume_up', 'single', { double: false, long: true }, []],
    ['ok does not repeat', 'ok', 'single', NONE, ['未设置双击和长按时，单击立即触发。']],
    ['the double cell', 'ok', 'double', NONE, [DOUBLE_NOTE]],
    ['the long cell', 'back', 'long', { double: true, long: true }, [LONG_NOTE]],
  ])('%s', (_n, button, trigger, bound, notes) => {
    expect(timingNotes(button, trigger, bound)).toEqual(notes);
  });

  it('warns of the native key by the button policy', () => {
    expect(buttonHints('home')).toHaveLength(2); // remote-first and the idle leak (Home)
    expect(buttonHints('tv')).toHaveLength(1); // remote-first only: its native policy is none
    expect(buttonHints('ok')[0]).toContain('（Enter）');
    expect(buttonHints('power')).toEqual([]);
    expect(buttonHints('back')).toEqual([]);
  });
});
