// The capsule settings as the main window sees them (the capsule window keeps its own copy).

import { defineStore } from 'pinia';
import { commands } from '../bridge/commands';
import { errorText, listen, type Unlisten } from '../bridge/ipc';

export const useCapsuleStore = defineStore('capsule', {
  state: () => ({
    settings: null as Record<string, unknown> | null,
    saving: false,
    error: '',
    unlisten: null as Unlisten | null,
  }),
  getters: {
    enabled: (s) => s.settings?.enabled === true,
  },
  actions: {
    async load(): Promise<void> {
      try {
        this.settings = await commands.getAiCapsuleSettings();
        this.error = '';
      } catch (e) {
        this.error = errorText(e);
      }
    },
    async subscribe(): Promise<void> {
      if (this.unlisten) return;
      const unlisten = await listen<Record<string, unknown>>('ai-capsule-settings-changed', (s) => {
        if (s && typeof s === 'object') this.settings = s;
      });
      this.unlisten = unlisten;
      await this.load();
    },
    unsubscribe(): void {
      this.unlisten?.();
      this.unlisten = null;
    },
    async setEnabled(enabled: boolean): Promise<boolean> {
      if (this.saving) return false;
      this.saving = true;
      this.error = '';
      try {
        this.settings = await commands.setAiCapsuleSettings({ ...(this.settings ?? {}), enabled });
        return true;
      } catch (e) {
        this.error = errorText(e);
        return false;
      } finally {
        this.saving = false;
      }
    },
  },
});
