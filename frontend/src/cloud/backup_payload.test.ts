import { describe, expect, it } from 'vitest';
import { checkRc001Document, sanitisePayload } from './backup_payload';

const base = () => ({ enabled: true, actions: {} as Record<string, unknown> });

describe('backup payload check', () => {
  it('keeps only the fields of each action type', () => {
    const out = sanitisePayload({
      enabled: true,
      actions: { ok: { single: { type: 'scroll', direction: 'up', steps: 2, target: 'x', extra: 1 }, double: null } },
      secret: 'dropped',
    });
    expect(out).toEqual({ enabled: true, actions: { ok: { single: { type: 'scroll', direction: 'up', steps: 2 } } } });
  });

  it.each<[string, unknown, string]>([
    ['no actions', { enabled: true }, '按键配置尚未正确读取，未备份'],
    ['an unknown button', { ...base(), actions: { turbo: {} } }, '按键配置无效，未备份'],
    ['a non-object cell', { ...base(), actions: { ok: { single: 'enter' } } }, '按键配置无效，未备份'],
    ['another action type', { ...base(), actions: { ok: { single: { type: 'macro' } } } }, '此动作暂不支持自动备份，原备份未覆盖'],
    ['a web address to open', { ...base(), actions: { ok: { single: { type: 'open_app', target: 'https://x.test' } } } }, '启动目标含网址或敏感参数，未自动上传；请使用手动预设核对'],
    ['a parameter to open', { ...base(), actions: { ok: { single: { type: 'open_app', target: 'app.exe --key=abc' } } } }, '启动目标含网址或敏感参数，未自动上传；请使用手动预设核对'],
    ['an application path with a quote', { ...base(), applications: [{ name: 'a', path: 'C:\\a "b".exe' }] }, '应用目标含敏感参数，未上传'],
    ['a payload over the limit', { ...base(), applications: [{ name: 'x'.repeat(2 * 1024 * 1024), path: 'C:\\a.exe' }] }, '自动备份超过 2 MB，原备份已保留'],
  ])('refuses %s', (_name, payload, text) => {
    expect(() => sanitisePayload(payload)).toThrow(text);
  });
});

function rc001(profile: Record<string, unknown> = {}) {
  const scene = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
    id,
    name,
    mappings: { enabled: true, actions: {} },
    vox: { single: 'toggle_ai', double: 'open_mivora', long: 'remote:left:single' },
    ...extra,
  });
  return {
    version: 1,
    profile: {
      revision: 3,
      activeScene: 'g',
      fallbackScene: 'g',
      locked: true,
      scenes: [scene('g', '全局'), scene('app', '浏览器', { overrides: { ok: ['single'] } })],
      rules: [{ id: 'r', name: 'r', enabled: true, executable: 'chrome.exe', windowClass: '', scene: 'app' }],
      ...profile,
    },
  };
}

describe('RC001 scene library check', () => {
  it('accepts a well-formed library', () => {
    expect(checkRc001Document(rc001()).profile.scenes).toHaveLength(2);
  });

  it.each<[string, unknown, string]>([
    ['another version', { ...rc001(), version: 2 }, 'RC001 场景库格式无效'],
    ['no scenes', rc001({ scenes: [] }), 'RC001 场景库格式无效'],
    ['a blank name', rc001({ scenes: [{ ...rc001().profile.scenes[0], name: '  ' }] }), 'RC001 场景文字字段无效'],
    ['a duplicate trimmed name', rc001({ scenes: [rc001().profile.scenes[0], { ...rc001().profile.scenes[1], name: ' 全局 ' }] }), 'RC001 场景重复'],
    ['a bad vox value', rc001({ scenes: [{ ...rc001().profile.scenes[0], vox: { single: 'remote:turbo:single', double: 'none', long: 'none' } }] }), 'RC001 兼容按键引用无效'],
    ['a bad override trigger', rc001({ scenes: [rc001().profile.scenes[0], { ...rc001().profile.scenes[1], overrides: { ok: ['triple'] } }] }), '场景继承触发方式无效'],
    ['a fallback with overrides', rc001({ fallbackScene: 'app' }), 'RC001 当前场景或全局引用无效'],
    ['a rule with a path', rc001({ rules: [{ id: 'r', name: 'r', enabled: true, executable: 'C:\\chrome.exe', windowClass: '', scene: 'app' }] }), 'RC001 软件规则无效'],
    ['a rule for a missing scene', rc001({ rules: [{ id: 'r', name: 'r', enabled: true, executable: 'chrome.exe', windowClass: '', scene: 'gone' }] }), 'RC001 软件规则无效'],
  ])('refuses %s', (_name, doc, text) => {
    expect(() => checkRc001Document(doc)).toThrow(text);
  });
});
