// The main window's theme controller: the preference (system, light, dark), the theme in
// effect, the shell's application theme, and a result report after initialise and after each
// change. A failed change is rolled back everywhere it had reached.

import { reactive, readonly } from 'vue';
import { readLocal, writeLocal } from './storage';

export type ThemePreference = 'system' | 'light' | 'dark';
export type Theme = 'light' | 'dark';

export const THEME_KEY = 'quelto-theme-preference';
export const THEME_LOAD_FAILED = '无法读取外观设置，已暂时使用上次的选择。';
export const THEME_SAVE_FAILED = '外观设置保存失败，请稍后重试。';

export function isPreference(value: unknown): value is ThemePreference {
  return value === 'system' || value === 'light' || value === 'dark';
}

export interface ThemeReport {
  operationId: string;
  action: 'initialize' | 'change';
  preference: ThemePreference;
  resolvedTheme: Theme;
  terminalResult: 'passed' | 'failed';
  reason: string;
  elapsedMs: number;
}

// What the controller needs from the outside; the index script wires the real ones.
export interface ThemeDeps {
  inShell: boolean;
  getPreference(operationId: string): Promise<unknown>;
  savePreference(preference: ThemePreference, operationId: string): Promise<unknown>;
  report(report: ThemeReport): Promise<unknown>;
  // The shell's application theme; null lets the window follow the system.
  setAppTheme(theme: Theme | null): Promise<unknown>;
  // The window's current theme, or null when it reports none.
  windowTheme(): Theme | null;
  listen(event: string, callback: (payload: unknown) => void): Promise<unknown>;
  systemPrefersDark(): boolean;
  onSystemSchemeChange(callback: () => void): void;
  now(): number;
  log(line: string): void;
  root?: HTMLElement;
}

export class ThemeController {
  private readonly deps: ThemeDeps;
  private readonly s = reactive({
    preference: 'system' as ThemePreference,
    effective: 'light' as Theme,
    busy: false,
    error: '',
  });
  private systemTheme: Theme = 'light';
  private initialised = false;
  private counter = 0;

  readonly state = readonly(this.s);

  constructor(deps: ThemeDeps) {
    this.deps = deps;
  }

  get preference(): ThemePreference {
    return this.s.preference;
  }
  get effective(): Theme {
    return this.s.effective;
  }
  get busy(): boolean {
    return this.s.busy;
  }
  get error(): string {
    return this.s.error;
  }

  private nextOperationId(): string {
    this.counter += 1;
    return `theme-${this.deps.now()}-${this.counter}`;
  }

  private readCache(): ThemePreference | null {
    const value = readLocal(THEME_KEY);
    return isPreference(value) ? value : null;
  }

  private writeCache(preference: ThemePreference): void {
    if (!writeLocal(THEME_KEY, preference)) {
      this.deps.log('feature=theme event=cache result=error reason=storage_unavailable');
    }
  }

  private apply(theme: Theme): void {
    const previous = this.s.effective;
    this.s.effective = theme;
    const root = this.deps.root ?? (typeof document !== 'undefined' ? document.documentElement : undefined);
    root?.setAttribute('data-theme', theme);
    if (previous !== theme) {
      this.deps.log(`feature=theme event=changed previous=${previous} resolved=${theme} preference=${this.s.preference}`);
    }
  }

  private resolve(preference: ThemePreference): Theme {
    if (preference !== 'system') return preference;
    return this.deps.windowTheme() ?? this.systemTheme;
  }

  private async nativeApply(preference: ThemePreference): Promise<Theme> {
    if (!this.deps.inShell) return preference === 'system' ? this.systemTheme : preference;
    await this.deps.setAppTheme(preference === 'system' ? null : preference);
    return this.resolve(preference);
  }

  private async report(action: ThemeReport['action'], operationId: string, started: number, passed: boolean, reason: string) {
    const report: ThemeReport = {
      operationId,
      action,
      preference: this.s.preference,
      resolvedTheme: this.s.effective,
      terminalResult: passed ? 'passed' : 'failed',
      reason,
      elapsedMs: Math.max(0, Math.round(this.deps.now() - started)),
    };
    try {
      await this.deps.report(report);
    } catch {
      this.deps.log('feature=theme event=diagnostic_report result=error reason=ipc_failed');
    }
  }

