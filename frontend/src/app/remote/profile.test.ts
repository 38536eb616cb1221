import { describe, expect, it } from 'vitest';
import {
  PROFILE_CONFLICT,
  PROFILE_MISSING,
  SCENE_IN_USE,
  SCENE_MISSING,
  addApplication,
  cellAction,
  deleteScene,
  editedProfile,
  exampleScenes,
  readMappingFile,
  readProfileFile,
  mappingFile,
  sceneTabs,
  activePart,
} from './profile';
import { doc, profile, scene } from './fixtures.test_support';

const enter = { type: 'shortcut' as const, chord: { keys: ['enter'] } };
const esc = { type: 'shortcut' as const, chord: { keys: ['escape'] } };

describe('scene inheritance', () => {
  it('takes listed cells from the scene and the others from the global scene', () => {
    const app = scene('a', 'Word', { ok: { single: esc, double: esc } }, { ok: ['double'] });
    const p = profile({ scenes: [profile().scenes[0], app] });
    expect(cellAction(p, app, 'ok', 'single')).toEqual(enter);
    expect(cellAction(p, app, 'ok', 'double')).toEqual(esc);
    const alone = scene('b', 'Alone', {});
    expect(cellAction({ ...p, scenes: [...p.scenes, alone] }, alone, 'ok', 'single')).toBe(null);
  });
});

describe('profile edit', () => {
  const app = () => scene('a', 'Word', {}, {});
  const withApp = () => profile({ scenes: [profile().scenes[0], app()] });

  it('fails when the scene changed elsewhere or nothing was loaded', () => {
    const changed = withApp();
    changed.scenes[1].name = 'Renamed';
    expect(() => editedProfile(doc(withApp()), doc(changed), 'a', { mappings: { enabled: true, actions: {} } })).toThrow(PROFILE_CONFLICT);
    expect(() => editedProfile(null, doc(withApp()), 'a', { mappings: { enabled: true, actions: {} } })).toThrow(PROFILE_MISSING);
    expect(() => editedProfile(doc(withApp()), doc(withApp()), 'x', { mappings: { enabled: true, actions: {} } })).toThrow(SCENE_MISSING);
    const gone = profile({ activeScene: 'nope' });
    expect(() => editedProfile(doc(gone), null, null, { mappings: { enabled: true, actions: {} } })).toThrow(SCENE_MISSING);
  });

  it('marks an explicit cell in the overrides and drops an emptied entry', () => {
    const mappings = { enabled: true, actions: { ok: { double: esc } } };
    const p1 = editedProfile(doc(withApp()), doc(withApp()), 'a', { mappings, cell: { button: 'ok', trigger: 'double', explicit: true } });
    expect(p1.scenes[1].overrides).toEqual({ ok: ['double'] });
    const p2 = editedProfile(doc(p1), doc(p1), 'a', { mappings: { enabled: true, actions: {} }, cell: { button: 'ok', trigger: 'double', explicit: false } });
    expect(p2.scenes[1].overrides).toEqual({});
  });

  it('keeps the trigger order single, double, long in the overrides', () => {
    let p = withApp();
    for (const t of ['long', 'single'] as const) {
      p = editedProfile(doc(p), doc(p), 'a', { mappings: { enabled: true, actions: {} }, cell: { button: 'up', trigger: t, explicit: true } });
    }
    expect(p.scenes[1].overrides).toEqual({ up: ['single', 'long'] });
  });

  it('copies the master switch to every scene when a scene is named, locks when none is', () => {
    const p = editedProfile(doc(withApp()), doc(withApp()), 'a', { mappings: { enabled: false, actions: {} } });
    expect(p.scenes.map((s) => s.mappings.enabled)).toEqual([false, false]);
    expect(p.locked).toBe(false);
    const q = editedProfile(doc(withApp()), null, null, { mappings: { enabled: false, actions: {} } });
    expect(q.scenes.map((s) => s.mappings.enabled)).toEqual([false, true]);
    expect(q.locked).toBe(true);
  });

  it('clears the overrides when asked', () => {
    const p = withApp();
    p.scenes[1].overrides = { ok: ['single'] };
    const q = editedProfile(doc(p), doc(p), 'a', { mappings: { enabled: true, actions: {} }, clearOverrides: true });
    expect(q.scenes[1].overrides).toEqual({});
  });
});

