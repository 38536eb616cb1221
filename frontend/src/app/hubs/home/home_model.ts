// The Home System page's data rules: device keys, merging reports (with LAN echoes and
// pending targets), blocking, grouping, ordering and the words shown for devices.

export interface MijiaProp {
  siid: number;
  piid: number;
  name?: string;
  service?: string;
  format?: string;
  access?: string[] | string;
  value?: unknown;
  values?: unknown;
  range?: unknown;
  ts?: number;
}

export interface MijiaDevice {
  did: string;
  name: string;
  account_id?: string;
  account?: string;
  home_id?: string;
  home_name?: string;
  room_id?: string;
  room?: string;
  online?: boolean;
  model?: string;
  switch?: { siid: number; piid: number; value?: unknown; ts?: number };
  props?: MijiaProp[];
  sensors?: { name?: string; value?: unknown }[];
  events?: unknown[];
}

export interface TuyaFunction {
  code: string;
  type: string;
  values?: string;
}

export interface TuyaDevice {
  id: string;
  name: string;
  online?: boolean;
  functions?: TuyaFunction[];
  status?: { code: string; value: unknown }[];
}

export type Provider = 'mijia' | 'tuya';
export type AnyDevice = MijiaDevice | TuyaDevice;

export interface GroupScope {
  provider: Provider;
  level: 'account' | 'home' | 'room';
  account: string;
  home: string;
  room: string;
  blocked?: boolean;
}

export interface Preferences {
  blocked: Record<string, boolean>;
  groups: GroupScope[];
  sort: 'name' | 'online' | 'custom';
  device_order: string[];
  channel_order: Record<string, string[]>;
}

export const PENDING_MS = 20000;
export const LAN_ECHO_MS = 15000;

export const providerOf = (d: AnyDevice): Provider => ('did' in d && d.did !== undefined ? 'mijia' : 'tuya');
export const idOf = (d: AnyDevice): string => ('did' in d && d.did !== undefined ? d.did : (d as TuyaDevice).id);
export const accountOf = (d: AnyDevice): string => {
  const m = d as MijiaDevice;
  return String(m.account_id ?? m.account ?? 'default');
};
export const homeOf = (d: AnyDevice): string => {
  const m = d as MijiaDevice;
  return String(m.home_name ?? m.home_id ?? '');
};
export const roomOf = (d: AnyDevice): string => String((d as MijiaDevice).room ?? (d as MijiaDevice).room_id ?? '');
export const deviceKey = (d: AnyDevice): string => providerOf(d) + ':' + accountOf(d) + ':' + idOf(d);
export const targetKey = (account: string, did: string, siid: number, piid: number) => `${account}:${did}:${siid}:${piid}`;

export function isBlocked(d: AnyDevice, prefs: Preferences): GroupScope['level'] | 'device' | null {
  const provider = providerOf(d);
  for (const level of ['account', 'home', 'room'] as const) {
    const hit = prefs.groups.some(
      (g) =>
        g.blocked !== false &&
        g.provider === provider &&
        g.level === level &&
        g.account === accountOf(d) &&
        (level === 'account' || g.home === homeOf(d)) &&
        (level !== 'room' || g.room === roomOf(d)),
    );
    if (hit) return level;
  }
  return prefs.blocked[provider + ':' + idOf(d)] ? 'device' : null;
}

const LEVEL_WORD = { account: '账号', home: '家庭', room: '房间' };

// Unblocking a device that a group blocks is refused with this text; null when allowed.
export function unblockRefusal(d: AnyDevice, prefs: Preferences): string | null {
  const level = isBlocked(d, prefs);
  return level && level !== 'device' ? '请先解除' + LEVEL_WORD[level] + '的禁止控制；设备自身标签已保留。' : null;
}

export const sameRoom = (a: AnyDevice, b: AnyDevice) =>
  providerOf(a) === providerOf(b) && accountOf(a) === accountOf(b) && homeOf(a) === homeOf(b) && roomOf(a) === roomOf(b);

