// Cloud automations: scenes of device actions, delays and PC instructions, schedules and
// condition triggers, run by the server. This module holds the page's records, texts, checks
// and cache; the page does the requests.

export const CLOUD_CACHE_KEY = 'quelto.auto.cache.v1';
export const CLOUD_RELOAD_MS = 30000;

export type CloudAction =
  | { type: 'mijia_set'; did: string; siid: number; piid: number; value: unknown; label: string }
  | { type: 'tuya_set'; device_id: string; code: string; value: unknown; label: string }
  | { type: 'delay'; seconds: number }
  | { type: 'pc'; text: string; label: string };

export interface CloudScene {
  id: number;
  name: string;
  actions: CloudAction[];
}

export type CloudRepeat =
  | { kind: 'once'; date: string }
  | { kind: 'daily' }
  | { kind: 'weekdays' }
  | { kind: 'weekends' }
  | { kind: 'weekly'; days: number[] };

export interface CloudSchedule {
  id: number;
  name: string;
  scene_id: number;
  time: string;
  repeat: string | CloudRepeat;
  enabled: boolean;
}

export type TriggerOp = 'eq' | 'ne' | 'gt' | 'ge' | 'lt' | 'le' | 'changed';

export type TriggerConfig =
  | { did: string; siid: number; piid: number; op: TriggerOp; value?: unknown }
  | { did: string; siid: number; eiid: number; op: 'event' }
  | { device_id: string; code: string; op: TriggerOp; value?: unknown };

export interface CloudTrigger {
  id: number;
  name: string;
  source: 'mijia' | 'tuya';
  config: string | TriggerConfig;
  scene_id: number;
  cooldown_sec: number;
  enabled: boolean;
}

export interface CloudLog {
  source?: string;
  [key: string]: unknown;
}

export interface CloudOverview {
  scenes: CloudScene[];
  schedules: CloudSchedule[];
  triggers: CloudTrigger[];
  logs: CloudLog[];
  server_time: string;
}

export const OP_LABEL: Record<TriggerOp, string> = {
  eq: '等于',
  ne: '不等于',
  gt: '大于',
  ge: '大于等于',
  lt: '小于',
  le: '小于等于',
  changed: '发生变化时',
};

export const LOG_SOURCE_LABEL: Record<string, string> = { manual: '手动', scene: '场景', schedule: '定时', trigger: '联动' };

export const DEFAULT_COOLDOWN_SEC = 300;
export const EVENT_COOLDOWN_SEC = 3;

// --- devices -------------------------------------------------------------------------------

export interface MijiaProperty {
  siid: number;
  piid: number;
  name: string;
  type: string;
  values: { value: unknown; description: string }[];
  range: number[] | null;
}

export interface MijiaEvent {
  siid: number;
  eiid: number;
  name: string;
}

export interface MijiaDevice {
  did: string;
  name: string;
  properties: MijiaProperty[];
  events: MijiaEvent[];
}

export interface TuyaFunction {
  code: string;
  name: string;
  type: string;
  values: unknown[];
}

