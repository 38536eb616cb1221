// Front-end diagnostics: reports to the back end's log through `report_frontend_event`.
// Only inside the shell; a report that cannot be delivered leaves one console line.

import { inShell } from './shell';
import { commands } from './commands';
import type { FrontendDiagnosticEvent } from './types';

const scriptStart = typeof performance !== 'undefined' ? performance.now() : Date.now();

export function elapsedSinceStart(): number {
  const now = typeof performance !== 'undefined' ? performance.now() : Date.now();
  return Math.max(0, Math.round(now - scriptStart));
}

export function reportFrontendEvent(
  event: string,
  phase: string,
  result: string,
  reason: string,
  elapsedMs?: number,
): Promise<void> {
  if (!inShell()) return Promise.resolve();
  const report: FrontendDiagnosticEvent = {
    event,
    phase,
    result,
    reason,
    elapsedMs: Math.max(0, Math.round(elapsedMs ?? elapsedSinceStart())),
  };
  return commands.reportFrontendEvent(report).then(
    () => undefined,
    () => {
      console.warn('feature=frontend_diagnostics result=failed reason=ipc_unavailable');
    },
  );
}
