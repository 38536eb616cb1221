// The remote profile document as the editor changes it: inheritance from the global scene,
// one scene's save, applications with their own scenes, scene copies and the example scenes.

import type { ButtonAction, ButtonMappings, Profile, ProfileDocument, Rule, Scene, Trigger } from '../../bridge/types';

export const TRIGGERS: Trigger[] = ['single', 'double', 'long'];

export const PROFILE_CONFLICT = '这套按键方案已在别处更新，请重新选择方案后再编辑';
export const PROFILE_MISSING = '请先刷新当前设备方案';
export const SCENE_MISSING = '此按键方案已不存在，请重新选择';
export const NOT_AN_EXE = '请选择 Windows 程序（.exe）';
export const SCENE_IN_USE = '此方案正在使用或被规则引用，请先切换并修改引用';

export class ProfileError extends Error {}

export function newId(): string {
  const c = globalThis.crypto;
  if (c && typeof c.randomUUID === 'function') return c.randomUUID();
  const b = new Uint8Array(16);
  c.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const h = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
  return `${h.slice(0, 8)}-${h.slice(8, 12)}-${h.slice(12, 16)}-${h.slice(16, 20)}-${h.slice(20)}`;
}

export const clone = <T>(v: T): T => JSON.parse(JSON.stringify(v)) as T;

export function sceneById(profile: Profile, id: string | null | undefined): Scene | undefined {
  return id == null ? undefined : profile.scenes.find((s) => s.id === id);
}

export const globalScene = (profile: Profile) => sceneById(profile, profile.fallbackScene);

export function isOwnCell(scene: Scene, button: string, trigger: Trigger): boolean {
  return !scene.overrides || (scene.overrides[button] ?? []).includes(trigger);
}

// The action a cell runs: the scene's own, or the global scene's for an inherited cell.
export function cellAction(profile: Profile, scene: Scene, button: string, trigger: Trigger): ButtonAction | null {
  const source = isOwnCell(scene, button, trigger) ? scene : (globalScene(profile) ?? scene);
  return source.mappings.actions?.[button]?.[trigger] ?? null;
}

export interface CellChange {
  button: string;
  trigger: Trigger;
  // true: the scene takes its own action for the cell; false: back to the global one.
  explicit: boolean;
}

export interface SceneEdit {
  mappings: ButtonMappings;
  clearOverrides?: boolean;
  cell?: CellChange;
}

const same = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

// Builds the profile to save for an edit of one scene's mappings. `editing` is the copy the
// page edits (null before the first load), `fresh` the document re-read just now when a
// scene id is given.
export function editedProfile(editing: ProfileDocument | null, fresh: ProfileDocument | null, sceneId: string | null, edit: SceneEdit): Profile {
  let base: ProfileDocument | null = editing;
  if (sceneId !== null) {
    if (!editing) throw new ProfileError(PROFILE_MISSING);
    const before = sceneById(editing.profile, sceneId);
    const now = fresh ? sceneById(fresh.profile, sceneId) : undefined;
    if (!fresh || !same(before, now)) throw new ProfileError(PROFILE_CONFLICT);
    base = fresh;
  }
  if (!base) throw new ProfileError(PROFILE_MISSING);
  const profile = clone(base.profile);
  const scene = sceneById(profile, sceneId ?? profile.activeScene);
  if (!scene) throw new ProfileError(SCENE_MISSING);
  if (sceneId === null) profile.locked = true;
  scene.mappings = clone(edit.mappings);
  if (scene.overrides && edit.clearOverrides) scene.overrides = {};
  if (edit.cell && scene.overrides) {
    const { button, trigger, explicit } = edit.cell;
    const list = (scene.overrides[button] ?? []).filter((t) => t !== trigger);
    if (explicit) list.push(trigger);
    const ordered = TRIGGERS.filter((t) => list.includes(t));
    if (ordered.length) scene.overrides[button] = ordered;
    else delete scene.overrides[button];
  }
  // One master switch for every scene.
  if (sceneId !== null) for (const s of profile.scenes) s.mappings.enabled = edit.mappings.enabled;
  return profile;
}