// The new device order after dropping `moved` onto `target`; a string when refused.
export function reorder(all: AnyDevice[], order: string[], moved: AnyDevice, target: AnyDevice): string[] | string {
  if (!sameRoom(moved, target)) return '只能在同一房间内调整顺序，不会修改米家的房间归属';
  const keys = sortDevices(all, { sort: 'custom', device_order: order } as Preferences).map(deviceKey);
  const from = keys.indexOf(deviceKey(moved));
  keys.splice(from, 1);
  keys.splice(keys.indexOf(deviceKey(target)), 0, deviceKey(moved));
  return keys;
}

const collator = new Intl.Collator('zh-CN');

export function sortDevices<T extends AnyDevice>(list: T[], prefs: Pick<Preferences, 'sort' | 'device_order'>): T[] {
  const position = new Map(prefs.device_order.map((k, i) => [k, i]));
  return [...list].sort((a, b) => {
    if (prefs.sort === 'custom') {
      const pa = position.get(deviceKey(a)) ?? Number.MAX_SAFE_INTEGER;
      const pb = position.get(deviceKey(b)) ?? Number.MAX_SAFE_INTEGER;
      if (pa !== pb) return pa - pb;
    }
    if (prefs.sort === 'online' && !!a.online !== !!b.online) return a.online ? -1 : 1;
    return collator.compare(a.name ?? '', b.name ?? '');
  });
}

export interface RoomGroup<T> {
  room: string;
  online: number;
  devices: T[];
}
export interface HomeGroup<T> {
  home: string;
  rooms: RoomGroup<T>[];
}
export interface AccountGroup<T> {
  account: string;
  online: number;
  homes: HomeGroup<T>[];
}

export function groupDevices<T extends AnyDevice>(list: T[], prefs: Preferences): AccountGroup<T>[] {
  const accounts = new Map<string, Map<string, Map<string, T[]>>>();
  for (const d of sortDevices(list, prefs)) {
    const account = accountOf(d) === 'default' ? '默认账号' : accountOf(d);
    const home = homeOf(d) || '未识别家庭';
    const room = roomOf(d) || '未分配房间';
    const homes = accounts.get(account) ?? new Map();
    accounts.set(account, homes);
    const rooms = homes.get(home) ?? new Map();
    homes.set(home, rooms);
    rooms.set(room, [...(rooms.get(room) ?? []), d]);
  }
  const byName = <X>(m: Map<string, X>) => [...m.entries()].sort(([a], [b]) => collator.compare(a, b));
  return byName(accounts).map(([account, homes]) => {
    const homeGroups = byName(homes).map(([home, rooms]) => ({
      home,
      rooms: byName(rooms).map(([room, devices]) => ({ room, devices, online: devices.filter((d) => d.online).length })),
    }));
    const online = homeGroups.reduce((n, h) => n + h.rooms.reduce((m, r) => m + r.online, 0), 0);
    return { account, online, homes: homeGroups };
  });
}

export interface PendingTarget {
  value: unknown;
  expiresAt: number;
}
export interface LanEcho {
  value: unknown;
  at: number;
  session: string;
}

