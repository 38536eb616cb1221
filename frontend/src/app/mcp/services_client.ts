// The assistant bridge's MCP services (/mcp-services) and built-in inventory (/mcp-tools).

import { callAssistantOk as callAssistant } from '../../bridge/assistant';
import type { Service } from './catalog';

export interface Pending {
  id: string;
  service: string;
  tool: string;
  arguments?: unknown;
}

export function servicesCall<T = Record<string, unknown>>(body?: Record<string, unknown>, timeoutMs = 70000): Promise<T> {
  return callAssistant<T>('/mcp-services', { body, timeoutMs }, '操作失败');
}

export async function listServices(): Promise<{ services: Service[]; pending: Pending[] }> {
  const r = await servicesCall<{ services?: unknown; pending?: unknown }>();
  if (!Array.isArray(r?.services)) throw new Error('服务列表格式不正确');
  const services = r.services.filter((s): s is Service => !!s && typeof s === 'object' && typeof (s as Service).id === 'string');
  const pending = Array.isArray(r.pending) ? r.pending.filter((p): p is Pending => !!p && typeof p === 'object' && typeof (p as Pending).id === 'string') : [];
  return { services, pending };
}

export interface InventoryTool {
  name: string;
  description?: string;
  builtin?: boolean;
  source?: string;
}

export async function readInventory(): Promise<InventoryTool[]> {
  const r = await callAssistant<{ tools?: unknown }>('/mcp-tools', { timeoutMs: 3000 });
  if (!Array.isArray(r?.tools)) throw new Error('清单格式不正确');
  return r.tools.filter((t): t is InventoryTool => !!t && typeof t === 'object' && typeof (t as InventoryTool).name === 'string');
}
