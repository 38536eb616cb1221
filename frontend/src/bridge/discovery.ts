// The device-discovery service on 127.0.0.1:8051: status only.

import { requestJson } from './http';

export const DISCOVERY_SERVICE = 'http://127.0.0.1:8051';
export const DISCOVERY_OK = '后台接口服务正常';
export const DISCOVERY_DOWN = '设备发现服务未启动；不影响已桥接的本机工具';

export interface DiscoveryStatus {
  running: boolean;
  text: string;
}

export async function discoveryStatus(fetchFn?: typeof fetch): Promise<DiscoveryStatus> {
  try {
    const reply = await requestJson<{ msg?: unknown }>(DISCOVERY_SERVICE + '/', { timeoutMs: 2000, fetch: fetchFn });
    if (reply.status < 200 || reply.status >= 300) return { running: false, text: DISCOVERY_DOWN };
    const msg = reply.body && typeof reply.body.msg === 'string' && reply.body.msg.trim() ? reply.body.msg : DISCOVERY_OK;
    return { running: true, text: msg };
  } catch {
    return { running: false, text: DISCOVERY_DOWN };
  }
}
