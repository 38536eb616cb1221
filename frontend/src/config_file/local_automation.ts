// The local automation section: scenes and schedules kept in browser storage.

import { ConfigError, isPlainObject } from './wechat_contacts';

export const SCENES_KEY = 'quelto.local.scenes';
export const SCHEDULES_KEY = 'quelto.local.schedules';

export interface LocalScene {
  id: string;
  name: string;
  steps: string[];
}

export type Repeat = { kind: 'daily' } | { kind: 'once'; date: string } | { kind: 'weekly'; days: number[] };

export interface LocalSchedule {
  id: string;
  name: string;
  sceneId: string;
  time: string;
  repeat: Repeat;
  enabled: boolean;
  lastRunKey?: string;
}

export interface LocalAutomation {
  scenes: LocalScene[];
  schedules: LocalSchedule[];
}

const MAX_ITEMS = 1000;
const MAX_TEXT = 8192;
const TIME = /^([01]\d|2[0-3]):[0-5]\d$/;
const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

function text(value: unknown): string {
  if (typeof value !== 'string' || !value.trim() || value.length > MAX_TEXT) throw new ConfigError('配置名称或内容不正确');
  return value;
}

function realDate(value: unknown): boolean {
  if (typeof value !== 'string') return false;
  const m = DATE.exec(value);
  if (!m) return false;
  const [y, mo, d] = [Number(m[1]), Number(m[2]), Number(m[3])];
  const date = new Date(Date.UTC(y, mo - 1, d));
  return date.getUTCFullYear() === y && date.getUTCMonth() === mo - 1 && date.getUTCDate() === d;
}

function repeatOf(value: unknown): Repeat {
  if (!isPlainObject(value)) throw new ConfigError('定时重复方式不正确');
  switch (value.kind) {
    case 'daily':
      return { kind: 'daily' };
    case 'once':
      if (!realDate(value.date)) throw new ConfigError('定时日期不正确');
      return { kind: 'once', date: value.date as string };
    case 'weekly': {
      const days = value.days;
      if (!Array.isArray(days) || days.length === 0 || !days.every((d) => Number.isInteger(d) && d >= 0 && d <= 6)) {
        throw new ConfigError('星期不正确');
      }
      return { kind: 'weekly', days: [...new Set(days as number[])] };
    }
    default:
      throw new ConfigError('定时重复方式不正确');
  }
}

export function validateLocalAutomation(value: unknown): LocalAutomation {
  if (!isPlainObject(value)) throw new ConfigError('自动化列表格式不正确');
  const { scenes, schedules } = value;
  if (!Array.isArray(scenes) || !Array.isArray(schedules) || scenes.length > MAX_ITEMS || schedules.length > MAX_ITEMS) {
    throw new ConfigError('自动化列表格式不正确');
  }
  const sceneIds = new Set<string>();
  const outScenes: LocalScene[] = scenes.map((s) => {
    if (!isPlainObject(s)) throw new ConfigError('配置名称或内容不正确');
    const id = text(s.id);
    const name = text(s.name);
    if (!Array.isArray(s.steps) || s.steps.length < 1 || s.steps.length > 100) throw new ConfigError('场景必须包含有效指令');
    const steps = s.steps.map(text);
    if (sceneIds.has(id)) throw new ConfigError('自动化场景编号重复');
    sceneIds.add(id);
    return { id, name, steps };
  });
  const scheduleIds = new Set<string>();
  const outSchedules: LocalSchedule[] = schedules.map((s) => {
    if (!isPlainObject(s)) throw new ConfigError('配置名称或内容不正确');
    const id = text(s.id);
    const name = text(s.name);
    if (typeof s.sceneId !== 'string' || !sceneIds.has(s.sceneId) || typeof s.time !== 'string' || !TIME.test(s.time)) {
      throw new ConfigError('定时时间或引用的场景不正确');
    }
    const repeat = repeatOf(s.repeat);
    if (typeof s.enabled !== 'boolean') throw new ConfigError('定时启用状态不正确');
    if (scheduleIds.has(id)) throw new ConfigError('定时任务编号重复');
    scheduleIds.add(id);
    const out: LocalSchedule = { id, name, sceneId: s.sceneId, time: s.time, repeat, enabled: s.enabled };
    if (typeof s.lastRunKey === 'string') out.lastRunKey = s.lastRunKey;
    return out;
  });
  return { scenes: outScenes, schedules: outSchedules };
}
