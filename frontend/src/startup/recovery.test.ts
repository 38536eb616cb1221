import { beforeEach, describe, expect, it, vi } from 'vitest';
import {
  FALLBACK_LOG_FAILED,
  FALLBACK_TEXT,
  FALLBACK_TITLE,
  RECOVERY_KEY,
  RECOVERING_TEXT,
  classifyStartupError,
  refetchAssets,
  refetchCandidates,
  startMainWindow,
  type RefetchEnv,
} from './recovery';

function named(name: string, message: string): Error {
  const e = new Error(message);
  e.name = name;
  return e;
}

describe('classifyStartupError', () => {
  it.each([
    [new TypeError('Failed to fetch dynamically imported module: /assets/x.js'), 'asset_load', 'typeerror'],
    [new TypeError('Importing a module script failed.'), 'asset_load', 'typeerror'],
    [new Error('error loading dynamically imported module'), 'asset_load', 'error'],
    [new Error('Unable to preload CSS for /assets/a.css'), 'asset_load', 'error'],
    [new SyntaxError('Unexpected token'), 'initialization', 'syntaxerror'],
    [named('SecurityError', 'blocked'), 'initialization', 'securityerror'],
    [named('ChunkLoadError', 'boom'), 'initialization', 'unknown'],
    ['a thrown string', 'initialization', 'unknown'],
  ])('%s', (error, cls, kind) => {
    expect(classifyStartupError(error)).toEqual({ cls, kind });
  });
});

function env(html: string, resources: string[], fetchImpl: RefetchEnv['fetch']): RefetchEnv {
  // A parsed document never loads what it names.
  const doc = new DOMParser().parseFromString(`<html><head>${html}</head><body></body></html>`, 'text/html');
  return {
    document: doc,
    location: new URL('http://127.0.0.1:5000/index.html') as unknown as Location,
    sessionStorage,
    fetch: fetchImpl,
    resourceNames: () => resources,
  };
}

const ok = (..._args: Parameters<typeof fetch>) => Promise.resolve(new Response('x', { status: 200 }));

describe('asset refetch', () => {
  beforeEach(() => sessionStorage.clear());

  it('keeps only same-origin /assets/ scripts and styles without a query, once each', () => {
    const e = env(
      `<script type="module" src="/assets/index-AbCd1234.js"></script>
       <link rel="modulepreload" href="/assets/vendor-AbCd_-12.js">
       <link rel="stylesheet" href="/assets/index-AbCd1234.css">
       <link rel="stylesheet" href="/assets/theme.css?v=2">`,
      [
        'http://127.0.0.1:5000/assets/main-window-Zz9_Zz9-.js',
        'http://127.0.0.1:5000/assets/index-AbCd1234.js',
        'http://127.0.0.1:5000/favicon.svg',
        'http://127.0.0.1:5000/assets/sub/dir.js',
        'https://cdn.example.com/assets/x-12345678.js',
        'http://127.0.0.1:5000/ipc/events',
      ],
      ok,
    );
    expect(refetchCandidates(e)).toEqual([
      'http://127.0.0.1:5000/assets/index-AbCd1234.js',
      'http://127.0.0.1:5000/assets/vendor-AbCd_-12.js',
      'http://127.0.0.1:5000/assets/index-AbCd1234.css',
      'http://127.0.0.1:5000/assets/main-window-Zz9_Zz9-.js',
    ]);
  });

  it('refetches with a reload and succeeds only when every file came back', async () => {
    const fetchFn = vi.fn(ok);
    const e = env('<script type="module" src="/assets/index-AbCd1234.js"></script>', ['http://127.0.0.1:5000/assets/m-11111111.js'], fetchFn);
    expect(await refetchAssets(e)).toBe(true);
    expect(fetchFn).toHaveBeenCalledTimes(2);
    expect(fetchFn.mock.calls[0][1]).toMatchObject({ cache: 'reload', credentials: 'same-origin', redirect: 'error' });
    expect(sessionStorage.getItem(RECOVERY_KEY)).toBe('/assets/index-AbCd1234.js');
  });

  it('fails when one file is missing', async () => {
    const fetchFn = vi.fn((url: RequestInfo | URL) =>
      Promise.resolve(new Response('', { status: String(url).includes('m-') ? 404 : 200 })),
    ) as unknown as typeof fetch;
    const e = env('<script type="module" src="/assets/index-AbCd1234.js"></script>', ['http://127.0.0.1:5000/assets/m-11111111.js'], fetchFn);
    expect(await refetchAssets(e)).toBe(false);
  });

  it('runs at most once per entry script and session', async () => {
    const fetchFn = vi.fn(ok);
    const e = env('<script type="module" src="/assets/index-AbCd1234.js"></script>', [], fetchFn);
    expect(await refetchAssets(e)).toBe(true);
    expect(await refetchAssets(e)).toBe(false);
    expect(fetchFn).toHaveBeenCalledTimes(1);
  });

  it('gives up without storage', async () => {
    const e = env('<script type="module" src="/assets/index-AbCd1234.js"></script>', [], ok);
    const broken = { getItem: () => null, setItem: () => { throw new Error('quota'); } } as unknown as Storage;
    expect(await refetchAssets({ ...e, sessionStorage: broken })).toBe(false);
  });
});

