// The runtime snapshot the main window polls once a second, and the shared connection value
// the sidebar's battery indicator shows.

import { defineStore } from 'pinia';
import { commands } from '../bridge/commands';
import { errorText } from '../bridge/ipc';
import type { ConnectionSnapshot, RuntimeSnapshot } from '../bridge/types';
import { writeHeartbeat } from '../startup/heartbeat';

export const RUNTIME_ERROR_PREFIX = '无法读取运行状态：';

export const useRuntimeStore = defineStore('runtime', {
  state: () => ({
    snapshot: null as RuntimeSnapshot | null,
    connection: null as ConnectionSnapshot | null,
    error: '',
    reading: false,
    outcomes: 0,
  }),
  actions: {
    // One read; false when skipped because the previous one still runs.
    async read(now: () => number = Date.now): Promise<'passed' | 'failed' | 'skipped'> {
      if (this.reading) return 'skipped';
      this.reading = true;
      try {
        const snapshot = await commands.getRuntimeSnapshot();
        this.snapshot = snapshot;
        this.connection = snapshot?.platform?.connection ?? null;
        this.error = '';
        writeHeartbeat(now());
        return 'passed';
      } catch (e) {
        this.connection = null;
        this.error = RUNTIME_ERROR_PREFIX + errorText(e);
        return 'failed';
      } finally {
        this.reading = false;
        this.outcomes++;
      }
    },
  },
});
