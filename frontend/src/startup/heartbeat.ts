// The liveness heartbeat: the runtime-snapshot loop stamps it after every good read, so a
// fresh stamp at mount means the web view was reloaded while the application kept running.

import { readLocal, writeLocal } from './storage';

export const HEARTBEAT_KEY = 'quelto.livenessHeartbeat';
const FRESH_MS = 5000;

export function writeHeartbeat(now: number): void {
  writeLocal(HEARTBEAT_KEY, String(Math.trunc(now)));
}

export function checkAndWriteHeartbeat(now: number): boolean {
  const previous = Number(readLocal(HEARTBEAT_KEY));
  writeHeartbeat(now);
  return Number.isFinite(previous) && previous > 0 && now - previous < FRESH_MS;
}
