// What the cloud services need of the assistant: whether its bridge is up (the managed child
// owns the bridge port only while the runtime says ready), and a JSON post to the bridge.

import { ASSISTANT_BRIDGE } from '../bridge/assistant';
import { requestJson, type JsonReply } from '../bridge/http';
import { invoke } from '../bridge/ipc';
import { inShell } from '../bridge/shell';

export type BridgePost = (path: string, body: unknown, timeoutMs: number) => Promise<JsonReply<unknown>>;

export const postToBridge: BridgePost = (path, body, timeoutMs) =>
  requestJson(ASSISTANT_BRIDGE + path, { method: 'POST', body, timeoutMs });

// True only when the back end reports the assistant runtime ready; anything else (not
// installed, starting, stopped, a failed read, the browser preview) is not ready.
export async function assistantReady(): Promise<boolean> {
  if (!inShell()) return false;
  try {
    const status = await invoke<{ phase?: unknown }>('get_radezer_status');
    return status?.phase === 'ready';
  } catch {
    return false;
  }
}
