// Recording a keyboard shortcut: modifiers in press order, then one main key. The same key
// can arrive twice (from the window and from the capture hook); a held key is counted once.

import { chordLabel } from '../../labels/tables';

const CODE_NAMES: Record<string, string> = {
  ControlLeft: 'left_control',
  ControlRight: 'right_control',
  ShiftLeft: 'left_shift',
  ShiftRight: 'right_shift',
  AltLeft: 'left_alt',
  AltRight: 'right_alt',
  MetaLeft: 'left_windows',
  MetaRight: 'right_windows',
  Enter: 'enter',
  Space: 'space',
  Tab: 'tab',
  Backspace: 'backspace',
  Escape: 'escape',
  Home: 'home',
  End: 'end',
  Insert: 'insert',
  Delete: 'delete',
  ArrowLeft: 'left',
  ArrowUp: 'up',
  ArrowRight: 'right',
  ArrowDown: 'down',
  PageUp: 'page_up',
  PageDown: 'page_down',
  ContextMenu: 'apps',
  VolumeMute: 'volume_mute',
  VolumeUp: 'volume_up',
  VolumeDown: 'volume_down',
  AudioVolumeMute: 'volume_mute',
  AudioVolumeUp: 'volume_up',
  AudioVolumeDown: 'volume_down',
};

export function keyNameOfCode(code: string): string | null {
  if (Object.prototype.hasOwnProperty.call(CODE_NAMES, code)) return CODE_NAMES[code];
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1].toLowerCase();
  m = /^Digit([0-9])$/.exec(code);
  if (m) return `digit${m[1]}`;
  m = /^F([1-9]|1[0-2])$/.exec(code);
  if (m) return `f${m[1]}`;
  return null;
}

export const MODIFIER_KEYS = [
  'left_control',
  'left_shift',
  'left_alt',
  'left_windows',
  'right_control',
  'right_shift',
  'right_alt',
  'right_windows',
];
const MODIFIERS = new Set([...MODIFIER_KEYS, 'control', 'shift', 'alt']);
export const isModifier = (key: string) => MODIFIERS.has(key);

export type RecorderOutcome =
  | { kind: 'bound'; keys: string[]; text: string }
  | { kind: 'finished'; keys: string[]; text: string }
  | { kind: 'cancelled'; text: string }
  | { kind: 'refused'; text: string };

export class ShortcutRecorder {
  recording = false;
  safe = false;
  // Modifiers picked on screen in safe mode.
  picked: string[] = [];
  private held: string[] = [];
  private modifiers: string[] = [];
  private chord: string[] | null = null;

  start(safe: boolean): void {
    this.recording = true;
    this.safe = safe;
    this.picked = [];
    this.held = [];
    this.modifiers = [];
    this.chord = null;
  }

  stop(): void {
    this.recording = false;
    this.held = [];
    this.modifiers = [];
    this.chord = null;
  }

  togglePicked(key: string): void {
    this.picked = this.picked.includes(key) ? this.picked.filter((k) => k !== key) : [...this.picked, key];
  }

  press(key: string): RecorderOutcome | null {
    if (!this.recording || this.held.includes(key)) return null;
    this.held.push(key);
    if (this.chord) return null; // bound already: waiting for every key to come up
    if (isModifier(key)) {
      if (this.safe) return { kind: 'refused', text: '安全录入中：请松开键盘修饰键，并在界面中点击选择' };
      if (!this.modifiers.includes(key)) this.modifiers.push(key);
      return null;
    }
    const physical = this.held.filter(isModifier);
    if (key === 'escape' && physical.length === 0 && (!this.safe || this.picked.length === 0)) {
      this.stop();
      return { kind: 'cancelled', text: '已取消录入' };
    }
    if (this.safe && physical.length) {
      this.held = this.held.filter((k) => k !== key);
      return { kind: 'refused', text: '未录入：请不要按住键盘修饰键；先在界面选择修饰键，再单独按主键' };
    }
    const keys = [...(this.safe ? this.picked : this.modifiers), key];
    this.chord = keys;
    return { kind: 'bound', keys, text: `已录入 ${chordLabel(keys)}，松开全部按键后完成` };
  }

  release(key: string): RecorderOutcome | null {
    if (!this.recording) return null;
    this.held = this.held.filter((k) => k !== key);
    if (!this.chord || this.held.length) return null;
    const keys = this.chord;
    this.stop();
    return { kind: 'finished', keys, text: `快捷键已录入：${chordLabel(keys)}` };
  }
}