// Reports merged into the shown list: LAN echoes override older reports, known devices keep
// their objects. Returns the merged list and the outcome texts of the pending targets.
export function mergeMijia(
  shown: MijiaDevice[],
  reported: MijiaDevice[],
  now: number,
  session: string,
  echoes: Map<string, LanEcho>,
  pending: Map<string, PendingTarget>,
): { devices: MijiaDevice[]; messages: string[] } {
  for (const [key, echo] of echoes) if (echo.session !== session || now - echo.at >= LAN_ECHO_MS) echoes.delete(key);
  const applyEcho = (d: MijiaDevice, p: { siid: number; piid: number; value?: unknown; ts?: number }) => {
    const echo = echoes.get(targetKey(accountOf(d), d.did, p.siid, p.piid));
    if (echo && (p.ts ?? 0) * 1000 < echo.at) p.value = echo.value;
  };
  const existing = new Map(shown.map((d) => [accountOf(d) + ':' + d.did, d]));
  const devices = reported.map((r) => {
    if (r.switch) applyEcho(r, r.switch);
    for (const p of r.props ?? []) applyEcho(r, p);
    const before = existing.get(accountOf(r) + ':' + r.did);
    if (!before) return r;
    for (const k of Object.keys(before)) delete (before as unknown as Record<string, unknown>)[k];
    return Object.assign(before, r);
  });
  const messages: string[] = [];
  for (const [key, target] of pending) {
    const [account, did, siid, piid] = key.split(':');
    const d = devices.find((x) => x.did === did && accountOf(x) === account);
    const cells = d ? [...(d.switch ? [d.switch] : []), ...(d.props ?? [])] : [];
    const cell = cells.find((c) => String(c.siid) === siid && String(c.piid) === piid);
    const ts = (cell?.ts ?? 0) * 1000;
    if (cell && cell.value === target.value && ts >= target.expiresAt - (PENDING_MS + 1000)) {
      messages.push('设备状态已确认');
      pending.delete(key);
    } else if (now >= target.expiresAt) {
      messages.push('设备未确认目标状态，请检查设备或网关连接');
      pending.delete(key);
    }
  }
  return { devices, messages };
}

// Mijia values never shown as current from a cache.
export function clearReported(list: MijiaDevice[]): MijiaDevice[] {
  return list.map((d) => ({
    ...d,
    switch: d.switch ? { siid: d.switch.siid, piid: d.switch.piid } : undefined,
    props: (d.props ?? []).map((p) => ({ ...p, value: undefined, ts: undefined })),
  }));
}

const SWITCH_SERVICES = ['开关', 'switch', 'outlet', '插座'];
const writable = (p: MijiaProp) => (Array.isArray(p.access) ? p.access.includes('write') : String(p.access ?? '').includes('write'));

export interface Channel {
  id: string;
  siid: number;
  piid: number;
  name: string;
  value: unknown;
}

// The device's switch channels, in the stored channel order.
export function switchChannels(d: MijiaDevice, order: string[] | undefined): Channel[] {
  const out: Channel[] = [];
  if (d.switch) out.push({ id: d.switch.siid + ':' + d.switch.piid, siid: d.switch.siid, piid: d.switch.piid, name: '电源', value: d.switch.value });
  for (const p of d.props ?? []) {
    if (p.format !== 'bool' || !writable(p) || !SWITCH_SERVICES.includes(String(p.service ?? '').toLowerCase())) continue;
    const id = p.siid + ':' + p.piid;
    if (out.some((c) => c.id === id)) continue;
    out.push({ id, siid: p.siid, piid: p.piid, name: propName(p), value: p.value });
  }
  if (!order) return out;
  const pos = new Map(order.map((k, i) => [k, i]));
  return out.sort((a, b) => (pos.get(a.id) ?? 1e9) - (pos.get(b.id) ?? 1e9));
}

const WORDS: Record<string, string> = {
  light: '灯光',
  switch: '开关',
  outlet: '插座',
  brightness: '亮度',
  color: '颜色',
  temperature: '温度',
  humidity: '湿度',
  battery: '电量',
  level: '等级',
  power: '功率',
  on: '开关',
  mode: '模式',
  fan: '风扇',
  speed: '速度',
  illumination: '光照',
  motion: '人体',
  door: '门',
  contact: '接触',
  state: '状态',
  electric: '电',
  consumption: '消耗',
  current: '电流',
  voltage: '电压',
};

