// Page-side helpers: subscriptions that end with the component, and request guards that drop
// replies arriving after the page changed its request or closed.

import { getCurrentInstance, onBeforeUnmount } from 'vue';
import { listen, type ShellEvent, type Unlisten } from './ipc';

// Subscribes for the lifetime of the calling component. A component unmounted before the
// subscription completed unsubscribes the moment it does.
export function useShellEvent<T = unknown>(event: string, callback: (payload: T, event: ShellEvent) => void): void {
  let unlisten: Unlisten | null = null;
  let gone = false;
  listen<T>(event, (payload, e) => {
    if (!gone) callback(payload, e);
  }).then(
    (u) => {
      if (gone) u();
      else unlisten = u;
    },
    () => undefined,
  );
  if (getCurrentInstance()) {
    onBeforeUnmount(() => {
      gone = true;
      unlisten?.();
      unlisten = null;
    });
  }
}

export interface RequestGuard {
  // Starts a request; the returned check is true while it is still the page's latest one.
  begin(): () => boolean;
  // Makes every running request stale (the page changed its input).
  invalidate(): void;
  // The page closed: nothing running may touch it any more.
  close(): void;
}

export function createRequestGuard(): RequestGuard {
  let generation = 0;
  let closed = false;
  return {
    begin() {
      const mine = ++generation;
      return () => !closed && mine === generation;
    },
    invalidate() {
      generation++;
    },
    close() {
      closed = true;
    },
  };
}

// A guard that closes with the calling component.
export function useRequestGuard(): RequestGuard {
  const guard = createRequestGuard();
  if (getCurrentInstance()) onBeforeUnmount(() => guard.close());
  return guard;
}
