// The local automation lists and the one scene run the window may have at a time, shared by
// the scenes and timers tabs. The scheduler runs as a module service while the automation
// module is on, whichever page is shown.

import { reactive } from 'vue';
import { useModulesStore } from '../../stores/modules';
import { callAssistant } from '../../bridge/assistant';
import { RESTORED_EVENT } from '../../config_file/configuration';
import {
  SCHEDULER_TICK_MS,
  loadScenes,
  loadSchedules,
  runLocalScene,
  saveScenes,
  saveSchedules,
  scheduleDueMessage,
  schedulerTick,
  type LocalScene,
  type LocalSchedule,
} from './local';

export const CHAT_TIMEOUT_MS = 30000;
export const BUSY_TEXT = '有场景正在运行，等它跑完再试';

export const localAutomation = reactive({
  scenes: [] as LocalScene[],
  schedules: [] as LocalSchedule[],
  running: false,
  status: '',
});

export function reloadLocalAutomation(): void {
  localAutomation.scenes = loadScenes();
  localAutomation.schedules = loadSchedules();
}

export function storeScenes(scenes: LocalScene[]): void {
  saveScenes(scenes);
  localAutomation.scenes = scenes;
}

export function storeSchedules(schedules: LocalSchedule[]): void {
  saveSchedules(schedules);
  localAutomation.schedules = schedules;
}

// One instruction to the assistant: taken when the bridge answers with success and its reply
// does not say ok false.
export async function sendToAssistant(text: string): Promise<boolean> {
  const reply = await callAssistant<{ ok?: unknown }>('/chat', { body: { text }, timeoutMs: CHAT_TIMEOUT_MS });
  return !(reply && typeof reply === 'object' && reply.ok === false);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

// Starts the scene unless one runs; `enabled` tells whether the automation module is still on.
export async function startLocalScene(scene: LocalScene, enabled: () => boolean): Promise<void> {
  if (localAutomation.running) {
    localAutomation.status = BUSY_TEXT;
    return;
  }
  localAutomation.running = true;
  try {
    await runLocalScene(scene, {
      send: sendToAssistant,
      sleep,
      random: Math.random,
      enabled,
      status: (text) => (localAutomation.status = text),
    });
  } finally {
    localAutomation.running = false;
  }
}

export function tickLocalScheduler(enabled: () => boolean, now = new Date()): void {
  if (localAutomation.running) return;
  const out = schedulerTick(localAutomation.schedules, localAutomation.scenes, now);
  // The key is stored before the run, so a missed or failed run is not repeated.
  if (out.changed) storeSchedules(out.schedules);
  if (out.start) {
    localAutomation.status = scheduleDueMessage(out.start.schedule, out.start.scene);
    void startLocalScene(out.start.scene, enabled);
  }
}

// The automation module is still on (a run stops before its next step once it is off).
export function automationEnabled(): boolean {
  return useModulesStore().modules.automation === true;
}

// Ticks every 20 s and reloads the lists when a configuration file was restored; returns the
// stop operation.
export function startLocalScheduler(): () => void {
  reloadLocalAutomation();
  const onRestored = () => reloadLocalAutomation();
  window.addEventListener(RESTORED_EVENT, onRestored);
  const timer = setInterval(() => tickLocalScheduler(automationEnabled), SCHEDULER_TICK_MS);
  return () => {
    clearInterval(timer);
    window.removeEventListener(RESTORED_EVENT, onRestored);
  };
}
