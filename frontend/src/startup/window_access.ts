// The main window's page works only with the token the shell gave its window. A page opened
// by its address instead (not through the shell), or holding the token of an earlier run, can
// read nothing: it shows one notice that says how to open the window, renders none of its
// pages and asks the back end nothing more.

import { showPanel, type MainStartOutcome, type MountedApp } from './recovery';

export const NO_WINDOW_TITLE = '请从岚咏打开主界面';
export const NO_WINDOW_TEXT =
  '此页面不是由岚咏打开的，无法读取运行状态。请在系统托盘岚咏图标的菜单中选择“显示主界面”；' +
  '没有显示器时，岚咏会在启动它的终端里打印主界面的一次性地址。';
// The shell sends a second opening of a one-time address here (?open=used).
export const OPEN_USED_TEXT =
  '这个一次性地址已经用过，每个地址只能打开一次主界面。请在系统托盘岚咏图标的菜单中选择“显示主界面”取得新的地址；' +
  '没有显示器时，岚咏会把新的一次性地址打印在启动它的终端里。';

export function showNoWindowNotice(root: HTMLElement, openUsed = false): void {
  showPanel(root, 'no-window-notice', NO_WINDOW_TITLE, openUsed ? OPEN_USED_TEXT : NO_WINDOW_TEXT);
}

export interface WindowAccessDeps {
  root: HTMLElement;
  hasToken: boolean;
  // The page came from a one-time address opened a second time.
  openUsed?: boolean;
  // Registers the callback the transport runs at its first 401.
  onRefused: (callback: () => void) => void;
  // Starts the main window; `track` receives the mounted root view.
  start: (track: (app: MountedApp) => void) => Promise<MainStartOutcome>;
}

export async function startWithWindowToken(deps: WindowAccessDeps): Promise<MainStartOutcome | 'refused'> {
  if (!deps.hasToken) {
    showNoWindowNotice(deps.root, deps.openUsed);
    return 'refused';
  }
  let app: MountedApp | null = null;
  let refused = false;
  const refuse = () => {
    refused = true;
    app?.unmount();
    app = null;
    showNoWindowNotice(deps.root);
  };
  deps.onRefused(refuse);
  const outcome = await deps.start((mounted) => (app = mounted));
  // Refused while the view was still loading: it goes as soon as it is there.
  if (refused) {
    refuse();
    return 'refused';
  }
  return outcome;
}
