import { beforeEach, describe, expect, it, vi } from 'vitest';
import { THEME_KEY, THEME_LOAD_FAILED, THEME_SAVE_FAILED, ThemeController, type ThemeDeps, type ThemeReport } from './theme_controller';

interface Fake extends ThemeDeps {
  reports: ThemeReport[];
  logs: string[];
  saved: string[];
  appThemes: (string | null)[];
  handlers: Map<string, (payload: unknown) => void>;
  schemeListener: (() => void) | null;
  dark: boolean;
  window: 'light' | 'dark' | null;
}

function fake(overrides: Partial<ThemeDeps> = {}): Fake {
  const f: Fake = {
    inShell: true,
    reports: [],
    logs: [],
    saved: [],
    appThemes: [],
    handlers: new Map(),
    schemeListener: null,
    dark: false,
    window: null,
    getPreference: async () => 'system',
    savePreference: async (p) => void f.saved.push(p),
    report: async (r) => void f.reports.push(r),
    setAppTheme: async (t) => {
      f.appThemes.push(t);
      f.window = t;
    },
    windowTheme: () => f.window,
    listen: async (event, cb) => void f.handlers.set(event, cb),
    systemPrefersDark: () => f.dark,
    onSystemSchemeChange: (cb) => void (f.schemeListener = cb),
    now: () => 1700000000000,
    log: (line) => void f.logs.push(line),
    root: document.createElement('html'),
    ...overrides,
  };
  return f;
}

describe('theme controller', () => {
  beforeEach(() => localStorage.clear());

  it('initialises from the back end, writes the cache and reports', async () => {
    const f = fake({ getPreference: async () => 'dark' });
    const c = new ThemeController(f);
    await c.initialize();
    expect(c.preference).toBe('dark');
    expect(c.effective).toBe('dark');
    expect(f.root!.getAttribute('data-theme')).toBe('dark');
    expect(localStorage.getItem(THEME_KEY)).toBe('dark');
    expect(f.appThemes).toEqual(['dark']);
    expect(f.reports).toEqual([
      {
        operationId: 'theme-1700000000000-1',
        action: 'initialize',
        preference: 'dark',
        resolvedTheme: 'dark',
        terminalResult: 'passed',
        reason: 'applied',
        elapsedMs: 0,
      },
    ]);
    expect(f.logs).toContain('feature=theme event=initialized preference=dark resolved=dark');
    expect(c.busy).toBe(false);
  });

  it('"system" follows the browser scheme when the window reports no theme', async () => {
    const f = fake();
    f.dark = true;
    const c = new ThemeController(f);
    await c.initialize();
    expect(f.appThemes).toEqual([null]);
    expect(c.effective).toBe('dark');
    f.dark = false;
    f.schemeListener!();
    expect(c.effective).toBe('light');
  });

  it('keeps the cached choice when the preference cannot be read', async () => {
    localStorage.setItem(THEME_KEY, 'dark');
    const f = fake({ getPreference: () => Promise.reject(new Error('Command get_theme_preference not found')) });
    const c = new ThemeController(f);
    await c.initialize();
    expect(c.preference).toBe('dark');
    expect(c.error).toBe(THEME_LOAD_FAILED);
    expect(f.reports[0]).toMatchObject({ terminalResult: 'failed', reason: 'preference_load_failed' });
    expect(f.logs).toContain('feature=theme event=fallback reason=preference_load_failed');
  });

  it('reports a failed native apply after a good read', async () => {
    const f = fake({ setAppTheme: () => Promise.reject(new Error('x')) });
    const c = new ThemeController(f);
    await c.initialize();
    expect(f.reports[0]).toMatchObject({ terminalResult: 'failed', reason: 'native_apply_failed' });
  });

  it('changes the preference and reports the change; the same preference does nothing', async () => {
    const f = fake();
    const c = new ThemeController(f);
    await c.initialize();
    await c.setPreference('dark');
    expect(f.saved).toEqual(['dark']);
    expect(c.effective).toBe('dark');
    expect(localStorage.getItem(THEME_KEY)).toBe('dark');
    expect(f.reports[1]).toMatchObject({ operationId: 'theme-1700000000000-2', action: 'change', terminalResult: 'passed', reason: 'applied' });
    await c.setPreference('dark');
    expect(f.saved).toEqual(['dark']);
    expect(f.reports).toHaveLength(2);
  });

  it('rolls a failed change back everywhere it had reached', async () => {
    const f = fake();
    const c = new ThemeController(f);
    await c.initialize();
    f.setAppTheme = vi.fn(async (t) => {
      if (t === 'dark') throw new Error('shell refused');
      f.window = t;
    });
    await c.setPreference('dark');
    expect(f.saved).toEqual(['dark', 'system']);
    expect(f.setAppTheme).toHaveBeenLastCalledWith(null);
    expect(c.preference).toBe('system');
    expect(c.effective).toBe('light');
    expect(localStorage.getItem(THEME_KEY)).toBe('system');
    expect(c.error).toBe(THEME_SAVE_FAILED);
    expect(f.reports[1]).toMatchObject({ action: 'change', terminalResult: 'failed', reason: 'apply_or_save_failed', preference: 'system' });
    expect(f.logs).toContain('feature=theme event=preference_changed preference=dark result=error reason=apply_or_save_failed');
  });

  it('does not save the previous preference back when the save itself failed', async () => {
    const f = fake();
    const c = new ThemeController(f);
    await c.initialize();
    f.savePreference = vi.fn(() => Promise.reject(new Error('disk full')));
    await c.setPreference('light');
    expect(f.savePreference).toHaveBeenCalledTimes(1);
    expect(c.preference).toBe('system');
  });

  it('ignores a change while busy', async () => {
    let release!: () => void;
    const f = fake();
    const c = new ThemeController(f);
    await c.initialize();
    f.savePreference = vi.fn(() => new Promise<void>((r) => (release = r)));
    const first = c.setPreference('dark');
    await c.setPreference('light');
    release();
    await first;
    expect(f.savePreference).toHaveBeenCalledTimes(1);
    expect(c.preference).toBe('dark');
  });

  it('takes mivora-display-changed with one of the three names and ignores anything else', async () => {
    const f = fake();
    const c = new ThemeController(f);
    await c.initialize();
    const handler = f.handlers.get('mivora-display-changed')!;
    handler('dark');
    expect(c.preference).toBe('dark');
    expect(c.effective).toBe('dark');
    expect(localStorage.getItem(THEME_KEY)).toBe('dark');
    handler('purple');
    handler({ theme: 'light' });
    expect(c.preference).toBe('dark');
    expect(f.reports).toHaveLength(1);
  });

  it('outside the shell applies without the shell and installs no shell listeners', async () => {
    const f = fake({ inShell: false, getPreference: async () => 'light' });
    const c = new ThemeController(f);
    await c.initialize();
    expect(f.appThemes).toEqual([]);
    expect(f.handlers.size).toBe(0);
    expect(c.effective).toBe('light');
  });

  it('a report that cannot be delivered only logs', async () => {
    const f = fake({ report: () => Promise.reject(new Error('ipc')) });
    const c = new ThemeController(f);
    await c.initialize();
    expect(f.logs).toContain('feature=theme event=diagnostic_report result=error reason=ipc_failed');
  });
});
