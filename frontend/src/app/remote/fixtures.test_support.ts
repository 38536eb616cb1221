// Small profile documents for the editor's tests.
import type { ButtonMappings, Profile, ProfileDocument, Scene } from '../../bridge/types';

export const vox = { single: 'toggle_ai', double: 'open_mivora', long: 'none' };

export function scene(id: string, name: string, actions: ButtonMappings['actions'] = {}, overrides?: Scene['overrides']): Scene {
  const s: Scene = { id, name, mappings: { enabled: true, actions }, vox: { ...vox } };
  if (overrides) s.overrides = overrides;
  return s;
}

export function profile(patch: Partial<Profile> = {}): Profile {
  return {
    revision: 3,
    activeScene: 'g',
    fallbackScene: 'g',
    locked: false,
    scenes: [scene('g', '默认', { ok: { single: { type: 'shortcut', chord: { keys: ['enter'] } } } })],
    rules: [],
    ...patch,
  };
}

export const doc = (p: Profile = profile(), model = 'rc001'): ProfileDocument => ({ model, activeModel: model, profile: p });