export interface TuyaDevice {
  id: string;
  name: string;
  functions: TuyaFunction[];
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

function str(v: unknown): string {
  return typeof v === 'string' ? v : typeof v === 'number' ? String(v) : '';
}

function int(v: unknown): number {
  const n = typeof v === 'string' ? Number(v) : v;
  return typeof n === 'number' && Number.isInteger(n) ? n : 0;
}

// The device lists as the server sends them; entries without an id are dropped.
export function readMijiaDevices(value: unknown): MijiaDevice[] {
  return list(value).flatMap((d) => {
    if (!isObject(d)) return [];
    const did = str(d.did ?? d.id);
    if (!did) return [];
    const properties = list(d.properties ?? d.props).flatMap((p): MijiaProperty[] => {
      if (!isObject(p)) return [];
      const values = list(p.values ?? p['value-list']).flatMap((v) =>
        isObject(v) ? [{ value: v.value, description: str(v.description ?? v.name) }] : [],
      );
      const range = Array.isArray(p.range ?? p['value-range']) ? (list(p.range ?? p['value-range']) as number[]) : null;
      return [{ siid: int(p.siid), piid: int(p.piid), name: str(p.name ?? p.description), type: str(p.type ?? p.format), values, range }];
    });
    const events = list(d.events).flatMap((e): MijiaEvent[] =>
      isObject(e) ? [{ siid: int(e.siid), eiid: int(e.eiid), name: str(e.name ?? e.description) }] : [],
    );
    return [{ did, name: str(d.name) || did, properties, events }];
  });
}

export function readTuyaDevices(value: unknown): TuyaDevice[] {
  return list(value).flatMap((d) => {
    if (!isObject(d)) return [];
    const id = str(d.device_id ?? d.id);
    if (!id) return [];
    const functions = list(d.functions ?? d.codes).flatMap((f): TuyaFunction[] =>
      isObject(f) ? [{ code: str(f.code), name: str(f.name) || str(f.code), type: str(f.type), values: list(f.values) }] : [],
    );
    return [{ id, name: str(d.name) || id, functions }];
  });
}

export function isBoolProperty(p: MijiaProperty): boolean {
  return p.type === 'bool' || p.type === 'boolean';
}

// A property's default value: true for bool, else the first listed value, else the range
// minimum, else empty.
export function defaultPropertyValue(p: MijiaProperty | undefined): unknown {
  if (!p) return '';
  if (isBoolProperty(p)) return true;
  if (p.values.length > 0) return p.values[0].value;
  if (p.range && p.range.length > 0 && typeof p.range[0] === 'number') return p.range[0];
  return '';
}

// --- texts -----------------------------------------------------------------------------------

function valueText(value: unknown): string {
  if (value === true) return '开';
  if (value === false) return '关';
  return typeof value === 'string' ? value : JSON.stringify(value ?? '');
}

function deviceName(devices: { did?: string; id?: string; name: string }[], id: string): string {
  return devices.find((d) => (d.did ?? d.id) === id)?.name ?? id;
}

export function actionText(action: CloudAction, mijia: MijiaDevice[] = [], tuya: TuyaDevice[] = []): string {
  switch (action.type) {
    case 'mijia_set': {
      const device = mijia.find((d) => d.did === action.did);
      const prop = device?.properties.find((p) => p.siid === action.siid && p.piid === action.piid);
      const name = device?.name ?? action.label.split(' ')[0] ?? action.did;
      return '米家 · ' + (name || action.did) + ' · ' + (prop?.name || '属性' + action.siid + '/' + action.piid) + ' → ' + valueText(action.value);
    }
    case 'tuya_set':
      return '涂鸦 · ' + deviceName(tuya, action.device_id) + ' · ' + action.code + ' → ' + valueText(action.value);
    case 'delay':
      return '等待 ' + action.seconds + ' 秒';
    case 'pc':
      return '电脑 · 让岚宝「' + action.text + '」';
  }
}

export function parseRepeat(repeat: string | CloudRepeat): CloudRepeat | null {
  let value: unknown = repeat;
  if (typeof repeat === 'string') {
    try {
      value = JSON.parse(repeat);
    } catch {
      return null;
    }
  }
  if (!isObject(value)) return null;
  switch (value.kind) {
    case 'once':
      return { kind: 'once', date: str(value.date) };
    case 'daily':
    case 'weekdays':
    case 'weekends':
      return { kind: value.kind };
    case 'weekly':
      return { kind: 'weekly', days: list(value.days).filter((d): d is number => Number.isInteger(d) && (d as number) >= 0 && (d as number) <= 6) };
    default:
      return null;
  }
}

const MONDAY_FIRST = ['一', '二', '三', '四', '五', '六', '日'];

export function cloudRepeatLabel(repeat: string | CloudRepeat): string {
  const r = parseRepeat(repeat);
  if (!r) return '每天';
  switch (r.kind) {
    case 'once':
      return '仅一次（' + r.date + '）';
    case 'weekdays':
      return '每个工作日';
    case 'weekends':
      return '每个周末';
    case 'weekly':
      return '每周' + [...r.days].sort((a, b) => a - b).map((d) => MONDAY_FIRST[d]).join('、');
    default:
      return '每天';
  }
}

export function parseTriggerConfig(config: string | TriggerConfig): TriggerConfig | null {
  let value: unknown = config;
  if (typeof config === 'string') {
    try {
      value = JSON.parse(config);
    } catch {
      return null;
    }
  }
  return isObject(value) && typeof value.op === 'string' ? (value as unknown as TriggerConfig) : null;
}

export function sceneName(scenes: CloudScene[], id: number): string {
  return scenes.find((s) => s.id === id)?.name ?? String(id);
}

export function triggerText(trigger: CloudTrigger, scenes: CloudScene[], mijia: MijiaDevice[] = [], tuya: TuyaDevice[] = []): string {
  const config = parseTriggerConfig(trigger.config);
  if (!config) return '配置解析失败';
  const target = '执行「' + sceneName(scenes, trigger.scene_id) + '」';
  if (trigger.source === 'mijia' && 'did' in config) {
    const device = mijia.find((d) => d.did === config.did);
    const name = device?.name ?? config.did;
    if (config.op === 'event' && 'eiid' in config) {
      const event = device?.events.find((e) => e.siid === config.siid && e.eiid === config.eiid);
      return '米家 · ' + name + ' · ' + (event?.name || '事件' + config.siid + '/' + config.eiid) + ' 触发时 → ' + target;
    }
    if ('piid' in config) {
      const prop = device?.properties.find((p) => p.siid === config.siid && p.piid === config.piid);
      const op = config.op as TriggerOp;
      const condition = OP_LABEL[op] + (op === 'changed' ? '' : ' ' + valueText(config.value));
      return '米家 · ' + name + ' · ' + (prop?.name || '属性' + config.siid + '/' + config.piid) + ' ' + condition + ' → ' + target;
    }
    return '配置解析失败';
  }
  if (trigger.source === 'tuya' && 'device_id' in config) {
    const op = config.op as TriggerOp;
    const condition = OP_LABEL[op] + (op === 'changed' ? '' : ' ' + valueText(config.value));
    return '涂鸦 · ' + deviceName(tuya, config.device_id) + ' · ' + config.code + ' ' + condition + ' → ' + target;
  }
  return '配置解析失败';
}

// --- checks and payloads ---------------------------------------------------------------------

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

// A value typed into a form: "true"/"false" (or a boolean) for bool properties, numeric text
// as a number, anything else as text.
export function formValue(value: unknown, bool: boolean): unknown {
  if (bool) return value === true || value === 'true';
  if (typeof value === 'string' && value.trim() !== '' && Number.isFinite(Number(value))) return Number(value);
  return value;
}

export function checkScene(name: string, actions: CloudAction[], mijia: MijiaDevice[], tuya: TuyaDevice[]): Checked<{ name: string; actions: CloudAction[] }> {
  const trimmed = name.trim();
  if (!trimmed) return { ok: false, error: '请填场景名' };
  if (actions.length === 0) return { ok: false, error: '至少加一个动作' };
  const out: CloudAction[] = [];
  for (const action of actions) {
    if (action.type === 'mijia_set') {
      const device = mijia.find((d) => d.did === action.did);
      const prop = device?.properties.find((p) => p.siid === action.siid && p.piid === action.piid);
      if (!action.did || !device || !prop) return { ok: false, error: '有米家动作没选设备或属性' };
      out.push({ ...action, value: formValue(action.value, isBoolProperty(prop)), label: device.name + ' ' + prop.name });
    } else if (action.type === 'tuya_set') {
      const device = tuya.find((d) => d.id === action.device_id);
      if (!action.device_id || !device || !action.code) return { ok: false, error: '有涂鸦动作没选设备或功能' };
      const fn = device.functions.find((f) => f.code === action.code);
      const bool = fn?.type === 'Boolean' || fn?.type === 'bool' || typeof action.value === 'boolean';
      out.push({ ...action, value: formValue(action.value, bool), label: device.name + ' ' + action.code });
    } else if (action.type === 'pc') {
      const text = action.text.trim();
      if (!text) return { ok: false, error: '电脑指令不能为空' };
      out.push({ type: 'pc', text, label: '电脑指令' });
    } else {
      out.push({ type: 'delay', seconds: Math.max(1, Math.floor(action.seconds) || 1) });
    }
  }
  return { ok: true, value: { name: trimmed, actions: out } };
}

export interface CloudScheduleForm {
  id: number | null;
  name: string;
  scene_id: number | null;
  time: string;
  kind: CloudRepeat['kind'];
  date: string;
  days: number[];
  enabled: boolean;
}

export function checkSchedule(form: CloudScheduleForm): Checked<Record<string, unknown>> {
  const name = form.name.trim();
  if (!name) return { ok: false, error: '请填任务名' };
  let repeat: CloudRepeat;
  if (form.kind === 'once') {
    if (!form.date) return { ok: false, error: '请选择日期' };
    repeat = { kind: 'once', date: form.date };
  } else if (form.kind === 'weekly') {
    if (form.days.length === 0) return { ok: false, error: '请至少选一个星期' };
    repeat = { kind: 'weekly', days: [...new Set(form.days)].sort((a, b) => a - b) };
  } else {
    repeat = { kind: form.kind };
  }
  return { ok: true, value: { id: form.id, name, scene_id: form.scene_id, time: form.time, repeat, enabled: form.enabled } };
}

export interface CloudTriggerForm {
  id: number | null;
  name: string;
  source: 'mijia' | 'tuya';
  did: string;
  // "p:<siid>:<piid>" for a property, "e:<siid>:<eiid>" for an event.
  point: string;
  device_id: string;
  code: string;
  op: TriggerOp;
  value: unknown;
  scene_id: number | null;
  cooldown_sec: number;
  enabled: boolean;
}

// Choosing a key event rather than a property lowers a long cooldown to 3 s.
export function cooldownForPoint(point: string, cooldown: number): number {
  return point.startsWith('e:') && cooldown >= DEFAULT_COOLDOWN_SEC ? EVENT_COOLDOWN_SEC : cooldown;
}

export function checkTrigger(form: CloudTriggerForm, mijia: MijiaDevice[], tuya: TuyaDevice[]): Checked<Record<string, unknown>> {
  const name = form.name.trim();
  if (!name) return { ok: false, error: '请填联动名' };
  let config: TriggerConfig;
  if (form.source === 'mijia') {
    const [kind, a, b] = form.point.split(':');
    const device = mijia.find((d) => d.did === form.did);
    if (kind === 'e') {
      const event = device?.events.find((e) => e.siid === Number(a) && e.eiid === Number(b));
      if (!device || !event) return { ok: false, error: '请选择米家设备和按键/事件' };
      config = { did: form.did, siid: event.siid, eiid: event.eiid, op: 'event' };
    } else {
      const prop = device?.properties.find((p) => p.siid === Number(a) && p.piid === Number(b));
      if (!device || !prop) return { ok: false, error: '请选择米家设备和属性' };
      config = { did: form.did, siid: prop.siid, piid: prop.piid, op: form.op, value: formValue(form.value, isBoolProperty(prop)) };
    }
  } else {
    const device = tuya.find((d) => d.id === form.device_id);
    if (!device || !form.code) return { ok: false, error: '请选择涂鸦设备和功能点' };
    const fn = device.functions.find((f) => f.code === form.code);
    const bool = fn?.type === 'Boolean' || fn?.type === 'bool' || typeof form.value === 'boolean';
    config = { device_id: form.device_id, code: form.code, op: form.op, value: formValue(form.value, bool) };
  }
  if ('op' in config && config.op === 'changed') delete (config as { value?: unknown }).value;
  return {
    ok: true,
    value: {
      id: form.id,
      name,
      source: form.source,
      config,
      scene_id: form.scene_id,
      cooldown_sec: Math.max(0, Math.floor(form.cooldown_sec) || 0),
      enabled: form.enabled,
    },
  };
}

// "部分失败" lists the labels of the failed results.
export function runResultText(name: string, reply: unknown): string {
  const body = isObject(reply) ? reply : {};
  if (body.ok === true) return '场景「' + name + '」执行完成';
  const failed = list(body.results)
    .filter((r) => isObject(r) && r.ok === false)
    .map((r) => str((r as Record<string, unknown>).label))
    .filter((l) => l);
  return '场景「' + name + '」部分失败：' + (failed.length ? failed.join('、') : '未知原因');
}

// --- cache -----------------------------------------------------------------------------------

// The token hashed as h = h × 31 + code unit, kept to 32 unsigned bits, in base 36.
export function tokenTag(token: string): string {
  let h = 0;
  for (let i = 0; i < token.length; i++) h = (Math.imul(h, 31) + token.charCodeAt(i)) >>> 0;
  return h.toString(36);
}

export interface CloudCache extends CloudOverview {
  tokenTag: string;
  savedAt: string;
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

export function localDateTime(now: Date): string {
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())} ${two(now.getHours())}:${two(now.getMinutes())}:${two(now.getSeconds())}`;
}

export function readOverview(body: unknown): CloudOverview {
  const b = isObject(body) ? body : {};
  return {
    scenes: list(b.scenes) as CloudScene[],
    schedules: list(b.schedules) as CloudSchedule[],
    triggers: list(b.triggers) as CloudTrigger[],
    logs: list(b.logs) as CloudLog[],
    server_time: str(b.server_time),
  };
}

// The cached lists, only when they were saved for this token.
export function readCache(token: string, storage: Storage = localStorage): CloudCache | null {
  try {
    const value: unknown = JSON.parse(storage.getItem(CLOUD_CACHE_KEY) ?? 'null');
    if (!isObject(value) || value.tokenTag !== tokenTag(token)) return null;
    return { ...readOverview(value), tokenTag: value.tokenTag, savedAt: str(value.savedAt) };
  } catch {
    return null;
  }
}

export function writeCache(token: string, overview: CloudOverview, now: Date, storage: Storage = localStorage): void {
  const cache: CloudCache = { tokenTag: tokenTag(token), savedAt: localDateTime(now), ...overview };
  try {
    storage.setItem(CLOUD_CACHE_KEY, JSON.stringify(cache));
  } catch {
    // A full storage only costs the next start its quick view.
  }
}
