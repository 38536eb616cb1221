import { describe, expect, it, vi } from 'vitest';
import { emptyStore, importStoreIntoProfile, parseStore, takeStagedImport, type SceneStore } from './scene_store';
import { profile, vox } from './fixtures.test_support';

const stored = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
  id,
  name,
  mappings: { enabled: true, actions: {} },
  vox: { ...vox },
  ...extra,
});
const text = (scenes: unknown[], extra: Record<string, unknown> = {}) => JSON.stringify({ version: 1, scenes, ...extra });

describe('older scene store', () => {
  it.each([
    ['too large', 'x'.repeat(2 * 1024 * 1024 + 1), '方案文件过大'],
    ['not JSON', '{', '场景方案格式不正确，原数据保留'],
    ['version 2', JSON.stringify({ version: 2, scenes: [] }), '场景方案格式不正确，原数据保留'],
    ['31 scenes', text(Array.from({ length: 31 }, (_, i) => stored(`s${i}`, `n${i}`))), '场景方案格式不正确，原数据保留'],
    ['a blank name', text([stored('a', '  ')]), '方案名称或映射无效'],
    ['a 41-character name', text([stored('a', '名'.repeat(41))]), '方案名称或映射无效'],
    ['an empty id', text([stored('', 'A')]), '方案名称或映射无效'],
    ['a non-boolean switch', text([stored('a', 'A', { mappings: { enabled: 1, actions: {} } })]), '方案名称或映射无效'],
    ['an unknown button', text([stored('a', 'A', { mappings: { enabled: true, actions: { fire: {} } } })]), '方案包含未知按键'],
    ['a bad VOX3 value', text([stored('a', 'A', { vox: { single: 'remote:page_up:single', double: 'none', long: 'none' } })]), 'VOX3 B 键方案无效'],
    ['a duplicate id', text([stored('a', 'A'), stored('a', 'B')]), '方案编号或名称重复'],
    ['a duplicate trimmed name', text([stored('a', 'A'), stored('b', ' A ')]), '方案编号或名称重复'],
    ['a bad previous scene', text([], { previous: stored('', 'P') }), '方案名称或映射无效'],
  ])('refuses %s', (_n, doc, message) => {
    expect(() => parseStore(doc)).toThrow(message);
  });

  it('reads a store with a byte-order mark and a previous scene', () => {
    const s = parseStore('\uFEFF' + text([stored('a', 'A', { vox: { single: 'remote:volume_down:long', double: 'none', long: 'toggle_ai' } })], { previous: stored('p', 'P') }));
    expect(s.scenes).toHaveLength(1);
    expect(s.previous?.id).toBe('p');
  });

  it('imports into the profile under new ids, unless a name is taken', () => {
    expect(() => importStoreIntoProfile(null, profile())).toThrow('没有旧版场景方案');
    expect(() => importStoreIntoProfile(parseStore(text([stored('a', ' 默认')])), profile())).toThrow('存在同名方案，请先重命名');
    const p = importStoreIntoProfile(parseStore(text([stored('a', 'PPT')])), profile());
    expect(p.scenes.map((s) => s.name)).toEqual(['默认', 'PPT']);
    expect(p.scenes[1].id).not.toBe('a');
  });
});

describe('staged scene import', () => {
  const importId = '0f8fad5b-d9cb-469f-a165-70867728950e';
  function deps(staged: string | null, store: SceneStore | null) {
    const written: SceneStore[] = [];
    const pending = vi.fn(async (complete: string | null) => (complete === null ? staged : null));
    return {
      written,
      pending,
      d: {
        pending,
        currentMappings: async () => ({ enabled: true, actions: {}, applications: [{ name: 'x', path: 'C:\\x.exe' }] }),
        voxBindings: async () => ({ ...vox }),
        validateMappings: async (m: unknown) => m,
        read: () => store,
        write: (s: SceneStore) => written.push(s),
      },
    };
  }

  it('does nothing when nothing is staged', async () => {
    const { d, written } = deps(null, null);
    expect(await takeStagedImport(d)).toBe(null);
    expect(written).toEqual([]);
  });

  it('seeds an empty store with the examples, appends, saves and acknowledges', async () => {
    const { d, written, pending } = deps(text([stored('n1', '新场景')], { importId }), null);
    expect(await takeStagedImport(d)).toBe(1);
    expect(written[0].scenes.map((s) => s.name)).toEqual(['日常输入', 'PPT 演示', '影音控制', '新场景']);
    expect(written[0].scenes[0].mappings).toEqual({ enabled: true, actions: {} });
    expect(pending).toHaveBeenLastCalledWith(importId);
  });

  it('skips a scene already stored with the same content, whatever its member order', async () => {
    const store = { ...emptyStore(), scenes: [stored('n1', '新场景')] };
    const { vox: v, mappings, name, id } = stored('n1', '新场景');
    const reordered = { vox: v, mappings: { actions: mappings.actions, enabled: mappings.enabled }, name, id };
    const { d, written } = deps(text([reordered, stored('n2', '另一个')], { importId }), store);
    expect(await takeStagedImport(d)).toBe(1);
    expect(written[0].scenes.map((s) => s.id)).toEqual(['n1', 'n2']);
  });

  it.each([
    ['a conflicting id', text([stored('n2', 'ok'), stored('n1', '改过的')], { importId }), '场景编号冲突，原方案保留'],
    ['an invalid import id', text([stored('n2', 'ok')], { importId: 'abc' }), '场景导入标识无效'],
    ['a scene the back end refuses', text([stored('n2', 'ok')], { importId }), 'bad mappings'],
    // An empty store is seeded with the VOX3 bindings; while they cannot be read nothing is taken over.
    ['unserved VOX3 bindings', text([stored('n2', 'ok')], { importId }), 'Command get_vox3_bindings not found'],
  ])('saves nothing on %s', async (_n, staged, message) => {
    const unserved = message.startsWith('Command');
    const store = unserved ? null : { ...emptyStore(), scenes: [stored('n1', '新场景')] };
    const { d, written, pending } = deps(staged, store);
    if (message === 'bad mappings') d.validateMappings = async () => Promise.reject(new Error('bad mappings'));
    if (unserved) d.voxBindings = async () => Promise.reject(new Error(message));
    await expect(takeStagedImport(d)).rejects.toThrow(message);
    expect(written).toEqual([]);
    expect(pending).toHaveBeenCalledTimes(1);
  });
});
