// Reading progress of the guides, kept in browser storage.

import { ONBOARDING } from './guides';
import { hasLocal, readLocal, writeLocal } from '../../startup/storage';
import { HEARTBEAT_KEY } from '../../startup/heartbeat';
import { ACTIVE_PAGE_KEY } from '../pages';

export const DISMISSED_KEY = 'mivora.guide.dismissed.v1';
export const ONBOARDING_KEY = 'mivora.guide.onboarding.v1';

export type OnboardingStatus = 'started' | 'paused' | 'completed';
export interface OnboardingState {
  step: string;
  status: OnboardingStatus;
}

export function readOnboarding(): OnboardingState | null {
  const text = readLocal(ONBOARDING_KEY);
  if (text === null) return null;
  try {
    const v = JSON.parse(text) as Partial<OnboardingState>;
    if (typeof v.step !== 'string' || !ONBOARDING.includes(v.step)) return null;
    if (v.status !== 'started' && v.status !== 'paused' && v.status !== 'completed') return null;
    return { step: v.step, status: v.status };
  } catch {
    return null;
  }
}

export function writeOnboarding(state: OnboardingState): boolean {
  return writeLocal(ONBOARDING_KEY, JSON.stringify(state));
}

export function readDismissed(): boolean {
  return readLocal(DISMISSED_KEY) === '1';
}

// Only a truly fresh profile: a saved page or a heartbeat proves an earlier launch.
export function isFirstLaunch(): boolean {
  return !hasLocal(ONBOARDING_KEY) && !hasLocal(DISMISSED_KEY) && !hasLocal(ACTIVE_PAGE_KEY) && !hasLocal(HEARTBEAT_KEY);
}
