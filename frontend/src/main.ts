// The index script: chooses the view, and for the main window installs diagnostics, starts
// the theme controller and loads the main-window chunk with start-up recovery.

import './styles/base.css';
import { createApp } from 'vue';
import CapturePage from './views/CapturePage.vue';
import { reportFrontendEvent } from './bridge/diagnostics';
import { commands } from './bridge/commands';
import { onWindowRefused } from './bridge/ipc';
import { inShell, windowToken } from './bridge/shell';
import { refetchAssets, startMainWindow } from './startup/recovery';
import { startWithWindowToken } from './startup/window_access';
import { themeController } from './startup/theme';

function viewOf(): 'capsule' | 'capture' | 'main' {
  if (new URLSearchParams(location.search).get('view') === 'ai-capsule') return 'capsule';
  if (location.hash.replace(/^#\/?/, '') === 'capture') return 'capture';
  return 'main';
}

function installDiagnostics(): void {
  void reportFrontendEvent('script_evaluation', 'started', 'passed', 'entry_module_loaded');
  window.addEventListener(
    'error',
    () => void reportFrontendEvent('window_error', 'completed', 'failed', 'uncaught_javascript_error'),
    true,
  );
  window.addEventListener(
    'unhandledrejection',
    () => void reportFrontendEvent('unhandled_rejection', 'completed', 'failed', 'uncaught_async_error'),
  );
}

function afterMount(): void {
  if (inShell()) document.addEventListener('contextmenu', (e) => e.preventDefault(), true);
  document.addEventListener('mousedown', () => document.body.classList.add('pointer-nav'), true);
  document.addEventListener(
    'keydown',
    (e) => {
      if (e.key === 'Tab') document.body.classList.remove('pointer-nav');
    },
    true,
  );
}

async function startMain(root: HTMLElement): Promise<void> {
  const outcome = await startWithWindowToken({
    root,
    // The browser preview has no shell and needs no token.
    hasToken: !inShell() || windowToken() !== '',
    openUsed: new URLSearchParams(location.search).get('open') === 'used',
    onRefused: onWindowRefused,
    start: (track) => {
      installDiagnostics();
      void themeController.initialize();
      return startMainWindow({
        root,
        importApp: async () => {
          const chunk = await import('./app/main-window');
          const mountApp = (at: HTMLElement, onError: (error: unknown) => void) => {
            const app = chunk.mountApp(at, onError);
            track(app);
            return app;
          };
          return { mountApp };
        },
        report: (event, phase, result, reason) => void reportFrontendEvent(event, phase, result, reason),
        refetch: () => refetchAssets(),
        reload: () => location.reload(),
        openLogDirectory: () => commands.openLogDirectory(),
      });
    },
  });
  if (outcome === 'mounted') afterMount();
}

const root = document.getElementById('app')!;
switch (viewOf()) {
  case 'capsule':
    document.documentElement.classList.add('ai-capsule-window');
    void import('./capsule/capsule').then((m) => m.mountCapsule(root));
    break;
  case 'capture':
    createApp(CapturePage).mount(root);
    break;
  default:
    void startMain(root);
}

// The label tables belong to the index script: every view words states with them.
export * from './labels/tables';
export * from './labels/action_label';
