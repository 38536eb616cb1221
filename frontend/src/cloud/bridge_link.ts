// What the cloud services post to the assistant bridge: session tokens and the commands of the
// user's automations, so every post is a secret call (the back end sends it, only to the
// managed assistant).

import { requestBridge } from '../bridge/assistant';
import type { JsonReply } from '../bridge/http';

export type BridgePost = (path: string, body: unknown, timeoutMs: number) => Promise<JsonReply<unknown>>;

export const postToBridge: BridgePost = (path, body, timeoutMs) => requestBridge(path, { method: 'POST', body, timeoutMs, secret: true });