  private installListeners(): void {
    try {
      this.deps.onSystemSchemeChange(() => {
        this.systemTheme = this.deps.systemPrefersDark() ? 'dark' : 'light';
        if (this.s.preference === 'system') this.apply(this.resolve('system'));
      });
      if (!this.deps.inShell) return;
      const fail = () => this.deps.log('feature=theme event=fallback reason=listener_failed');
      this.deps
        .listen('mivora-display-changed', (payload) => {
          if (!isPreference(payload)) return;
          this.s.preference = payload;
          this.writeCache(payload);
          if (payload === 'system') this.systemTheme = this.deps.systemPrefersDark() ? 'dark' : 'light';
          this.apply(this.resolve(payload));
        })
        .catch(fail);
      this.deps
        .listen('theme-changed', () => {
          if (this.s.preference === 'system') this.apply(this.resolve('system'));
        })
        .catch(fail);
    } catch {
      this.deps.log('feature=theme event=fallback reason=listener_failed');
    }
  }

  async initialize(): Promise<void> {
    if (this.initialised) return;
    this.initialised = true;
    const started = this.deps.now();
    const operationId = this.nextOperationId();
    this.s.busy = true;
    this.systemTheme = this.deps.systemPrefersDark() ? 'dark' : 'light';
    this.s.preference = this.readCache() ?? 'system';
    this.apply(this.resolve(this.s.preference));
    this.installListeners();

    let loadFailed = false;
    try {
      const loaded = await this.deps.getPreference(operationId);
      if (!isPreference(loaded)) throw new Error('unknown preference');
      this.s.preference = loaded;
      this.writeCache(loaded);
    } catch {
      loadFailed = true;
      this.s.error = THEME_LOAD_FAILED;
      this.deps.log('feature=theme event=fallback reason=preference_load_failed');
    }
    let nativeFailed = false;
    let theme: Theme;
    try {
      theme = await this.nativeApply(this.s.preference);
    } catch {
      nativeFailed = true;
      theme = this.s.preference === 'system' ? this.systemTheme : this.s.preference;
      this.deps.log('feature=theme event=fallback reason=native_apply_failed');
    }
    this.apply(theme);
    this.deps.log(`feature=theme event=initialized preference=${this.s.preference} resolved=${this.s.effective}`);
    const reason = loadFailed ? 'preference_load_failed' : nativeFailed ? 'native_apply_failed' : 'applied';
    await this.report('initialize', operationId, started, !loadFailed && !nativeFailed, reason);
    this.s.busy = false;
  }

  async setPreference(next: ThemePreference): Promise<void> {
    if (this.s.busy || next === this.s.preference) return;
    const started = this.deps.now();
    const operationId = this.nextOperationId();
    const previous = this.s.preference;
    const previousTheme = this.s.effective;
    this.s.busy = true;
    this.s.error = '';
    let saved = false;
    try {
      await this.deps.savePreference(next, operationId);
      saved = true;
      const theme = await this.nativeApply(next);
      this.s.preference = next;
      this.writeCache(next);
      this.apply(theme);
      this.deps.log(`feature=theme event=preference_changed preference=${next} result=ok`);
      await this.report('change', operationId, started, true, 'applied');
    } catch {
      if (saved) {
        try {
          await this.deps.savePreference(previous, operationId);
        } catch {
          this.deps.log('feature=theme event=rollback result=error reason=settings_save_failed');
        }
      }
      try {
        await this.nativeApply(previous);
      } catch {
        this.deps.log('feature=theme event=native_rollback result=error reason=native_apply_failed');
      }
      this.s.preference = previous;
      this.writeCache(previous);
      this.apply(previousTheme);
      this.s.error = THEME_SAVE_FAILED;
      this.deps.log(`feature=theme event=preference_changed preference=${next} result=error reason=apply_or_save_failed`);
      await this.report('change', operationId, started, false, 'apply_or_save_failed');
    } finally {
      this.s.busy = false;
    }
  }
}
