// The back end's compatible MCP bridge as the MCP page shows it: status tags from
// `mcp_read_status`, the tool list of `mcp_config.json` from `mcp_read_config`.

export const STATUS_LABELS: Record<string, string> = {
  online: '已桥接',
  stopped: '未连接',
  reconnecting: '连接重连中',
  auth_401: '鉴权失败',
  url_404: '接口地址错误',
  server_5xx: '服务异常',
  config_error: '配置错误',
  script_missing: '脚本缺失',
  process_exit: '进程已退出',
  conn_failed: '连接失败',
};

export interface StatusEntry {
  target: string;
  status: string;
  last_error?: string | null;
  reconnect_attempt?: number;
  last_update_ts?: number;
  last_online_ts?: number | null;
}

export interface ToolConfig {
  type?: 'stdio' | 'sse' | string;
  command?: string;
  args?: string[];
  url?: string;
  description?: string;
  disabled?: boolean;
  [key: string]: unknown;
}

export interface McpConfig {
  mcpServers: Record<string, ToolConfig>;
  [key: string]: unknown;
}

export const FRESH_WITHIN_S = 10;

export interface StatusTag {
  name: string;
  status: string;
  label: string;
  error: string;
  lastOnline: string;
  tone: 'success' | 'warning' | 'pending';
}

function localTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

export function parseStatus(text: string): StatusEntry[] {
  const value: unknown = JSON.parse(text);
  if (!Array.isArray(value)) throw new Error('MCP 状态格式不正确');
  return value.filter((e): e is StatusEntry => !!e && typeof e === 'object' && typeof (e as StatusEntry).target === 'string');
}

export function parseConfig(text: string): McpConfig {
  const value: unknown = text.trim() ? JSON.parse(text) : {};
  if (!value || typeof value !== 'object' || Array.isArray(value)) throw new Error('mcp_config.json 格式不正确');
  const cfg = value as McpConfig;
  const servers = cfg.mcpServers;
  if (servers === undefined) return { ...cfg, mcpServers: {} };
  if (!servers || typeof servers !== 'object' || Array.isArray(servers)) throw new Error('mcp_config.json 格式不正确');
  return cfg;
}

function isFresh(entry: StatusEntry | undefined, nowS: number): boolean {
  return !!entry && typeof entry.last_update_ts === 'number' && nowS - entry.last_update_ts <= FRESH_WITHIN_S;
}

// One tag per enabled tool: only a fresh entry says anything; a stale one reads as stopped.
export function statusTags(config: McpConfig, entries: StatusEntry[], nowS: number): { tags: StatusTag[]; running: boolean } {
  const byTarget = new Map(entries.map((e) => [e.target, e]));
  const tags: StatusTag[] = [];
  for (const [name, tool] of Object.entries(config.mcpServers)) {
    if (tool.disabled) continue;
    const entry = byTarget.get(name);
    const fresh = isFresh(entry, nowS);
    const shownStatus = fresh ? entry!.status || 'conn_failed' : 'stopped';
    tags.push({
      name,
      status: shownStatus,
      label: STATUS_LABELS[shownStatus] ?? shownStatus,
      error: fresh ? (entry!.last_error ?? '') : '',
      lastOnline: entry && typeof entry.last_online_ts === 'number' && entry.last_online_ts > 0 ? localTime(entry.last_online_ts) : '从未在线',
      tone: shownStatus === 'online' ? 'success' : shownStatus === 'reconnecting' ? 'warning' : 'pending',
    });
  }
  return { tags, running: entries.some((e) => isFresh(e, nowS)) };
}

export interface ToolRow {
  name: string;
  description: string;
  type: string;
  command: string;
  args: string;
  url: string;
  disabled: boolean;
}

export function toolRows(config: McpConfig): ToolRow[] {
  return Object.entries(config.mcpServers).map(([name, t]) => ({
    name,
    description: typeof t.description === 'string' ? t.description : '',
    type: t.type === 'sse' ? 'sse' : t.type === 'stdio' || t.command ? 'stdio' : String(t.type ?? 'stdio'),
    command: typeof t.command === 'string' ? t.command : '',
    args: Array.isArray(t.args) ? t.args.join(' ') : '',
    url: typeof t.url === 'string' ? t.url : '',
    disabled: t.disabled === true,
  }));
}

// The stored form of one edited tool.
export function writtenTool(row: ToolRow): ToolConfig {
  const out: ToolConfig = { type: row.type, disabled: row.disabled };
  if (row.description.trim()) out.description = row.description.trim();
  if (row.type === 'stdio') {
    out.command = row.command.trim();
    out.args = row.args.split(/\s+/).filter((a) => a !== '');
  } else {
    out.url = row.url.trim();
  }
  return out;
}

export function configText(config: McpConfig): string {
  return JSON.stringify(config, null, 2);
}

// What happens to the bridge after the tool list changed, and the tail of the message.
export function restartPlan(bridgeRunning: boolean, address: string, config: McpConfig): { stop: boolean; start: boolean; tail: string } {
  const anyEnabled = Object.values(config.mcpServers).some((t) => !t.disabled);
  if (!address.trim()) return { stop: bridgeRunning, start: false, tail: '；填写接入地址后可连接' };
  if (anyEnabled) return { stop: bridgeRunning, start: true, tail: '；桥接正在重新连接' };
  return { stop: bridgeRunning, start: false, tail: '' };
}

export function toggleMessage(name: string, adding: boolean): string {
  return '已' + (adding ? '添加' : '移除') + '「' + name + '」，配置已保留';
}