// English service and property words in Chinese, camel-case and hyphenated words part by part.
export function translate(text: string): string {
  if (text === 'color-temperature' || text === 'colorTemperature') return '色温';
  const parts = text
    .replace(/([a-z])([A-Z])/g, '$1-$2')
    .split(/[-_\s]+/)
    .filter(Boolean);
  if (parts.length === 0 || !parts.every((p) => /^[A-Za-z0-9.]+$/.test(p))) return text;
  return parts.map((p) => WORDS[p.toLowerCase()] ?? p).join('');
}

export const propName = (p: MijiaProp) => (p.name ? translate(p.name) : '属性 ' + p.siid + '-' + p.piid);

const VENDORS: Record<string, string> = {
  miaomiaoce: '秒秒测', yeelink: '易来', lumi: 'Aqara', chuangmi: '创米', qmi: '青萍', cgllc: '青萍',
  xiaomi: '小米', midea: '美的', philips: '飞利浦', tuya: '涂鸦', zimi: '紫米', roborock: '石头',
  dreame: '追觅', viomi: '云米', yunmi: '云米', huayi: '华艺', lemesh: '乐美事', giot: 'GIoT',
  opple: '欧普', philm: '飞利浦智睿',
};

export function modelLabel(model: string | undefined): string {
  if (!model) return '';
  const [vendor, ...rest] = model.split('.');
  return VENDORS[vendor] ? [VENDORS[vendor], ...rest].join('.') : model;
}

export function roomKind(room: string): string {
  if (!room || room === '未分配房间') return 'unassigned';
  if (/工作|书房|办公/.test(room)) return 'work';
  if (/卧|睡/.test(room)) return 'bed';
  if (/客|会客/.test(room)) return 'living';
  if (/厨|餐/.test(room)) return 'dining';
  if (/卫|浴/.test(room)) return 'bath';
  return 'other';
}

const INFO_WORDS = /manufacturer|model|serial|firmware|hardware|device.?id|setting|data|config|厂商|型号|序列号|固件|硬件/i;
const KEY_READINGS = /温度|湿度|电量|功率|亮度|PM2\.5|门|人体/;

export function sensorReadings(d: MijiaDevice): { label: string; value: unknown }[] {
  const readings = (d.props ?? [])
    .filter((p) => !INFO_WORDS.test(String(p.name ?? '') + ' ' + String(p.service ?? '')) && !writable(p))
    .map((p) => ({ label: propName(p), value: p.value }));
  return readings.filter((r) => KEY_READINGS.test(r.label)).slice(0, 2);
}

export type TuyaControl =
  | { kind: 'switch'; code: string }
  | { kind: 'slider'; code: string; min: number; max: number; step: number; unit: string }
  | { kind: 'choice'; code: string; options: string[] }
  | { kind: 'none'; code: string };

export function tuyaControl(f: TuyaFunction): TuyaControl {
  let values: Record<string, unknown> = {};
  try {
    values = f.values ? (JSON.parse(f.values) as Record<string, unknown>) : {};
  } catch {
    values = {};
  }
  if (f.type === 'Boolean') return { kind: 'switch', code: f.code };
  if (f.type === 'Integer' && typeof values.min === 'number' && typeof values.max === 'number') {
    const step = typeof values.step === 'number' && values.step > 0 ? values.step : 1;
    return { kind: 'slider', code: f.code, min: values.min, max: values.max, step, unit: typeof values.unit === 'string' ? values.unit : '' };
  }
  if (Array.isArray(values.range)) return { kind: 'choice', code: f.code, options: values.range.map(String) };
  return { kind: 'none', code: f.code };
}

export function tuyaMainSwitch(d: TuyaDevice): string | null {
  const fs = d.functions ?? [];
  return (
    fs.find((f) => f.code === 'switch_led')?.code ??
    fs.find((f) => f.code.startsWith('switch'))?.code ??
    fs.find((f) => f.type === 'Boolean')?.code ??
    null
  );
}

export function switchLabel(value: unknown): string {
  return value === true ? '回报：开' : value === false ? '回报：关' : '状态未知';
}
