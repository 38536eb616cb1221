// The application update store: checks, the download-and-install flow with its progress, the
// banner and the prerelease preference.

import { defineStore } from 'pinia';
import { commands } from '../bridge/commands';
import { errorText, listen } from '../bridge/ipc';
import type { UpdateInfo } from '../bridge/types';

export type UpdatePhase = 'idle' | 'checking' | 'available' | 'up-to-date' | 'downloading' | 'installing' | 'failed';

export interface UpdateProgress {
  downloaded: number;
  contentLength: number | null;
  finished: boolean;
}

export function progressText(p: UpdateProgress): string {
  const mb = (n: number) => (n / 1048576).toFixed(1);
  let text = mb(p.downloaded) + ' MB';
  if (p.contentLength !== null && p.contentLength > 0) text += ' / ' + mb(p.contentLength) + ' MB';
  return text;
}

export const useUpdateStore = defineStore('update', {
  state: () => ({
    phase: 'idle' as UpdatePhase,
    info: null as UpdateInfo | null,
    error: '',
    progress: { downloaded: 0, contentLength: null, finished: false } as UpdateProgress,
    bannerDismissed: false,
    includePrereleases: false,
    prereleaseLoaded: false,
    prereleaseBusy: false,
    prereleaseError: '',
    startupChecked: false,
  }),
  getters: {
    bannerVisible: (s) => s.phase === 'available' && !s.bannerDismissed && !!s.info?.version,
  },
  actions: {
    async check(userInitiated: boolean): Promise<void> {
      if (this.phase === 'checking' || this.phase === 'downloading' || this.phase === 'installing') return;
      this.phase = 'checking';
      this.error = '';
      try {
        const info = await commands.checkAppUpdate();
        this.info = info;
        if (info?.available) {
          this.phase = 'available';
          this.bannerDismissed = false;
        } else {
          this.phase = 'up-to-date';
        }
      } catch (e) {
        if (userInitiated) {
          this.phase = 'failed';
          this.error = errorText(e);
        } else {
          this.phase = 'idle';
        }
      }
    },
    async startupCheck(): Promise<void> {
      if (this.startupChecked) return;
      this.startupChecked = true;
      await this.check(false);
    },
    async install(): Promise<void> {
      if (this.phase !== 'available') return;
      this.phase = 'downloading';
      this.progress = { downloaded: 0, contentLength: null, finished: false };
      let unlisten: (() => void) | null = null;
      try {
        unlisten = await listen<UpdateProgress>('app-update-progress', (p) => {
          if (!p || typeof p !== 'object') return;
          this.progress = {
            downloaded: Number(p.downloaded) || 0,
            contentLength: typeof p.contentLength === 'number' ? p.contentLength : null,
            finished: p.finished === true,
          };
          if (this.progress.finished) this.phase = 'installing';
        });
        await commands.installAppUpdate();
        this.phase = 'installing';
      } catch (e) {
        this.phase = 'failed';
        this.error = errorText(e);
      } finally {
        unlisten?.();
      }
    },
    dismissBanner(): void {
      this.bannerDismissed = true;
    },
    async loadPrereleasePreference(): Promise<void> {
      if (this.prereleaseLoaded) return;
      try {
        const reply = await commands.getAppUpdatePreferences();
        this.includePrereleases = reply?.includePrereleases === true;
        this.prereleaseLoaded = true;
        this.prereleaseError = '';
      } catch (e) {
        this.prereleaseError = errorText(e);
      }
    },
    async setIncludePrereleases(value: boolean): Promise<void> {
      if (this.prereleaseBusy) return;
      const old = this.includePrereleases;
      this.includePrereleases = value;
      this.prereleaseBusy = true;
      this.prereleaseError = '';
      try {
        const reply = await commands.setAppUpdatePreferences(value);
        this.includePrereleases = reply?.includePrereleases === true;
        this.info = null;
        this.bannerDismissed = false;
        if (this.phase !== 'downloading' && this.phase !== 'installing') this.phase = 'idle';
      } catch (e) {
        this.includePrereleases = old;
        this.prereleaseError = errorText(e);
      } finally {
        this.prereleaseBusy = false;
      }
    },
  },
});
