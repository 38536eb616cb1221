import { describe, expect, it, vi } from 'vitest';
import type { MountedApp } from './recovery';
import { NO_WINDOW_TEXT, NO_WINDOW_TITLE, OPEN_USED_TEXT, startWithWindowToken } from './window_access';

// A start whose view mounts (two page cards) once `load()` is called.
function setup(hasToken: boolean, openUsed = false) {
  const root = document.createElement('div');
  let refuse: () => void = () => {};
  const app = { unmount: vi.fn(() => root.replaceChildren()) };
  let load!: () => void;
  const loaded = new Promise<void>((resolve) => (load = resolve));
  const start = vi.fn(async (track: (a: MountedApp) => void) => {
    await loaded;
    root.innerHTML = '<section class="card">page</section><section class="card">page</section>';
    track(app);
    return 'mounted' as const;
  });
  const run = startWithWindowToken({ root, hasToken, openUsed, onRefused: (cb) => (refuse = cb), start });
  const notices = () => [...root.querySelectorAll('[role="alert"]')].map((n) => n.textContent);
  const cards = () => root.querySelectorAll('.card').length;
  return { app, start, run, notices, cards, load: () => load(), refuse: () => refuse() };
}

const NOTICE = NO_WINDOW_TITLE + NO_WINDOW_TEXT;

describe('the main window without a valid window token', () => {
  it('shows the notice and starts nothing when the page has no token', async () => {
    const s = setup(false);
    await expect(s.run).resolves.toBe('refused');
    expect(s.start).not.toHaveBeenCalled();
    expect(s.notices()).toEqual([NOTICE]);
  });

  it('says a one-time address was used already, and how to get a fresh one', async () => {
    const s = setup(false, true);
    await expect(s.run).resolves.toBe('refused');
    expect(s.start).not.toHaveBeenCalled();
    expect(s.notices()).toEqual([NO_WINDOW_TITLE + OPEN_USED_TEXT]);
  });

  it('a tab that holds its token opens the window from a used address too', async () => {
    const s = setup(true, true);
    s.load();
    await expect(s.run).resolves.toBe('mounted');
    expect(s.notices()).toEqual([]);
  });

  it('replaces the pages with one notice at the first refusal', async () => {
    const s = setup(true);
    s.load();
    await expect(s.run).resolves.toBe('mounted');
    expect(s.cards()).toBe(2);
    s.refuse();
    expect(s.app.unmount).toHaveBeenCalledTimes(1);
    expect(s.cards()).toBe(0);
    expect(s.notices()).toEqual([NOTICE]);
  });

  it('takes down a view that finishes loading after the refusal', async () => {
    const s = setup(true);
    s.refuse();
    s.load();
    await expect(s.run).resolves.toBe('refused');
    expect(s.app.unmount).toHaveBeenCalledTimes(1);
    expect(s.cards()).toBe(0);
    expect(s.notices()).toEqual([NOTICE]);
  });
});
