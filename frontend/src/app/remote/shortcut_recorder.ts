// Recording a keyboard shortcut: modifiers in press order, then one main key. The same key
// can arrive twice (from the window and from the capture hook); a held key is counted once.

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

// A chord the actions can send holds at most this many keys.
export const MAX_CHORD_KEYS = 4;
export const TOO_MANY_KEYS_TEXT = `快捷键最多 ${MAX_CHORD_KEYS} 个键，已忽略此键`;
// A key outside the key names (keyNameOfCode gives null).
export const UNRECORDABLE_KEY_TEXT = '此键无法录入快捷键，请换一个键';

// The page words a bound and a finished chord itself: only the save says whether it took.
export type RecorderOutcome =
  | { kind: 'bound'; keys: string[] }
  | { kind: 'finished'; keys: string[] }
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
  // A key was refused as one too many: once every key is up, the modifiers start afresh.
  private overflowed = false;

  start(safe: boolean): void {
    this.recording = true;
    this.safe = safe;
    this.picked = [];
    this.held = [];
    this.modifiers = [];
    this.chord = null;
    this.overflowed = false;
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
      if (this.modifiers.includes(key)) return null;
      if (this.modifiers.length >= MAX_CHORD_KEYS) return this.tooMany();
      this.modifiers.push(key);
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
    if (keys.length > MAX_CHORD_KEYS) return this.tooMany();
    this.chord = keys;
    return { kind: 'bound', keys };
  }

  release(key: string): RecorderOutcome | null {
    if (!this.recording) return null;
    this.held = this.held.filter((k) => k !== key);
    if (this.held.length) return null;
    if (!this.chord) {
      if (this.overflowed) {
        this.modifiers = [];
        this.overflowed = false;
      }
      return null;
    }
    const keys = this.chord;
    this.stop();
    return { kind: 'finished', keys };
  }

  private tooMany(): RecorderOutcome {
    this.overflowed = true;
    return { kind: 'refused', text: TOO_MANY_KEYS_TEXT };
  }
}
