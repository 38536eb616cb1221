// The older scene store kept in browser storage, its validation, and the scene imports the
// back end stages for the main window to take over.

import type { ButtonMappings, Profile, VoxBindings } from '../../bridge/types';
import { REMOTE_BUTTON } from '../../labels/tables';
import { ProfileError, clone, exampleScenes, newId } from './profile';

export const SCENE_STORE_KEY = 'mivora.remote-scenes.v1';
export const MAX_STORE_CHARS = 2 * 1024 * 1024;

export interface StoredScene {
  id: string;
  name: string;
  mappings: { enabled: boolean; actions: ButtonMappings['actions'] };
  vox: VoxBindings;
}

export interface SceneStore {
  version: 1;
  scenes: StoredScene[];
  previous?: StoredScene;
}

export const emptyStore = (): SceneStore => ({ version: 1, scenes: [] });

const BUTTONS = new Set(Object.keys(REMOTE_BUTTON));
const VOX_BUTTONS = new Set(['back', 'ok', 'tv', 'home', 'right', 'left', 'down', 'up', 'menu', 'power', 'volume_mute', 'volume_up', 'volume_down']);
const TRIGGER_NAMES = new Set(['single', 'double', 'long']);

export function validVoxValue(v: unknown): boolean {
  if (v === 'none' || v === 'toggle_ai' || v === 'open_mivora') return true;
  if (typeof v !== 'string') return false;
  const m = /^remote:([a-z_]+):([a-z]+)$/.exec(v);
  return !!m && VOX_BUTTONS.has(m[1]) && TRIGGER_NAMES.has(m[2]);
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);

export function validateScene(raw: unknown): StoredScene {
  const s = raw as Partial<StoredScene> | null;
  if (
    !isObject(s) ||
    typeof s.id !== 'string' ||
    !s.id ||
    typeof s.name !== 'string' ||
    !s.name.trim() ||
    [...s.name].length > 40 ||
    !isObject(s.mappings) ||
    typeof s.mappings.enabled !== 'boolean' ||
    !isObject(s.mappings.actions)
  ) {
    throw new ProfileError('方案名称或映射无效');
  }
  if (Object.keys(s.mappings.actions).some((b) => !BUTTONS.has(b))) throw new ProfileError('方案包含未知按键');
  const vox = s.vox as unknown;
  if (!isObject(vox) || !['single', 'double', 'long'].every((t) => validVoxValue(vox[t]))) throw new ProfileError('VOX3 B 键方案无效');
  return s as StoredScene;
}

export function parseStore(text: string): SceneStore {
  if (text.length > MAX_STORE_CHARS) throw new ProfileError('方案文件过大');
  let doc: unknown;
  try {
    doc = JSON.parse(text.charCodeAt(0) === 0xfeff ? text.slice(1) : text);
  } catch {
    throw new ProfileError('场景方案格式不正确，原数据保留');
  }
  if (!isObject(doc) || doc.version !== 1 || !Array.isArray(doc.scenes) || doc.scenes.length > 30) {
    throw new ProfileError('场景方案格式不正确，原数据保留');
  }
  const scenes = doc.scenes.map(validateScene);
  const ids = new Set<string>();
  const names = new Set<string>();
  for (const s of scenes) {
    const name = s.name.trim();
    if (ids.has(s.id) || names.has(name)) throw new ProfileError('方案编号或名称重复');
    ids.add(s.id);
    names.add(name);
  }
  const store: SceneStore = { version: 1, scenes };
  if (doc.previous !== undefined) store.previous = validateScene(doc.previous);
  return store;
}

export function readStore(): SceneStore | null {
  let text: string | null = null;
  try {
    text = localStorage.getItem(SCENE_STORE_KEY);
  } catch {
    return null;
  }
  return text === null ? null : parseStore(text);
}

export function writeStore(store: SceneStore): void {
  localStorage.setItem(SCENE_STORE_KEY, JSON.stringify(store));
}

// Appends every stored scene to the profile under a new id.
export function importStoreIntoProfile(store: SceneStore | null, profile: Profile): Profile {
  if (!store || !store.scenes.length) throw new ProfileError('没有旧版场景方案');
  const taken = new Set(profile.scenes.map((s) => s.name.trim()));
  if (store.scenes.some((s) => taken.has(s.name.trim()))) throw new ProfileError('存在同名方案，请先重命名');
  const next = clone(profile);
  for (const s of store.scenes) {
    next.scenes.push({ id: newId(), name: s.name, mappings: clone(s.mappings), vox: clone(s.vox) });
  }
  return next;
}

export interface StagedImportDeps {
  pending: (complete: string | null) => Promise<string | null>;
  currentMappings: () => Promise<ButtonMappings>;
  voxBindings: () => Promise<VoxBindings>;
  validateMappings: (mappings: unknown) => Promise<unknown>;
  read: () => SceneStore | null;
  write: (store: SceneStore) => void;
}

const IMPORT_ID = /^[0-9a-f-]{36}$/i;

// JSON text with object members in name order: two scenes written by different programs
// compare equal when their content is.
function canonical(v: unknown): string {
  if (Array.isArray(v)) return `[${v.map(canonical).join(',')}]`;
  if (isObject(v)) {
    return `{${Object.keys(v)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(v[k])}`)
      .join(',')}}`;
  }
  return JSON.stringify(v) ?? 'null';
}

// Takes over a scene import the back end staged. Returns the number of scenes added, or null
// when nothing was staged. Throws with the message of the first failure; nothing is saved then.
export async function takeStagedImport(deps: StagedImportDeps): Promise<number | null> {
  const text = await deps.pending(null);
  if (text === null || text === undefined) return null;
  const doc = parseStore(text);
  const importId = (JSON.parse(text.charCodeAt(0) === 0xfeff ? text.slice(1) : text) as { importId?: unknown }).importId;
  if (typeof importId !== 'string' || !IMPORT_ID.test(importId)) throw new ProfileError('场景导入标识无效');

  let store = deps.read() ?? emptyStore();
  if (!store.scenes.length) {
    const mappings = await deps.currentMappings();
    const vox = await deps.voxBindings();
    const base = { id: newId(), name: '当前配置', mappings: clone(mappings), vox: clone(vox) };
    store = {
      ...store,
      scenes: exampleScenes(base).map((s) => ({ id: s.id, name: s.name, mappings: { enabled: s.mappings.enabled, actions: s.mappings.actions }, vox: s.vox })),
    };
  }
  const next = clone(store);
  let added = 0;
  for (const incoming of doc.scenes) {
    const existing = next.scenes.find((s) => s.id === incoming.id);
    if (existing) {
      if (canonical(existing) !== canonical(incoming)) throw new ProfileError('场景编号冲突，原方案保留');
      continue;
    }
    const scene = validateScene(incoming);
    await deps.validateMappings(scene.mappings);
    next.scenes.push(clone(scene));
    parseStore(JSON.stringify(next));
    added++;
  }
  deps.write(next);
  await deps.pending(importId);
  return added;
}
