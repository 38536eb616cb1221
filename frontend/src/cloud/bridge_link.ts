// What the cloud services post to the assistant bridge: session tokens and the commands of the
// user's automations.

import { requestBridge } from '../bridge/assistant';
import type { JsonReply } from '../bridge/http';

export type BridgePost = (path: string, body: unknown, timeoutMs: number) => Promise<JsonReply<unknown>>;

export const postToBridge: BridgePost = (path, body, timeoutMs) => requestBridge(path, { method: 'POST', body, timeoutMs });
