// Sidebar sections, page ids and the hub that shows each page.

export interface SidebarSection {
  id: string;
  label: string;
  icon: string;
}

export const SIDEBAR: SidebarSection[] = [
  { id: 'connection', label: '设备连接', icon: 'link' },
  { id: 'buttons', label: '按键预设', icon: 'keyboard' },
  { id: 'radezer', label: '岚宝AI', icon: 'spark' },
  { id: 'mcp', label: 'MCP 扩展', icon: 'desktop' },
  { id: 'automation', label: '自动化', icon: 'bolt' },
  { id: 'home', label: 'Home System', icon: 'home' },
  { id: 'modules', label: '添加功能', icon: 'add' },
  { id: 'about', label: '我的', icon: 'info' },
];

export type Hub = 'device' | 'radezer' | 'mcp' | 'automation' | 'cloud-automation' | 'home' | 'modules' | 'my';

const PAGES: [string[], string, Hub][] = [
  [['connection', 'voice-input', 'ai-work'], 'connection', 'device'],
  [['buttons', 'input-presets'], 'buttons', 'device'],
  [['radezer', 'radezer-display', 'radezer-advanced', 'keyboard-shortcuts'], 'radezer', 'radezer'],
  [['mcp', 'mcp-modules', 'mcp-diagnostics', 'wechat', 'group-watch', 'attendance'], 'mcp', 'mcp'],
  [['automation'], 'automation', 'automation'],
  [['cloud-automation'], 'cloud-automation', 'cloud-automation'],
  [['home'], 'home', 'home'],
  [['modules'], 'modules', 'modules'],
  [['about', 'cloud', 'appearance', 'permissions', 'backup', 'feedback'], 'about', 'my'],
];

const SECTION_OF = new Map<string, string>();
const HUB_OF = new Map<string, Hub>();
for (const [ids, section, hub] of PAGES) {
  for (const id of ids) {
    SECTION_OF.set(id, section);
    HUB_OF.set(id, hub);
  }
}

export const PAGE_IDS = [...SECTION_OF.keys()];
export const ACTIVE_PAGE_KEY = 'quelto.activePage';
export const DEFAULT_PAGE = 'connection';

export function sectionOf(page: string): string | undefined {
  return SECTION_OF.get(page);
}

export function hubOf(page: string): Hub | undefined {
  return HUB_OF.get(page);
}

const SIDEBAR_IDS = new Set(SIDEBAR.map((s) => s.id));

export function initialPage(saved: string | null): string {
  const page = saved === 'cloud-automation' ? 'automation' : saved;
  if (page === null) return DEFAULT_PAGE;
  const section = sectionOf(page);
  return section !== undefined && SIDEBAR_IDS.has(section) ? page : DEFAULT_PAGE;
}

export function sectionLabel(section: string | undefined): string {
  return SIDEBAR.find((s) => s.id === section)?.label ?? '我的设备';
}
