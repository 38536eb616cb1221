// The assistant's alarms as the bridge keeps them (/clock-alarms), and their texts.

export const ALARM_POLL_TIMEOUT_MS = 5000;
export const ALARM_POLL_GAP_MS = 2000;
export const ALARM_FAILED = '提醒操作未完成';
export const DEFAULT_SOUND_NAME = 'Windows 闹铃 01';

export const ALARM_COLORS = [
  { id: 'red', label: '红色', hex: '#dc2626' },
  { id: 'amber', label: '琥珀色', hex: '#b45309' },
  { id: 'blue', label: '蓝色', hex: '#2563eb' },
] as const;

export const ALARM_EFFECTS = [
  { id: 'flash', label: '持续闪动，确认后停止' },
  { id: 'steady', label: '持续高亮，确认后停止' },
] as const;

export interface Alarm {
  id?: string;
  title: string;
  date: string;
  time: string;
  repeat: 'once' | 'daily' | 'weekly';
  // 0 = Monday … 6 = Sunday.
  days: number[];
  lead_minutes: number;
  color: 'red' | 'amber' | 'blue';
  effect: 'flash' | 'steady';
  sound: string;
  enabled: boolean;
  remind_at?: string | null;
}

export interface AlarmSound {
  id: string;
  name: string;
  available: boolean;
}

export interface AlarmState {
  error?: string | null;
  alerts: { id: string; text: string; color: string }[];
  alarms: Alarm[];
  sounds: AlarmSound[];
  preview_running: boolean;
}

export function newAlarm(today: string): Alarm {
  return {
    title: '',
    date: today,
    time: '19:00',
    repeat: 'once',
    days: [],
    lead_minutes: 0,
    color: 'red',
    effect: 'flash',
    sound: 'alarm01',
    enabled: true,
  };
}

function list<T>(v: unknown): T[] {
  return Array.isArray(v) ? (v as T[]) : [];
}

export function readAlarmState(body: unknown): AlarmState {
  const b = body && typeof body === 'object' ? (body as Record<string, unknown>) : {};
  return {
    error: typeof b.error === 'string' ? b.error : null,
    alerts: list(b.alerts),
    alarms: list(b.alarms),
    sounds: list(b.sounds),
    preview_running: b.preview_running === true,
  };
}

const MONDAY_FIRST = ['周一', '周二', '周三', '周四', '周五', '周六', '周日'];

export function alarmRepeatText(alarm: Alarm): string {
  if (alarm.repeat === 'daily') return '每天';
  if (alarm.repeat === 'weekly') return [...alarm.days].sort((a, b) => a - b).map((d) => MONDAY_FIRST[d] ?? '').join('、');
  return alarm.date;
}

export function alarmRowText(alarm: Alarm, sounds: AlarmSound[]): string {
  const lead = alarm.lead_minutes > 0 ? ' · 提前 ' + alarm.lead_minutes + ' 分钟' : '';
  const sound = sounds.find((s) => s.id === alarm.sound)?.name ?? DEFAULT_SOUND_NAME;
  return alarmRepeatText(alarm) + ' ' + alarm.time + lead + ' · ' + sound;
}

export function nextReminderText(alarm: Alarm): string {
  return alarm.remind_at ? '下次提醒：' + alarm.remind_at.slice(0, 16).replace('T', ' ') : '已结束或取消';
}

// What a successful action says.
export function actionDoneText(action: string): string {
  switch (action) {
    case 'save':
      return '提醒已保存';
    case 'preview_sound':
      return '已请求试听，尚未保存';
    case 'stop_preview':
      return '试听已停止';
    default:
      return '已处理';
  }
}

// Bounds the form before it is sent: title at most 100 characters, lead 0 to 1440 minutes.
export function alarmForSave(alarm: Alarm): Alarm {
  const lead = Math.min(1440, Math.max(0, Math.floor(Number(alarm.lead_minutes)) || 0));
  return { ...alarm, title: alarm.title.trim().slice(0, 100), lead_minutes: lead, days: [...new Set(alarm.days)].sort((a, b) => a - b) };
}