const BAD_FILE_CHARS = /[/\\:*?"<>|]/;

export function exeFileName(path: string): string {
  return path.split(/[\\/]/).pop() ?? '';
}

export function validExeName(name: string): boolean {
  return name.length > 0 && !BAD_FILE_CHARS.test(name) && /\.exe$/i.test(name);
}

// Appends " (2)", " (3)", … until the name is not taken.
export function uniqueName(base: string, taken: Iterable<string>): string {
  const names = new Set(taken);
  if (!names.has(base)) return base;
  for (let n = 2; ; n++) {
    const candidate = `${base} (${n})`;
    if (!names.has(candidate)) return candidate;
  }
}

const firstChars = (text: string, n: number) => [...text].slice(0, n).join('');

// Gives the application its own scene and rule (or finds the existing ones). Returns the new
// profile and the application's scene id; `changed` is false when nothing had to be added.
export function addApplication(profile: Profile, exe: string, displayName: string): { profile: Profile; sceneId: string; changed: boolean } {
  if (!validExeName(exe)) throw new ProfileError(NOT_AN_EXE);
  const existing = profile.rules.find((r) => !r.windowClass && r.executable.toLowerCase() === exe.toLowerCase());
  if (existing) return { profile, sceneId: existing.scene, changed: false };
  const global = globalScene(profile);
  if (!global) throw new ProfileError(SCENE_MISSING);
  const next = clone(profile);
  const id = newId();
  const base = firstChars(displayName.trim(), 32) || firstChars(exe, 32);
  const name = uniqueName(base, next.scenes.map((s) => s.name));
  next.scenes.push({ ...clone(global), id, name, overrides: {} });
  const hadEnabled = next.rules.some((r) => r.enabled);
  const rule: Rule = { id, name, enabled: true, executable: exe, windowClass: '', scene: id };
  next.rules.push(rule);
  if (!hadEnabled) next.locked = false;
  return { profile: next, sceneId: id, changed: true };
}

export interface SceneTab {
  id: string;
  name: string;
  executable: string | null;
}

// "全局" first, then one tab per application rule (no window class) with a scene of its own.
export function sceneTabs(profile: Profile): SceneTab[] {
  const tabs: SceneTab[] = [{ id: profile.fallbackScene, name: '全局', executable: null }];
  const shown = new Set([profile.fallbackScene]);
  for (const r of profile.rules) {
    if (r.windowClass || shown.has(r.scene)) continue;
    const scene = sceneById(profile, r.scene);
    if (!scene) continue;
    shown.add(r.scene);
    tabs.push({ id: r.scene, name: scene.name, executable: r.executable });
  }
  return tabs;
}

export function activePart(profile: Profile, connectedModel: string | null, phase: string | null, model: string): string {
  const live = connectedModel === model && (phase === 'ready' || phase === 'streaming' || phase === 'draining');
  if (!live) return '设备未连接';
  if (profile.activeScene === profile.fallbackScene) return '全局';
  return sceneById(profile, profile.activeScene)?.name ?? '全局';
}

export function copyScene(scene: Scene, name?: string): Scene {
  const copy: Scene = { ...clone(scene), id: newId() };
  delete copy.overrides;
  if (name !== undefined) copy.name = name;
  return copy;
}

const shortcut = (...keys: string[]): ButtonAction => ({ type: 'shortcut', chord: { keys } });

// Only the single-press cell of the named buttons changes.
function withSingles(scene: Scene, singles: Record<string, ButtonAction>): Scene {
  for (const [button, action] of Object.entries(singles)) {
    scene.mappings.actions[button] = { ...(scene.mappings.actions[button] ?? {}), single: action };
  }
  return scene;
}

export function exampleScenes(base: Scene): Scene[] {
  const daily = copyScene(base, '日常输入');
  const ppt = withSingles(copyScene(base, 'PPT 演示'), {
    left: shortcut('page_up'),
    right: shortcut('page_down'),
    ok: shortcut('f5'),
    back: shortcut('escape'),
  });
  ppt.vox = { single: 'remote:right:single', double: 'remote:left:single', long: 'toggle_ai' };
  const media = withSingles(copyScene(base, '影音控制'), {
    ok: shortcut('media_play_pause'),
    left: shortcut('media_prev'),
    right: shortcut('media_next'),
    volume_up: shortcut('volume_up'),
    volume_down: shortcut('volume_down'),
    volume_mute: shortcut('volume_mute'),
  });
  media.vox = { single: 'remote:ok:single', double: 'remote:volume_mute:single', long: 'toggle_ai' };
  return [daily, ppt, media];
}

// A scene that is active, global or named by a rule cannot be deleted.
export function deleteScene(profile: Profile, id: string): Profile {
  if (id === profile.activeScene || id === profile.fallbackScene || profile.rules.some((r) => r.scene === id)) {
    throw new ProfileError(SCENE_IN_USE);
  }
  const next = clone(profile);
  next.scenes = next.scenes.filter((s) => s.id !== id);
  return next;
}

export const boundButtonCount = (scene: Scene) =>
  Object.values(scene.mappings.actions ?? {}).filter((cells) => cells && Object.values(cells).some((a) => a && a.type !== 'disabled')).length;

// Per-model export files.
export const MAPPING_FORMAT = 'mivora-device-mapping';
export const PROFILE_FORMAT = 'mivora-device-profile';

export function mappingFile(model: string, mappings: ButtonMappings): string {
  return JSON.stringify({ format: MAPPING_FORMAT, version: 1, model, mappings }, null, 2);
}

export function profileFile(model: string, profile: Profile): string {
  return JSON.stringify({ format: PROFILE_FORMAT, version: 2, model, profile }, null, 2);
}

const stripBom = (text: string) => (text.charCodeAt(0) === 0xfeff ? text.slice(1) : text);

function parseObject(text: string): Record<string, unknown> | null {
  try {
    const v = JSON.parse(stripBom(text)) as unknown;
    return v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

export function readMappingFile(text: string, model: string): ButtonMappings {
  const doc = parseObject(text);
  if (!doc || doc.format !== MAPPING_FORMAT || doc.version !== 1 || doc.model !== model || !doc.mappings || typeof doc.mappings !== 'object') {
    throw new ProfileError('请选择同型号的设备映射文件；旧格式请使用兼容备份入口');
  }
  return doc.mappings as ButtonMappings;
}

export function readProfileFile(text: string, model: string): Scene[] {
  const doc = parseObject(text);
  const profile = doc?.profile as Profile | undefined;
  if (!doc || doc.format !== PROFILE_FORMAT || doc.version !== 2 || doc.model !== model || !profile || !Array.isArray(profile.scenes)) {
    throw new ProfileError('请选择相同型号的场景文件');
  }
  return profile.scenes;
}
