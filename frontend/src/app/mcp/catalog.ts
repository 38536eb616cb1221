// The MCP services the section offers, and how their cards read.

export type CatalogKind = 'packaged' | 'managed' | 'configure' | 'builtin' | 'platform';

export interface CatalogTemplate {
  type: 'streamable_http' | 'sse' | 'stdio';
  url?: string;
  command?: string;
  args?: string[];
}

export interface CatalogEntry {
  id: string;
  name: string;
  category: string;
  kind: CatalogKind;
  source?: string;
  template?: CatalogTemplate;
  description: string;
  preset?: string;
}

export const CATALOG: CatalogEntry[] = [
  {
    id: 'desktop',
    name: 'Windows 电脑控制',
    category: '电脑',
    kind: 'builtin',
    description: '岚宝自带的电脑控制：打开软件、调节音量、截屏和窗口切换。启用岚宝 AI 即可使用，无需另外配置。',
  },
  {
    id: 'ha',
    name: 'Home Assistant',
    category: '智能家居',
    kind: 'configure',
    template: { type: 'streamable_http', url: 'http://homeassistant.local:8123/api/mcp' },
    description: '连接 Home Assistant 的 MCP 服务，填写地址和长期访问令牌后测试连接。',
  },
  {
    id: 'wechat',
    name: '微信控制',
    category: '通讯',
    kind: 'builtin',
    description: '岚宝自带的微信控制：按「微信」页的联系人预设和发送权限发送消息。',
  },
  { id: 'printing', name: '图片与文件打印', category: '办公', kind: 'packaged', preset: 'printing', description: '说出文件、页码和份数即可打印；可限定允许打印的文件夹。' },
  { id: 'documents', name: '文档编辑', category: '办公', kind: 'packaged', preset: 'documents', description: '在允许的文件夹中读取和编辑 Word 文档，并提供常用快捷操作与排版指南。' },
  { id: 'spreadsheets', name: '表格编辑', category: '办公', kind: 'packaged', preset: 'spreadsheets', description: '在允许的文件夹中读取和编辑 Excel 表格。' },
  { id: 'presentations', name: 'PPT 制作', category: '办公', kind: 'packaged', preset: 'presentations', description: '在允许的文件夹中按模板生成和修改演示文稿。' },
  { id: 'youtube', name: '海外视频 · YouTube', category: '影音', kind: 'packaged', preset: 'youtube', description: '搜索和打开 YouTube 视频，查看播放状态。' },
  { id: 'feishu', name: '飞书桌面控制', category: '通讯', kind: 'packaged', preset: 'feishu', description: '控制飞书桌面版：打开会话、发送消息。' },
  { id: 'xchat', name: 'X／推特私信', category: '通讯', kind: 'packaged', preset: 'xchat', description: '读取和发送 X（推特）私信。' },
];

export const OFFICE_PRESETS = new Set(['documents', 'spreadsheets', 'presentations', 'printing']);

// The tools a one-click preset must offer before it is switched on.
export const PRESET_TOOLS: Record<string, string[]> = {
  xchat: ['xchat_control'],
  feishu: ['feishu_control'],
  youtube: ['youtube_search', 'youtube_open', 'youtube_status'],
  printing: ['printer_list', 'print_prepare', 'print_execute', 'print_confirm', 'print_status', 'print_cancel'],
};

export const PRESET_ENABLED_TEXT: Record<string, string> = {
  printing: '打印已启用。说出文件、页码和份数即可打印，未指定打印机时使用系统默认打印机。',
  xchat: 'X 私信已启用，岚宝可通过扩展工具目录调用。',
  feishu: '飞书桌面控制已启用，岚宝可通过扩展工具目录调用。',
  youtube: 'YouTube 已启用，岚宝可通过扩展工具目录调用。',
};

export const KEEP_PRIVATE = '__MIVORA_KEEP_PRIVATE__';

export function kindLabel(e: CatalogEntry): string {
  switch (e.kind) {
    case 'packaged':
      return '自动配置 · 可选安装';
    case 'managed':
      return '软件自带 · 可选添加';
    case 'builtin':
      return '现有入口';
    case 'platform':
      return '设备／平台能力';
    default:
      return e.template && (e.template.command || e.template.url) ? '配置模板' : '待配置适配服务';
  }
}

export function cardButton(e: CatalogEntry): string {
  switch (e.kind) {
    case 'packaged':
      return '一键安装设置';
    case 'managed':
      return '添加此预设';
    case 'builtin':
    case 'platform':
      return '查看接入说明';
    default:
      return '配置此服务';
  }
}

export function catalogCategories(entries: CatalogEntry[]): string[] {
  return ['全部', ...new Set(entries.map((e) => e.category))];
}

export interface Service {
  id: string;
  name: string;
  catalog_id?: string;
  preset?: string;
  roots?: string[];
  print_scope?: 'global' | 'directories';
  type?: string;
  url?: string;
  command?: string;
  cwd?: string;
  args?: string[];
  env?: Record<string, string>;
  headers?: Record<string, string>;
  allowed_tools?: string[];
  confirm_each?: boolean;
  draft?: boolean;
  tested?: boolean;
  enabled?: boolean;
  connected?: boolean;
  managed?: string | boolean;
  tools?: { name: string; description?: string }[];
}

export function needsAttention(s: Service): boolean {
  return !!s.draft || !s.tested || (!!s.enabled && !s.connected);
}

// Services needing attention first, otherwise in the bridge's order.
export function orderServices(list: Service[]): Service[] {
  return [...list.filter(needsAttention), ...list.filter((s) => !needsAttention(s))];
}

export function serviceLine(s: Service): string {
  return (s.enabled ? '已启用' : '已停用') + ' · ' + (s.connected ? '本次连接正常' : '待测试／未连接');
}

// The connection fields of the edit form: JSON fields parsed, the bearer token turned into
// its header. A field left as the marker tells the bridge to keep what it stored.
export interface ConnectionForm {
  type: string;
  url: string;
  command: string;
  cwd: string;
  args: string;
  env: string;
  headers: string;
  token: string;
}

export function parseJsonField<T>(text: string, label: string, check: (v: unknown) => boolean, empty: T): T {
  if (!text.trim()) return empty;
  let v: unknown;
  try {
    v = JSON.parse(text);
  } catch {
    throw new Error(label + ' 不是有效的 JSON');
  }
  if (!check(v)) throw new Error(label + ' 格式不正确');
  return v as T;
}

const isStringList = (v: unknown) => Array.isArray(v) && v.every((x) => typeof x === 'string');
const isStringMap = (v: unknown) => !!v && typeof v === 'object' && !Array.isArray(v) && Object.values(v).every((x) => typeof x === 'string');

export function connectionBody(form: ConnectionForm): Record<string, unknown> {
  const args = parseJsonField<string[]>(form.args, 'args', isStringList, []);
  const env = parseJsonField<Record<string, string>>(form.env, 'env', isStringMap, {});
  const headers = parseJsonField<Record<string, string>>(form.headers, 'headers', isStringMap, {});
  if (form.token.trim()) headers.Authorization = form.token === KEEP_PRIVATE ? KEEP_PRIVATE : 'Bearer ' + form.token.trim();
  return { type: form.type, url: form.url.trim(), command: form.command.trim(), cwd: form.cwd.trim(), args, env, headers };
}

// Folders typed one per line, blanks and repeats dropped.
export function rootsOf(text: string): string[] {
  return [...new Set(text.split(/\r?\n/).map((l) => l.trim()).filter((l) => l))];
}