describe('main-window start', () => {
  let root: HTMLElement;
  let reports: string[];
  beforeEach(() => {
    sessionStorage.clear();
    document.body.innerHTML = '<div id="app"></div>';
    root = document.getElementById('app')!;
    reports = [];
  });
  const report = (event: string, phase: string, result: string, reason: string) => void reports.push([event, phase, result, reason].join('/'));
  const missing = () => Promise.reject(new TypeError('Failed to fetch dynamically imported module: /assets/main-window-12345678.js'));

  it('mounts, clears the recovery marker and reports the mount', async () => {
    sessionStorage.setItem(RECOVERY_KEY, '/assets/index-1.js');
    const outcome = await startMainWindow({
      root,
      importApp: async () => ({ mountApp: () => ({ unmount() {} }) }),
      report,
      refetch: vi.fn(),
      reload: vi.fn(),
      openLogDirectory: vi.fn(),
    });
    expect(outcome).toBe('mounted');
    expect(sessionStorage.getItem(RECOVERY_KEY)).toBeNull();
    expect(reports).toEqual(['ui_mount/completed/passed/root_component_mounted']);
  });

  it('reloads once when a failed chunk could be fetched again', async () => {
    const reload = vi.fn();
    let textDuringRefetch = '';
    const outcome = await startMainWindow({
      root,
      importApp: missing,
      report,
      refetch: async () => {
        textDuringRefetch = root.textContent ?? '';
        return true;
      },
      reload,
      openLogDirectory: vi.fn(),
    });
    expect(outcome).toBe('reloading');
    expect(textDuringRefetch).toBe(RECOVERING_TEXT);
    expect(reload).toHaveBeenCalledTimes(1);
    expect(reports).toEqual([
      'ui_mount/completed/failed/app_import_asset_load_typeerror_failed',
      'startup_recovery/completed/passed/ui_assets_refreshed_reload_requested',
    ]);
  });

  it('shows the fallback panel at once when the chunk is really missing, and its buttons work', async () => {
    const reload = vi.fn();
    const openLogs = vi.fn(() => Promise.reject(new Error('no')));
    const outcome = await startMainWindow({ root, importApp: missing, report, refetch: async () => false, reload, openLogDirectory: openLogs });
    expect(outcome).toBe('fallback');
    expect(reload).not.toHaveBeenCalled();
    expect(root.querySelector('h1')!.textContent).toBe(FALLBACK_TITLE);
    expect(root.querySelector('p')!.textContent).toBe(FALLBACK_TEXT);
    expect(reports[1]).toBe('startup_recovery/completed/failed/app_import_asset_load_retry_required');
    const [reloadButton, logsButton] = [...root.querySelectorAll('button')];
    expect([reloadButton.textContent, logsButton.textContent]).toEqual(['重新加载界面', '打开日志目录']);
    logsButton.click();
    await Promise.resolve();
    await Promise.resolve();
    expect(root.querySelector('p')!.textContent).toBe(FALLBACK_LOG_FAILED);
    sessionStorage.setItem(RECOVERY_KEY, 'x');
    reloadButton.click();
    expect(sessionStorage.getItem(RECOVERY_KEY)).toBeNull();
    expect(reload).toHaveBeenCalledTimes(1);
  });

  it('does not refetch after an error of the page itself', async () => {
    const refetch = vi.fn();
    const unmount = vi.fn();
    const outcome = await startMainWindow({
      root,
      importApp: async () => ({
        mountApp: (_root: HTMLElement, onError: (e: unknown) => void) => {
          onError(new ReferenceError('x is not defined'));
          onError(new Error('second'));
          return { unmount };
        },
      }),
      report,
      refetch,
      reload: vi.fn(),
      openLogDirectory: vi.fn(),
    });
    expect(outcome).toBe('fallback');
    expect(refetch).not.toHaveBeenCalled();
    expect(unmount).toHaveBeenCalled();
    expect(reports).toEqual([
      'ui_runtime_error/completed/failed/component_render_or_lifecycle_failed',
      'ui_runtime_error/completed/failed/component_render_or_lifecycle_failed',
      'ui_mount/completed/failed/app_mount_initialization_referenceerror_failed',
      'startup_recovery/completed/failed/app_mount_initialization_retry_required',
    ]);
  });
});
