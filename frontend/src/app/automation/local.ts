// Local automations: scenes (instructions handed one by one to the assistant) and schedules
// that start them at a time of day, kept in browser storage and run only while the window
// lives. The page owns the timer; everything it decides is here.

import { SCENES_KEY, SCHEDULES_KEY, type LocalScene, type LocalSchedule, type Repeat } from '../../config_file/local_automation';

export type { LocalScene, LocalSchedule, Repeat };

export const SCHEDULER_TICK_MS = 20000;
export const STEP_PAUSE_MS = 3000;
export const STEP_PAUSE_JITTER_MS = 2000;

export const SCENE_TEMPLATES: { name: string; steps: string[] }[] = [
  { name: '开始设计', steps: ['打开 Shapr3D', '打开 Adobe Illustrator 2025'] },
  { name: '会议准备', steps: ['打开腾讯会议', '打开声音设置'] },
  { name: '今日安排', steps: ['告诉我今天的日程安排'] },
];

const BASE36 = '0123456789abcdefghijklmnopqrstuvwxyz';

// Milliseconds since the epoch in base 36, "-", six random base-36 characters.
export function newLocalId(now = Date.now(), random: () => number = Math.random): string {
  let tail = '';
  for (let i = 0; i < 6; i++) tail += BASE36[Math.floor(random() * 36) % 36];
  return now.toString(36) + '-' + tail;
}

function two(n: number): string {
  return String(n).padStart(2, '0');
}

