// The capsule settings as a window sees them: the main window's pages share one copy, the
// capsule window keeps its own. Every change (an event, a saved patch) moves the change
// counter on, so a read that was started before it can never put an older value back.

import { defineStore } from 'pinia';
import { commands } from '../bridge/commands';
import { errorText, listen, type Unlisten } from '../bridge/ipc';
import { inShell } from '../bridge/shell';
import type { CapsuleSettings, CapsuleSettingsPatch } from '../bridge/types';

export const useCapsuleStore = defineStore('capsule', {
  state: () => ({
    settings: null as CapsuleSettings | null,
    saving: false,
    error: '',
    changes: 0,
  }),
  getters: {
    enabled: (s) => s.settings?.enabled === true,
  },
  actions: {
    // Takes a newer value from an event or a save.
    replace(settings: CapsuleSettings): void {
      this.settings = settings;
      this.changes++;
    },
    async load(): Promise<void> {
      const at = this.changes;
      try {
        const settings = await commands.getAiCapsuleSettings();
        if (this.changes !== at) return; // something newer arrived meanwhile
        this.replace(settings);
        this.error = '';
      } catch (e) {
        if (this.changes !== at) return;
        this.error = errorText(e);
      }
    },
    // Saves a patch ({enabled}, {content}); ignored while a save runs or before the first load.
    async set(patch: CapsuleSettingsPatch): Promise<boolean> {
      if (this.saving || !this.settings) return false;
      this.saving = true;
      this.error = '';
      try {
        this.replace(await commands.setAiCapsuleSettings(patch));
        return true;
      } catch (e) {
        this.error = errorText(e);
        return false;
      } finally {
        this.saving = false;
      }
    },
    setEnabled(enabled: boolean): Promise<boolean> {
      return this.set({ enabled });
    },
    // In the shell: follows `ai-capsule-settings-changed` and loads once the subscription
    // stands. Outside it: loads (which fails with the preview's own text). Returns the cancel.
    subscribe(): () => void {
      let cancelled = false;
      let unlisten: Unlisten | null = null;
      if (!inShell()) {
        void this.load();
        return () => {
          cancelled = true;
        };
      }
      listen<CapsuleSettings>('ai-capsule-settings-changed', (s) => {
        if (!cancelled && s && typeof s === 'object') this.replace(s);
      }).then(
        (u) => {
          if (cancelled) {
            u();
            return;
          }
          unlisten = u;
          void this.load();
        },
        (e) => {
          if (!cancelled) this.error = errorText(e);
        },
      );
      return () => {
        cancelled = true;
        unlisten?.();
        unlisten = null;
      };
    },
  },
});
