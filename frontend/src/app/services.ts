// Background services that run while their feature modules are on. Each starts when its
// condition becomes true and stops when it becomes false; all stop with the main window.

import { reactive } from 'vue';
import { assistant } from '../bridge/assistant';
import { groupWatchError } from './wechat/group_watch';
import { automaticBackup } from '../cloud/backup_instance';
import { startSessionSync } from '../cloud/session_sync';
import { defaultRelay } from '../cloud/pc_relay';
import { startLocalScheduler } from './automation/local_state';

export type EnabledFn = (id: string) => boolean;

export interface ModuleService {
  name: string;
  condition(enabled: EnabledFn): boolean;
  // Returns the stop operation.
  start(): () => void;
}

function startAutomaticBackup(): () => void {
  const backup = automaticBackup();
  backup.start();
  return () => backup.stop();
}

function startBridgeSessionSync(): () => void {
  const stop = startSessionSync();
  return () => void stop();
}

function startPcCommandRelay(): () => void {
  const relay = defaultRelay();
  relay.start();
  return () => relay.stop();
}

export interface Todo {
  id: string;
  title: string;
  due?: string | number | null;
  done?: boolean;
}

export const groupWatch = reactive({ todos: [] as Todo[], error: '' });

function dueTime(due: Todo['due']): number | null {
  if (due === null || due === undefined || due === '') return null;
  const t = typeof due === 'number' ? (due < 1e12 ? due * 1000 : due) : Date.parse(due);
  return Number.isFinite(t) ? t : null;
}

export function dueTodos(todos: Todo[], now: number): Todo[] {
  return todos.filter((t) => !t.done && (() => {
    const due = dueTime(t.due);
    return due !== null && due <= now;
  })());
}

const GROUP_WATCH_PERIOD_MS = 15000;

function startGroupWatchPoll(): () => void {
  let stopped = false;
  let timer: ReturnType<typeof setTimeout> | null = null;
  const tick = async () => {
    try {
      const state = (await assistant.groupWatch()) as { todos?: Todo[] };
      if (stopped) return;
      groupWatch.todos = Array.isArray(state?.todos) ? state.todos : [];
      groupWatch.error = '';
    } catch (e) {
      if (stopped) return;
      groupWatch.error = groupWatchError(e);
    }
    // The next poll waits for this one: never two at once.
    if (!stopped) timer = setTimeout(tick, GROUP_WATCH_PERIOD_MS);
  };
  void tick();
  return () => {
    stopped = true;
    if (timer) clearTimeout(timer);
    groupWatch.todos = [];
  };
}

export const MODULE_SERVICES: ModuleService[] = [
  { name: 'automatic_backup', condition: (on) => on('cloud'), start: startAutomaticBackup },
  { name: 'bridge_session_sync', condition: (on) => on('cloud') && on('radezer'), start: startBridgeSessionSync },
  { name: 'group_watch_poll', condition: (on) => on('group_watch'), start: startGroupWatchPoll },
  {
    name: 'pc_command_relay',
    condition: (on) => on('cloud') && on('cloud_automation') && on('radezer') && on('mcp'),
    // cloud_automation is outside this edition's offered modules: the relay never starts here.
    start: startPcCommandRelay,
  },
  { name: 'local_automation_scheduler', condition: (on) => on('automation'), start: startLocalScheduler },
];

export class ServiceRunner {
  private readonly running = new Map<string, () => void>();
  constructor(private readonly services: ModuleService[] = MODULE_SERVICES) {}

  update(loaded: boolean, enabled: EnabledFn): void {
    for (const service of this.services) {
      const want = loaded && service.condition(enabled);
      const stop = this.running.get(service.name);
      if (want && !stop) this.running.set(service.name, service.start());
      if (!want && stop) {
        stop();
        this.running.delete(service.name);
      }
    }
  }

  isRunning(name: string): boolean {
    return this.running.has(name);
  }

  stopAll(): void {
    for (const stop of this.running.values()) stop();
    this.running.clear();
  }
}
