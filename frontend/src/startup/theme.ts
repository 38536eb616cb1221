// The main window's one theme controller, wired to the shell (or the preview).

import { commands } from '../bridge/commands';
import { invoke, listen } from '../bridge/ipc';
import { inShell, shellConfig, type ThemeName } from '../bridge/shell';
import { ThemeController, type Theme } from './theme_controller';

// The application theme this page set last; before that, the one the shell reported at load.
// None means the window follows the system, i.e. the browser's colour scheme here.
let appTheme: ThemeName | null | undefined;

function darkQuery(): MediaQueryList | null {
  try {
    return window.matchMedia('(prefers-color-scheme: dark)');
  } catch {
    return null;
  }
}

export const themeController = new ThemeController({
  inShell: inShell(),
  getPreference: (operationId) => commands.getThemePreference(operationId),
  savePreference: (preference, operationId) => commands.setThemePreference(preference, operationId),
  report: (report) => (inShell() ? commands.reportThemeResult(report as unknown as Record<string, unknown>) : Promise.resolve()),
  setAppTheme: async (theme: Theme | null) => {
    await invoke('plugin:app|set_app_theme', { theme });
    appTheme = theme;
  },
  windowTheme: () => (appTheme === undefined ? (shellConfig()?.windowTheme ?? null) : appTheme),
  listen: (event, callback) => listen(event, callback),
  systemPrefersDark: () => darkQuery()?.matches === true,
  onSystemSchemeChange: (callback) => darkQuery()?.addEventListener('change', callback),
  now: () => Date.now(),
  log: (line) => console.info(line),
});
