// Start-up recovery of the main window: when its script files fail to load, refetch the
// page's assets once per browser session and reload; otherwise (or the second time) show a
// fallback panel instead of a blank window or a reload loop.

export const RECOVERY_KEY = 'mivora.ui-startup-recovery.v1';
export const RECOVERING_TEXT = '正在恢复岚咏界面…';
export const FALLBACK_TITLE = '岚咏界面暂时未能加载';
export const FALLBACK_TEXT = '账号、按键预设和组件均已保留。请重新加载界面；若仍无法打开，可发送诊断日志给技术支持。';
export const FALLBACK_LOG_FAILED = '暂时无法打开日志目录，请联系技术支持协助。原配置未更改。';
export const RELOAD_LABEL = '重新加载界面';
export const OPEN_LOGS_LABEL = '打开日志目录';

const ASSET_LOAD_MESSAGES = [
  'failed to fetch dynamically imported module',
  'importing a module script failed',
  'error loading dynamically imported module',
  'unable to preload css',
];
const KNOWN_KINDS = ['TypeError', 'SyntaxError', 'ReferenceError', 'SecurityError', 'Error'];
const ASSET_PATH = /^\/assets\/[\w.-]+\.(js|css)$/;
const REFETCH_TIMEOUT_MS = 6000;

export type StartupClass = 'asset_load' | 'initialization';

export function classifyStartupError(error: unknown): { cls: StartupClass; kind: string } {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : '';
  const lower = message.toLowerCase();
  const cls: StartupClass = ASSET_LOAD_MESSAGES.some((m) => lower.includes(m)) ? 'asset_load' : 'initialization';
  const name = error instanceof Error ? error.name : '';
  const kind = KNOWN_KINDS.includes(name) ? name.toLowerCase() : 'unknown';
  return { cls, kind };
}

export interface RefetchEnv {
  document: Document;
  location: Location;
  sessionStorage: Storage;
  fetch: typeof fetch;
  resourceNames: () => string[];
}

function browserEnv(): RefetchEnv {
  return {
    document,
    location,
    sessionStorage,
    fetch: (...args) => fetch(...args),
    resourceNames: () => {
      try {
        return performance.getEntriesByType('resource').map((e) => e.name);
      } catch {
        return [];
      }
    },
  };
}

export function refetchCandidates(env: RefetchEnv): string[] {
  const doc = env.document;
  const raw: string[] = [];
  doc.querySelectorAll<HTMLScriptElement>('script[type="module"][src]').forEach((s) => raw.push(s.getAttribute('src') ?? ''));
  doc.querySelectorAll<HTMLLinkElement>('link[rel~="modulepreload"][href], link[rel~="stylesheet"][href]').forEach((l) =>
    raw.push(l.getAttribute('href') ?? ''),
  );
  raw.push(...env.resourceNames());
  const seen = new Set<string>();
  const out: string[] = [];
  for (const text of raw) {
    let url: URL;
    try {
      url = new URL(text, env.location.href);
    } catch {
      continue;
    }
    if (url.origin !== env.location.origin || url.search !== '' || text.includes('?')) continue;
    if (!ASSET_PATH.test(url.pathname)) continue;
    if (seen.has(url.href)) continue;
    seen.add(url.href);
    out.push(url.href);
  }
  return out;
}

async function fetchOne(env: RefetchEnv, url: string): Promise<void> {
  const controller = new AbortController();
  const timer = setTimeout(() => controller.abort(), REFETCH_TIMEOUT_MS);
  try {
    const res = await env.fetch(url, { cache: 'reload', credentials: 'same-origin', redirect: 'error', signal: controller.signal });
    if (!res.ok) throw new Error('ui_asset_unavailable');
    await res.arrayBuffer();
  } finally {
    clearTimeout(timer);
  }
}

// True only when every asset of the page could be fetched again; at most once per entry
// script per session, so a page whose assets stay broken ends at the fallback panel.
export async function refetchAssets(env: RefetchEnv = browserEnv()): Promise<boolean> {
  const entry = env.document.querySelector<HTMLScriptElement>('script[type="module"][src]');
  let marker: string;
  try {
    marker = entry ? new URL(entry.getAttribute('src') ?? '', env.location.href).pathname : env.location.pathname;
  } catch {
    marker = env.location.pathname;
  }
  try {
    if (env.sessionStorage.getItem(RECOVERY_KEY) === marker) return false;
    env.sessionStorage.setItem(RECOVERY_KEY, marker);
  } catch {
    return false;
  }
  const candidates = refetchCandidates(env);
  if (candidates.length === 0) return false;
  const results = await Promise.allSettled(candidates.map((url) => fetchOne(env, url)));
  return results.every((r) => r.status === 'fulfilled');
}

