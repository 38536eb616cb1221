// The feature-module store: loaded from the back end, reloaded on `mivora-modules-changed`.

import { defineStore } from 'pinia';
import { commands } from '../bridge/commands';
import { errorText } from '../bridge/ipc';
import { assistant } from '../bridge/assistant';
import { allOff, moduleEnabled, normaliseModules, sectionVisible, type Modules } from './module_table';

export const MODULES_LOAD_FAILED = '功能设置读取失败，请点击重试。';

export const useModulesStore = defineStore('modules', {
  state: () => ({
    modules: allOff() as Modules,
    loaded: false,
    saving: false,
    error: '',
    attendanceAvailable: false,
    generation: 0,
  }),
  getters: {
    enabled: (s) => (id: string) => moduleEnabled(s.modules, s.attendanceAvailable, id),
    visible: (s) => (section: string) => sectionVisible(s.modules, s.attendanceAvailable, section),
  },
  actions: {
    async load(): Promise<void> {
      const generation = ++this.generation;
      const available = await commands.getLocalAttendanceAvailable().then(
        (v) => v === true,
        () => false,
      );
      try {
        const reply = await commands.getFeatureModules();
        if (generation !== this.generation) return;
        this.attendanceAvailable = available;
        this.modules = normaliseModules(reply, available);
        this.loaded = true;
        this.error = '';
      } catch {
        if (generation !== this.generation) return;
        this.attendanceAvailable = available;
        this.error = MODULES_LOAD_FAILED;
      }
    },
    async save(next: Modules): Promise<boolean> {
      if (this.saving || !this.loaded) return false;
      this.saving = true;
      this.error = '';
      try {
        if (this.modules.group_watch && !next.group_watch) {
          await assistant.groupWatch({ action: 'configure', enabled: false }).catch(() => undefined);
        }
        const reply = await commands.setFeatureModules(next);
        this.generation++;
        this.modules = normaliseModules(reply, this.attendanceAvailable);
        return true;
      } catch (e) {
        const message = errorText(e);
        this.saving = false;
        await this.load();
        this.error = message;
        return false;
      } finally {
        this.saving = false;
      }
    },
  },
});
