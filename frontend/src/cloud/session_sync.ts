// Tells the assistant bridge which cloud account is signed in: the account token for desktop
// voice, the session token for cloud automation, and the account for the attendance service.
// Best-effort: a failed post waits for the next pass.

import { accountSession, accountToken, sessionToken, ATTENDANCE_SESSION_CHANGED, CLOUD_SESSION_CHANGED } from './account';
import { bindingContext, currentAccountKey, type BindingContext } from './binding_context';
import { postToBridge, type BridgePost } from './bridge_link';

export const SYNC_PERIOD_MS = 15000;
export const SYNC_TIMEOUT_MS = 5000;

export interface SessionSyncDeps {
  post: BridgePost;
  binding: Pick<BindingContext, 'update'>;
  accountKey(): string | null;
  // The account token when its issuer is the configured base (else null), the raw stored
  // account token and the session token.
  accountTokenForBase(): string | null;
  accountToken(): string | null;
  sessionToken(): string | null;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
  events?: EventTarget;
}

export function defaultSessionSyncDeps(): SessionSyncDeps {
  return {
    post: postToBridge,
    binding: bindingContext,
    accountKey: () => currentAccountKey(),
    accountTokenForBase: () => accountSession()?.token ?? null,
    accountToken,
    sessionToken,
    setInterval: (fn, ms) => setInterval(fn, ms),
    clearInterval: (h) => clearInterval(h as ReturnType<typeof setInterval>),
    events: typeof window !== 'undefined' ? window : undefined,
  };
}

export const SYNC_EVENTS = [CLOUD_SESSION_CHANGED, 'storage', ATTENDANCE_SESSION_CHANGED];

// Starts the sync; returns its stop operation (which runs one last pass with empty tokens).
export function startSessionSync(deps: SessionSyncDeps = defaultSessionSyncDeps()): () => Promise<void> {
  let queue: Promise<void> = Promise.resolve();
  const pass = (stopping: boolean): Promise<void> => {
    void deps.binding.update(stopping ? null : deps.accountKey()).catch(() => null);
    const body = async () => {
      const quietly = (path: string, payload: unknown) => deps.post(path, payload, SYNC_TIMEOUT_MS).catch(() => null);
      await quietly('/desktop-voice-session', { token: stopping ? '' : (deps.accountTokenForBase() ?? '') });
      await quietly('/cloud-session', { token: stopping ? '' : (deps.sessionToken() ?? '') });
      if (!stopping) await quietly('/attendance-account', { action: 'cloud_sync', cloud_token: deps.accountToken() ?? '' });
    };
    queue = queue.then(body, body);
    return queue;
  };
  const onEvent = () => void pass(false);
  for (const name of SYNC_EVENTS) deps.events?.addEventListener(name, onEvent);
  const timer = deps.setInterval(onEvent, SYNC_PERIOD_MS);
  void pass(false);
  return () => {
    deps.clearInterval(timer);
    for (const name of SYNC_EVENTS) deps.events?.removeEventListener(name, onEvent);
    return pass(true);
  };
}