describe('applications', () => {
  it('adds a scene and rule, then reuses them for the same program', () => {
    const first = addApplication(profile({ locked: true }), 'WINWORD.EXE', '  Microsoft Word  ');
    expect(first.changed).toBe(true);
    const s = first.profile.scenes.find((x) => x.id === first.sceneId)!;
    expect(s.name).toBe('Microsoft Word');
    expect(s.overrides).toEqual({});
    expect(s.mappings).toEqual(first.profile.scenes[0].mappings);
    expect(first.profile.rules).toEqual([{ id: first.sceneId, name: 'Microsoft Word', enabled: true, executable: 'WINWORD.EXE', windowClass: '', scene: first.sceneId }]);
    expect(first.profile.locked).toBe(false); // no rule was enabled before
    const again = addApplication(first.profile, 'winword.exe', 'Word');
    expect(again).toEqual({ profile: first.profile, sceneId: first.sceneId, changed: false });
  });

  it('numbers a name that is taken, from 2 on', () => {
    let p = profile();
    const names: string[] = [];
    for (const exe of ['a.exe', 'b.exe', 'c.exe']) {
      const r = addApplication(p, exe, '默认');
      p = r.profile;
      names.push(p.scenes.find((s) => s.id === r.sceneId)!.name);
    }
    expect(names).toEqual(['默认 (2)', '默认 (3)', '默认 (4)']);
  });

  it('keeps the lock when a rule was already enabled, and trims long names', () => {
    const base = addApplication(profile(), 'a.exe', 'A').profile;
    const locked = { ...base, locked: true };
    const r = addApplication(locked, 'b.exe', '很'.repeat(40));
    expect(r.profile.locked).toBe(true);
    expect([...r.profile.scenes.at(-1)!.name]).toHaveLength(32);
    expect(addApplication(profile(), 'x.exe', '  ').profile.scenes.at(-1)!.name).toBe('x.exe');
  });

  it.each(['notepad', 'a/b.exe', 'c:x.exe', 'x?.exe', 'x.exe.lnk', ''])('refuses %j as a program', (exe) => {
    expect(() => addApplication(profile(), exe, 'X')).toThrow('请选择 Windows 程序（.exe）');
  });

  it('shows one tab per application rule without window class', () => {
    const p = profile({
      scenes: [profile().scenes[0], scene('w', 'Word', {}, {}), scene('c', 'Class', {}, {})],
      rules: [
        { id: '1', name: 'Word', enabled: true, executable: 'winword.exe', windowClass: '', scene: 'w' },
        { id: '2', name: 'Word 2', enabled: true, executable: 'wps.exe', windowClass: '', scene: 'w' },
        { id: '3', name: 'By class', enabled: true, executable: 'x.exe', windowClass: 'OpusApp', scene: 'c' },
        { id: '4', name: 'Global', enabled: true, executable: 'y.exe', windowClass: '', scene: 'g' },
      ],
    });
    expect(sceneTabs(p).map((t) => t.name)).toEqual(['全局', 'Word']);
    expect(activePart(p, 'rc001', 'ready', 'rc001')).toBe('全局');
    expect(activePart({ ...p, activeScene: 'w' }, 'rc001', 'streaming', 'rc001')).toBe('Word');
    expect(activePart(p, 'rc001', 'connecting', 'rc001')).toBe('设备未连接');
    expect(activePart(p, 'rc003', 'ready', 'rc001')).toBe('设备未连接');
  });
});

describe('scenes', () => {
  it('refuses to delete the active, global or a rule-bound scene', () => {
    const p = profile({
      scenes: [profile().scenes[0], scene('a', 'A'), scene('b', 'B'), scene('c', 'C')],
      activeScene: 'a',
      rules: [{ id: 'r', name: 'r', enabled: false, executable: 'b.exe', windowClass: '', scene: 'b' }],
    });
    for (const id of ['g', 'a', 'b']) expect(() => deleteScene(p, id)).toThrow(SCENE_IN_USE);
    expect(deleteScene(p, 'c').scenes.map((s) => s.id)).toEqual(['g', 'a', 'b']);
  });

  it('builds the examples from a base scene, changing single presses only', () => {
    const base = scene('g', '默认', { left: { single: esc, double: enter }, ok: { long: esc } }, { ok: ['long'] });
    const [daily, ppt, media] = exampleScenes(base);
    expect([daily.name, ppt.name, media.name]).toEqual(['日常输入', 'PPT 演示', '影音控制']);
    expect(new Set([base.id, daily.id, ppt.id, media.id]).size).toBe(4);
    expect(daily.overrides).toBeUndefined();
    expect(ppt.mappings.actions.left).toEqual({ single: { type: 'shortcut', chord: { keys: ['page_up'] } }, double: enter });
    expect(ppt.mappings.actions.ok).toEqual({ single: { type: 'shortcut', chord: { keys: ['f5'] } }, long: esc });
    expect(ppt.vox).toEqual({ single: 'remote:right:single', double: 'remote:left:single', long: 'toggle_ai' });
    expect(media.mappings.actions.volume_mute?.single).toEqual({ type: 'shortcut', chord: { keys: ['volume_mute'] } });
    expect(media.vox).toEqual({ single: 'remote:ok:single', double: 'remote:volume_mute:single', long: 'toggle_ai' });
    expect(base.mappings.actions.left?.single).toEqual(esc); // the base is untouched
  });
});

describe('model files', () => {
  it('round-trips a mapping file and refuses another model or format', () => {
    const m = { enabled: true, actions: { ok: { single: enter } } };
    const text = mappingFile('rc001', m);
    expect(JSON.parse(text)).toEqual({ format: 'mivora-device-mapping', version: 1, model: 'rc001', mappings: m });
    expect(text).toContain('\n  "format"');
    expect(readMappingFile('\uFEFF' + text, 'rc001')).toEqual(m);
    for (const bad of [mappingFile('rc003', m), '{"format":"mivora-device-mapping","version":2,"model":"rc001","mappings":{}}', 'nope']) {
      expect(() => readMappingFile(bad, 'rc001')).toThrow('请选择同型号的设备映射文件；旧格式请使用兼容备份入口');
    }
  });

  it('reads scenes of the same model only', () => {
    const text = JSON.stringify({ format: 'mivora-device-profile', version: 2, model: 'rc001', profile: profile() });
    expect(readProfileFile(text, 'rc001')).toHaveLength(1);
    expect(() => readProfileFile(text, 'rc003')).toThrow('请选择相同型号的场景文件');
  });
});