// The local date as YYYY-MM-DD.
export function localDate(now: Date): string {
  return `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
}

// --- storage ---------------------------------------------------------------------------

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

function readArray(storage: Storage, key: string): unknown[] {
  try {
    const text = storage.getItem(key);
    if (text === null) return [];
    const value: unknown = JSON.parse(text);
    return Array.isArray(value) ? value : [];
  } catch {
    return [];
  }
}

function repeatOf(value: unknown): Repeat {
  if (isObject(value)) {
    if (value.kind === 'once') return { kind: 'once', date: typeof value.date === 'string' ? value.date : '' };
    if (value.kind === 'weekly') {
      const days = Array.isArray(value.days) ? value.days.filter((d): d is number => Number.isInteger(d) && d >= 0 && d <= 6) : [];
      return { kind: 'weekly', days };
    }
  }
  return { kind: 'daily' };
}

// Entries without an id or a name are dropped; an unreadable or non-array value is empty.
export function loadScenes(storage: Storage = localStorage): LocalScene[] {
  return readArray(storage, SCENES_KEY).flatMap((s) => {
    if (!isObject(s) || typeof s.id !== 'string' || typeof s.name !== 'string') return [];
    const steps = Array.isArray(s.steps) ? s.steps.filter((t): t is string => typeof t === 'string') : [];
    return [{ id: s.id, name: s.name, steps }];
  });
}

export function loadSchedules(storage: Storage = localStorage): LocalSchedule[] {
  return readArray(storage, SCHEDULES_KEY).flatMap((s) => {
    if (!isObject(s) || typeof s.id !== 'string' || typeof s.name !== 'string') return [];
    const out: LocalSchedule = {
      id: s.id,
      name: s.name,
      sceneId: typeof s.sceneId === 'string' ? s.sceneId : '',
      time: typeof s.time === 'string' ? s.time : '',
      repeat: repeatOf(s.repeat),
      enabled: s.enabled === true,
    };
    if (typeof s.lastRunKey === 'string') out.lastRunKey = s.lastRunKey;
    return [out];
  });
}

export function saveScenes(scenes: LocalScene[], storage: Storage = localStorage): void {
  storage.setItem(SCENES_KEY, JSON.stringify(scenes));
}

export function saveSchedules(schedules: LocalSchedule[], storage: Storage = localStorage): void {
  storage.setItem(SCHEDULES_KEY, JSON.stringify(schedules));
}

// --- scene editing ---------------------------------------------------------------------

export type Checked<T> = { ok: true; value: T } | { ok: false; error: string };

// The form's name and text (one instruction a line) as a scene, or why not.
export function sceneFromForm(id: string, name: string, text: string): Checked<LocalScene> {
  const trimmed = name.trim();
  if (!trimmed) return { ok: false, error: '场景要有个名字' };
  const steps = text
    .split(/\r?\n/)
    .map((line) => line.trim())
    .filter((line) => line !== '');
  if (steps.length === 0) return { ok: false, error: '至少写一条指令（一行一条）' };
  return { ok: true, value: { id, name: trimmed, steps } };
}

// Adds or replaces the scene; the message says which.
export function upsertScene(scenes: LocalScene[], scene: LocalScene): { scenes: LocalScene[]; message: string } {
  const at = scenes.findIndex((s) => s.id === scene.id);
  if (at >= 0) {
    const next = [...scenes];
    next[at] = scene;
    return { scenes: next, message: '已更新场景「' + scene.name + '」' };
  }
  return { scenes: [...scenes, scene], message: '已添加场景「' + scene.name + '」' };
}

// Deleting a scene deletes the schedules that start it.
export function deleteScene(
  scenes: LocalScene[],
  schedules: LocalSchedule[],
  id: string,
): { scenes: LocalScene[]; schedules: LocalSchedule[]; message: string } {
  const scene = scenes.find((s) => s.id === id);
  return {
    scenes: scenes.filter((s) => s.id !== id),
    schedules: schedules.filter((s) => s.sceneId !== id),
    message: '已删除场景「' + (scene?.name ?? '') + '」',
  };
}

// --- schedules -------------------------------------------------------------------------

const TIME_FORM = /^\d{2}:\d{2}$/;

function validTime(time: string): boolean {
  if (!TIME_FORM.test(time)) return false;
  const [h, m] = time.split(':').map(Number);
  return h <= 23 && m <= 59;
}

export interface ScheduleForm {
  name: string;
  sceneId: string;
  time: string;
  kind: Repeat['kind'];
  date: string;
  days: number[];
}

export function emptyScheduleForm(): ScheduleForm {
  return { name: '', sceneId: '', time: '09:00', kind: 'daily', date: '', days: [] };
}

export function scheduleFromForm(id: string, form: ScheduleForm, scenes: LocalScene[]): Checked<LocalSchedule> {
  const name = form.name.trim();
  if (!name) return { ok: false, error: '定时任务要有个名字' };
  if (!scenes.some((s) => s.id === form.sceneId)) return { ok: false, error: '先选一个要运行的场景' };
  if (!validTime(form.time)) return { ok: false, error: '时间格式不对' };
  let repeat: Repeat;
  if (form.kind === 'once') {
    if (!form.date) return { ok: false, error: '「仅一次」要选日期' };
    repeat = { kind: 'once', date: form.date };
  } else if (form.kind === 'weekly') {
    if (form.days.length === 0) return { ok: false, error: '「每周」至少选一个星期' };
    repeat = { kind: 'weekly', days: [...new Set(form.days)].sort((a, b) => a - b) };
  } else {
    repeat = { kind: 'daily' };
  }
  return { ok: true, value: { id, name, sceneId: form.sceneId, time: form.time, repeat, enabled: true } };
}

export function scheduleAddedMessage(s: LocalSchedule): string {
  return '已添加定时任务「' + s.name + '」（仅在本软件运行时生效）';
}

const SUNDAY_FIRST = ['日', '一', '二', '三', '四', '五', '六'];

export function repeatLabel(repeat: Repeat): string {
  if (repeat.kind === 'once') return '仅 ' + (repeat.date || '未定日期');
  if (repeat.kind === 'weekly') {
    if (repeat.days.length === 0) return '每周（未选星期）';
    return '每周' + [...repeat.days].sort((a, b) => a - b).map((d) => SUNDAY_FIRST[d]).join('、');
  }
  return '每天';
}

export function sceneNameOf(scenes: LocalScene[], id: string): string {
  return scenes.find((s) => s.id === id)?.name ?? '（场景已删除）';
}

// The key of the schedule's occurrence due at `now`, or null when none is due: nothing before
// today's time, a once schedule only on its date, a weekly one only on its days.
export function runKeyFor(schedule: LocalSchedule, now: Date): string | null {
  if (!validTime(schedule.time)) return null;
  const [h, m] = schedule.time.split(':').map(Number);
  const due = new Date(now.getFullYear(), now.getMonth(), now.getDate(), h, m, 0, 0);
  if (now.getTime() < due.getTime()) return null;
  const today = localDate(now);
  switch (schedule.repeat.kind) {
    case 'daily':
      return 'daily:' + today;
    case 'once':
      return schedule.repeat.date === today ? 'once:' + today : null;
    case 'weekly':
      return schedule.repeat.days.includes(now.getDay()) ? 'weekly:' + today : null;
  }
}

export interface TickOutcome {
  // The schedules with the keys stored in this tick (save them at once).
  schedules: LocalSchedule[];
  changed: boolean;
  // The scene to start, with the schedule that starts it.
  start: { schedule: LocalSchedule; scene: LocalScene } | null;
}

// One scheduler tick. Each due occurrence is marked run before its scene starts, so a missed
// or failed run is not repeated; at most one scene starts per tick.
export function schedulerTick(schedules: LocalSchedule[], scenes: LocalScene[], now: Date): TickOutcome {
  const next = [...schedules];
  let changed = false;
  for (let i = 0; i < next.length; i++) {
    const schedule = next[i];
    if (!schedule.enabled) continue;
    const key = runKeyFor(schedule, now);
    if (key === null || schedule.lastRunKey === key) continue;
    next[i] = { ...schedule, lastRunKey: key };
    changed = true;
    const scene = scenes.find((s) => s.id === schedule.sceneId);
    if (scene) return { schedules: next, changed, start: { schedule: next[i], scene } };
  }
  return { schedules: next, changed, start: null };
}

export function scheduleDueMessage(schedule: LocalSchedule, scene: LocalScene): string {
  return '定时任务「' + schedule.name + '」到点，开始运行场景「' + scene.name + '」';
}

// --- scene runs ------------------------------------------------------------------------

export interface SceneRunDeps {
  // Hands one instruction to the assistant; true when it was taken.
  send(text: string): Promise<boolean>;
  sleep(ms: number): Promise<void>;
  random(): number;
  // False once the automation module has been turned off.
  enabled(): boolean;
  status(text: string): void;
}

export type SceneRunResult = 'done' | 'failed' | 'stopped';

// Runs the steps in order with a pause between them; stops silently when the module goes off,
// and at the first instruction that is not taken (never retried).
export async function runLocalScene(scene: LocalScene, deps: SceneRunDeps): Promise<SceneRunResult> {
  for (let i = 0; i < scene.steps.length; i++) {
    if (!deps.enabled()) return 'stopped';
    const step = scene.steps[i];
    deps.status('正在运行：' + scene.name + ' → ' + step);
    let taken = false;
    try {
      taken = await deps.send(step);
    } catch {
      taken = false;
    }
    if (!taken) {
      deps.status('「' + scene.name + '」第 ' + (i + 1) + ' 条发送失败（岚宝桥接没在跑？），已中断');
      return 'failed';
    }
    if (i + 1 < scene.steps.length) await deps.sleep(STEP_PAUSE_MS + Math.floor(deps.random() * STEP_PAUSE_JITTER_MS));
  }
  deps.status('场景「' + scene.name + '」已发送（' + scene.steps.length + ' 条指令），执行结果请查看岚宝反馈');
  return 'done';
}
