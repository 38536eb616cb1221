import { beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { fakeShell } from '../bridge/ipc.test_support';

vi.mock('../bridge/ipc', async (original) =>
  (await import('../bridge/ipc.test_support')).withFakeShell(await original<typeof import('../bridge/ipc')>()),
);
const { calls } = fakeShell;

const { useModulesStore, MODULES_LOAD_FAILED } = await import('./modules');
const { useUpdateStore, progressText } = await import('./update');
const { useRuntimeStore } = await import('./runtime');

beforeEach(() => {
  setActivePinia(createPinia());
  calls.length = 0;
  localStorage.clear();
});

describe('modules store', () => {
  it('loads, and shows the load failure', async () => {
    fakeShell.answer = (c) => {
      if (c === 'get_local_attendance_available') throw new Error('x');
      if (c === 'get_feature_modules') return { radezer: true, vox3: true };
    };
    const s = useModulesStore();
    await s.load();
    expect(s.loaded).toBe(true);
    expect(s.enabled('radezer')).toBe(true);
    expect(s.enabled('vox3')).toBe(false);
    fakeShell.answer = () => {
      throw new Error('Command get_feature_modules not found');
    };
    const t = (setActivePinia(createPinia()), useModulesStore());
    await t.load();
    expect(t.loaded).toBe(false);
    expect(t.error).toBe(MODULES_LOAD_FAILED);
  });

  it('a failed save reloads the saved switches and shows the message', async () => {
    let stored: Record<string, boolean> = {};
    fakeShell.answer = (c, a) => {
      if (c === 'get_local_attendance_available') return false;
      if (c === 'get_feature_modules') return stored;
      if (c === 'set_feature_modules') {
        stored = a!.modules as Record<string, boolean>; // the switches are saved ...
        throw new Error('无法同步字幕显示设置'); // ... and a later step fails
      }
    };
    const s = useModulesStore();
    await s.load();
    expect(await s.save({ ...s.modules, cloud: true })).toBe(false);
    expect(s.error).toBe('无法同步字幕显示设置');
    expect(s.enabled('cloud')).toBe(true);
    expect(s.saving).toBe(false);
  });

  it('ignores a save before loading', async () => {
    const s = useModulesStore();
    expect(await s.save({ cloud: true })).toBe(false);
    expect(calls).toEqual([]);
  });
});

describe('update store', () => {
  it('a silent start-up check that fails stays idle; a user check shows the failure', async () => {
    fakeShell.answer = () => {
      throw new Error('网络不可用');
    };
    const s = useUpdateStore();
    await s.startupCheck();
    expect(s.phase).toBe('idle');
    await s.startupCheck();
    expect(calls.filter((c) => c.command === 'check_app_update')).toHaveLength(1);
    await s.check(true);
    expect(s.phase).toBe('failed');
    expect(s.error).toBe('网络不可用');
  });

  it('an available version raises the banner until dismissed', async () => {
    fakeShell.answer = () => ({ currentVersion: '0.1.0', available: true, version: '0.2.0', notes: null, date: null });
    const s = useUpdateStore();
    await s.check(false);
    expect(s.bannerVisible).toBe(true);
    s.dismissBanner();
    expect(s.bannerVisible).toBe(false);
  });

  it('restores the prerelease switch when saving fails', async () => {
    fakeShell.answer = (c) => {
      if (c === 'set_app_update_preferences') throw new Error('保存失败');
      return { includePrereleases: false };
    };
    const s = useUpdateStore();
    await s.setIncludePrereleases(true);
    expect(s.includePrereleases).toBe(false);
    expect(s.prereleaseError).toBe('保存失败');
  });

  it.each([
    [{ downloaded: 1572864, contentLength: null, finished: false }, '1.5 MB'],
    [{ downloaded: 0, contentLength: 0, finished: false }, '0.0 MB'],
    [{ downloaded: 1048576, contentLength: 10485760, finished: false }, '1.0 MB / 10.0 MB'],
  ])('progress %o reads %s', (p, text) => {
    expect(progressText(p)).toBe(text);
  });
});

describe('runtime store', () => {
  it('keeps the last good snapshot, shows the error line and clears the shared connection', async () => {
    fakeShell.answer = () => ({ appVersion: '1', platform: { connection: { phase: 'ready' } } });
    const s = useRuntimeStore();
    expect(await s.read(() => 123)).toBe('passed');
    expect(localStorage.getItem('quelto.livenessHeartbeat')).toBe('123');
    fakeShell.answer = () => {
      throw new Error('后台未响应');
    };
    expect(await s.read()).toBe('failed');
    expect(s.error).toBe('无法读取运行状态：后台未响应');
    expect(s.snapshot?.appVersion).toBe('1');
    expect(s.connection).toBeNull();
  });
});

describe('runtime store overlap', () => {
  it('skips a read while the previous one still runs', async () => {
    let release!: (v: unknown) => void;
    fakeShell.answer = () => new Promise((r) => (release = r));
    const s = useRuntimeStore();
    const first = s.read();
    expect(await s.read()).toBe('skipped');
    release({ appVersion: '1', platform: { connection: null } });
    expect(await first).toBe('passed');
    expect(calls.filter((c) => c.command === 'get_runtime_snapshot')).toHaveLength(1);
  });
});