export function clearRecoveryMarker(storage: Storage | null = safeSession()): void {
  try {
    storage?.removeItem(RECOVERY_KEY);
  } catch {
    // nothing to clear without storage
  }
}

function safeSession(): Storage | null {
  try {
    return sessionStorage;
  } catch {
    return null;
  }
}

// A panel of the index script (no view of the main chunk), in place of what the root held.
export function showPanel(root: HTMLElement, className: string, title: string, body: string): { section: HTMLElement; text: HTMLElement } {
  const doc = root.ownerDocument;
  const section = doc.createElement('section');
  section.className = className;
  section.setAttribute('role', 'alert');
  Object.assign(section.style, { maxWidth: '520px', margin: '12vh auto', padding: '28px', lineHeight: '1.7' });
  const heading = doc.createElement('h1');
  heading.textContent = title;
  const text = doc.createElement('p');
  text.textContent = body;
  section.append(heading, text);
  root.replaceChildren(section);
  return { section, text };
}

export function showFallbackPanel(
  root: HTMLElement,
  actions: { reload: () => void; openLogDirectory: () => Promise<unknown> },
): void {
  const doc = root.ownerDocument;
  const { section, text } = showPanel(root, 'startup-fallback', FALLBACK_TITLE, FALLBACK_TEXT);
  const reload = doc.createElement('button');
  reload.type = 'button';
  reload.textContent = RELOAD_LABEL;
  reload.style.marginRight = '12px';
  reload.addEventListener('click', () => {
    clearRecoveryMarker();
    actions.reload();
  });
  const logs = doc.createElement('button');
  logs.type = 'button';
  logs.textContent = OPEN_LOGS_LABEL;
  logs.addEventListener('click', () => {
    actions.openLogDirectory().catch(() => {
      text.textContent = FALLBACK_LOG_FAILED;
    });
  });
  section.append(reload, logs);
}

export interface MountedApp {
  unmount(): void;
}

export interface MainStartDeps {
  root: HTMLElement;
  // Stage "app_import": loads the main-window chunk.
  importApp: () => Promise<{ mountApp: (root: HTMLElement, onError: (error: unknown) => void) => MountedApp }>;
  report: (event: string, phase: string, result: string, reason: string) => void;
  refetch: () => Promise<boolean>;
  reload: () => void;
  openLogDirectory: () => Promise<unknown>;
}

export type MainStartOutcome = 'mounted' | 'reloading' | 'fallback';

export async function startMainWindow(deps: MainStartDeps): Promise<MainStartOutcome> {
  let stage = 'app_import';
  try {
    const chunk = await deps.importApp();
    stage = 'app_mount';
    let mounted = false;
    let firstError: unknown = null;
    let failed = false;
    const onError = (error: unknown) => {
      if (!mounted && !failed) {
        failed = true;
        firstError = error;
      }
      deps.report('ui_runtime_error', 'completed', 'failed', 'component_render_or_lifecycle_failed');
    };
    const app = chunk.mountApp(deps.root, onError);
    if (failed) {
      app.unmount();
      throw firstError;
    }
    mounted = true;
    // A mark for the start-up timing figures; harmless where marks are not supported.
    globalThis.performance?.mark?.('quelto:ui_mount');
    clearRecoveryMarker();
    deps.report('ui_mount', 'completed', 'passed', 'root_component_mounted');
    return 'mounted';
  } catch (error) {
    const { cls, kind } = classifyStartupError(error);
    deps.report('ui_mount', 'completed', 'failed', `${stage}_${cls}_${kind}_failed`);
    if (cls === 'asset_load') {
      deps.root.textContent = RECOVERING_TEXT;
      if (await deps.refetch()) {
        deps.report('startup_recovery', 'completed', 'passed', 'ui_assets_refreshed_reload_requested');
        deps.reload();
        return 'reloading';
      }
    }
    deps.report('startup_recovery', 'completed', 'failed', `${stage}_${cls}_retry_required`);
    showFallbackPanel(deps.root, { reload: deps.reload, openLogDirectory: deps.openLogDirectory });
    return 'fallback';
  }
}
