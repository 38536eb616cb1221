// What an automatic backup (and an account preset) may carry, and the check every payload
// passes before it is uploaded or applied: per button and trigger only the fields of its
// action type, no launch target that could carry a web address or a secret, a size limit,
// and a well-formed RC001 scene library.

import type { ButtonMappings, Profile } from '../bridge/types';
import { REMOTE_BUTTON } from '../labels/tables';
import { validateContacts, type ContactMap } from '../config_file/wechat_contacts';

export const BUTTONS = Object.keys(REMOTE_BUTTON);
const TRIGGERS = ['single', 'double', 'long'] as const;
export const MAX_PAYLOAD_BYTES = 2 * 1024 * 1024 - 4096;

export class PayloadError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'PayloadError';
  }
}

export interface Rc001Backup {
  version: 1;
  profile: Profile;
}

export interface BackupPayload {
  enabled: boolean;
  actions: ButtonMappings['actions'];
  applications?: { name: string; path: string }[];
  wechatContacts?: ContactMap;
  rc001Profile?: Rc001Backup;
}

const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const SENSITIVE = (text: string) => text.includes('://') || /[?="\r\n]/.test(text);

function sanitiseAction(value: unknown): Record<string, unknown> {
  if (!isObject(value)) throw new PayloadError('按键配置无效，未备份');
  switch (value.type) {
    case 'disabled':
      return { type: 'disabled' };
    case 'shortcut': {
      const keys = isObject(value.chord) && Array.isArray(value.chord.keys) ? value.chord.keys : null;
      if (!keys || !keys.every((k) => typeof k === 'string')) throw new PayloadError('按键配置无效，未备份');
      return { type: 'shortcut', chord: { keys: [...keys] } };
    }
    case 'open_app':
      if (typeof value.target !== 'string') throw new PayloadError('按键配置无效，未备份');
      if (SENSITIVE(value.target)) throw new PayloadError('启动目标含网址或敏感参数，未自动上传；请使用手动预设核对');
      return { type: 'open_app', target: value.target };
    case 'scroll':
      return { type: 'scroll', direction: value.direction, steps: value.steps };
    case 'mouse_click':
      return { type: 'mouse_click', kind: value.kind };
    case 'mouse_move':
      return { type: 'mouse_move', direction: value.direction, distance: value.distance };
    default:
      throw new PayloadError('此动作暂不支持自动备份，原备份未覆盖');
  }
}

export function sanitiseMappings(value: unknown): ButtonMappings {
  if (!isObject(value) || typeof value.enabled !== 'boolean' || !isObject(value.actions)) {
    throw new PayloadError('按键配置尚未正确读取，未备份');
  }
  const actions: ButtonMappings['actions'] = {};
  for (const [button, triggers] of Object.entries(value.actions)) {
    if (!BUTTONS.includes(button) || !isObject(triggers)) throw new PayloadError('按键配置无效，未备份');
    const cells: Record<string, unknown> = {};
    for (const trigger of TRIGGERS) {
      if (triggers[trigger] === undefined || triggers[trigger] === null) continue;
      cells[trigger] = sanitiseAction(triggers[trigger]);
    }
    actions[button] = cells as ButtonMappings['actions'][string];
  }
  const out: ButtonMappings = { enabled: value.enabled, actions };
  if (value.applications !== undefined) {
    if (!Array.isArray(value.applications)) throw new PayloadError('按键配置无效，未备份');
    out.applications = value.applications.map((app) => {
      if (!isObject(app) || typeof app.name !== 'string' || typeof app.path !== 'string') throw new PayloadError('按键配置无效，未备份');
      if (SENSITIVE(app.path)) throw new PayloadError('应用目标含敏感参数，未上传');
      return { name: app.name, path: app.path };
    });
  }
  return out;
}

const codePoints = (s: string) => [...s].length;
const VOX_BUTTONS = BUTTONS;

function validVox(value: unknown): boolean {
  if (typeof value !== 'string') return false;
  if (value === 'none' || value === 'toggle_ai' || value === 'open_mivora') return true;
  const m = /^remote:([a-z_]+):(single|double|long)$/.exec(value);
  return !!m && VOX_BUTTONS.includes(m[1]);
}

function text(value: unknown, max: number): string {
  if (typeof value !== 'string' || value.trim() === '' || codePoints(value) > max) throw new PayloadError('RC001 场景文字字段无效');
  return value;
}

// The RC001 scene library as a backup holds it; returns a sanitised copy.
export function checkRc001Document(doc: unknown): Rc001Backup {
  const bad = () => new PayloadError('RC001 场景库格式无效');
  if (!isObject(doc) || doc.version !== 1 || !isObject(doc.profile)) throw bad();
  const p = doc.profile;
  if (!Array.isArray(p.scenes) || p.scenes.length < 1 || p.scenes.length > 30) throw bad();
  if (!Array.isArray(p.rules) || p.rules.length > 30 || typeof p.locked !== 'boolean') throw bad();
  const ids = new Set<string>();
  const names = new Set<string>();
  const scenes = p.scenes.map((s: unknown) => {
    if (!isObject(s)) throw bad();
    const id = text(s.id, 100);
    const name = text(s.name, 40);
    if (ids.has(id) || names.has(name.trim())) throw new PayloadError('RC001 场景重复');
    ids.add(id);
    names.add(name.trim());
    const mappings = sanitiseMappings(s.mappings);
    const vox = s.vox;
    if (!isObject(vox) || !TRIGGERS.every((t) => validVox(vox[t]))) throw new PayloadError('RC001 兼容按键引用无效');
    const scene: Record<string, unknown> = { id, name, mappings, vox: { single: vox.single, double: vox.double, long: vox.long } };
    if (s.overrides !== undefined) {
      if (!isObject(s.overrides)) throw new PayloadError('场景继承格式无效');
      for (const [button, list] of Object.entries(s.overrides)) {
        if (!BUTTONS.includes(button) || !Array.isArray(list) || !list.every((t) => (TRIGGERS as readonly unknown[]).includes(t))) {
          throw new PayloadError('场景继承触发方式无效');
        }
      }
      scene.overrides = s.overrides;
    }
    return scene;
  });
  const byId = new Map(scenes.map((s) => [s.id as string, s]));
  const fallback = typeof p.fallbackScene === 'string' ? byId.get(p.fallbackScene) : undefined;
  if (typeof p.activeScene !== 'string' || !byId.has(p.activeScene) || !fallback || (isObject(fallback.overrides) && Object.keys(fallback.overrides).length > 0)) {
    throw new PayloadError('RC001 当前场景或全局引用无效');
  }
  const ruleIds = new Set<string>();
  const rules = p.rules.map((r: unknown) => {
    const badRule = () => new PayloadError('RC001 软件规则无效');
    if (!isObject(r) || typeof r.id !== 'string' || ruleIds.has(r.id) || typeof r.enabled !== 'boolean') throw badRule();
    ruleIds.add(r.id);
    if (typeof r.windowClass !== 'string' || codePoints(r.windowClass) > 128) throw badRule();
    if (typeof r.executable !== 'string' || /[\\/*]/.test(r.executable) || codePoints(r.executable) > 128) throw badRule();
    if (typeof r.scene !== 'string' || !byId.has(r.scene)) throw badRule();
    return { id: r.id, name: typeof r.name === 'string' ? r.name : r.id, enabled: r.enabled, executable: r.executable, windowClass: r.windowClass, scene: r.scene };
  });
  return {
    version: 1,
    profile: {
      revision: typeof p.revision === 'number' ? p.revision : 0,
      activeScene: p.activeScene,
      fallbackScene: p.fallbackScene as string,
      locked: p.locked,
      scenes: scenes as unknown as Profile['scenes'],
      rules,
    },
  };
}

// The check of every payload, before an upload and before anything is applied.
export function sanitisePayload(value: unknown): BackupPayload {
  const mappings = sanitiseMappings(value);
  const v = value as Record<string, unknown>;
  const out: BackupPayload = { enabled: mappings.enabled, actions: mappings.actions };
  if (mappings.applications) out.applications = mappings.applications;
  if (v.wechatContacts !== undefined) out.wechatContacts = validateContacts(v.wechatContacts);
  if (v.rc001Profile !== undefined) out.rc001Profile = checkRc001Document(v.rc001Profile);
  if (new TextEncoder().encode(JSON.stringify(out)).length > MAX_PAYLOAD_BYTES) throw new PayloadError('自动备份超过 2 MB，原备份已保留');
  return out;
}
