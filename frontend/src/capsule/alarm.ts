// Acknowledging the alarm the capsule shows, through the assistant bridge's /clock-alarms.
// Success is believed only when the reply's list of alerts no longer holds the alarm.

import { requestBridge } from '../bridge/assistant';

export const ACK_TIMEOUT_MS = 5000;
export const ACK_NOT_DONE = '确认未完成，请重试';
export const ACK_UNCONFIRMED = '未能确认结果，请查看闹钟设置';
export const ACK_DONE = '已确认，等待状态更新';

export class AlarmError extends Error {}

export async function acknowledgeAlarm(id: string): Promise<void> {
  let reply;
  try {
    reply = await requestBridge<Record<string, unknown> | null>('/clock-alarms', {
      method: 'POST',
      body: { action: 'acknowledge', alert_id: id },
      timeoutMs: ACK_TIMEOUT_MS,
    });
  } catch {
    throw new AlarmError(ACK_NOT_DONE);
  }
  const body = reply.body && typeof reply.body === 'object' ? reply.body : null;
  const error = body?.error;
  if (reply.status < 200 || reply.status >= 300 || (error !== undefined && error !== null && error !== '' && error !== false)) {
    throw new AlarmError(typeof error === 'string' && error.trim() !== '' ? error : ACK_NOT_DONE);
  }
  const alerts = body?.alerts;
  const wellFormed =
    Array.isArray(alerts) &&
    alerts.every((a) => a !== null && typeof a === 'object' && typeof (a as { id?: unknown }).id === 'string');
  if (!wellFormed || (alerts as { id: string }[]).some((a) => a.id === id)) throw new AlarmError(ACK_UNCONFIRMED);
}
