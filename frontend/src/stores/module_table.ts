// The feature modules: which exist, which this edition offers, what each needs, and how the
// visibility of pages follows from them.

export interface ModuleInfo {
  id: string;
  name: string;
  mark: string;
  needs: string[];
  description: string;
}

export const MODULES: ModuleInfo[] = [
  { id: 'input_controls', name: '遥控器高级设置', mark: '键', needs: [], description: '按键映射、场景方案和增强按键，按需为每个按键设置动作。' },
  { id: 'window_recognition', name: '窗口识别与麦克风自动切换', mark: '窗', needs: [], description: '识别输入法设置窗口并自动选择麦克风。' },
  { id: 'vox3', name: 'ESP32 无线遥控器', mark: 'ESP', needs: [], description: '使用 ESP32 开发板作为无线语音遥控器。' },
  { id: 'radezer', name: '岚宝 AI', mark: 'AI', needs: [], description: '按住语音键和岚宝对话，让它帮你查资料、做设置。' },
  { id: 'wechat', name: '微信控制', mark: '聊', needs: [], description: '用语音给常用联系人发微信，预设叫法保存在本机。' },
  { id: 'group_watch', name: '群聊关注', mark: '群', needs: ['radezer', 'wechat'], description: '关注指定群聊，整理待办和到期提醒。' },
  { id: 'automation', name: '自动化', mark: '序', needs: ['radezer', 'mcp'], description: '把常用指令组合成场景，按时间或云端触发执行。' },
  { id: 'mcp', name: 'MCP 扩展', mark: '控', needs: [], description: '让岚宝使用电脑控制、文档表格和打印等工具。' },
  { id: 'cloud', name: '云端账号', mark: '云', needs: [], description: '登录岚咏账号，同步按键预设并自动备份。' },
  { id: 'home', name: 'Home System', mark: '家', needs: ['cloud'], description: '查看和控制米家、涂鸦等家居设备。' },
  { id: 'attendance', name: '课堂与课时', mark: '课', needs: ['cloud', 'radezer', 'mcp'], description: '连接课时账号，按排课生成上课提醒。' },
  { id: 'cloud_automation', name: '云端自动化', mark: '联', needs: ['cloud'], description: '在云端保存场景与定时，由电脑执行指令。' },
];

export const MODULE_IDS = MODULES.map((m) => m.id);
export const OFFERED = new Set(['input_controls', 'radezer', 'wechat', 'mcp', 'cloud', 'home', 'automation']);

export type Modules = Record<string, boolean>;

const byId = new Map(MODULES.map((m) => [m.id, m]));

export function moduleInfo(id: string): ModuleInfo | undefined {
  return byId.get(id);
}

export function isModule(id: string): boolean {
  return byId.has(id);
}

// What the page offers to turn on together with `id` (automation also brings cloud).
export function needsOf(id: string): string[] {
  const needs = [...(byId.get(id)?.needs ?? [])];
  if (id === 'automation') needs.push('cloud');
  return needs;
}

// The loaded form: every module is offered and on in the reply; attendance also needs the
// local feature.
export function normaliseModules(reply: unknown, attendanceAvailable: boolean): Modules {
  const source = reply && typeof reply === 'object' ? (reply as Record<string, unknown>) : {};
  const out: Modules = {};
  for (const id of MODULE_IDS) {
    let on = OFFERED.has(id) && source[id] === true;
    if (id === 'attendance') on = on && attendanceAvailable;
    out[id] = on;
  }
  return out;
}

export function allOff(): Modules {
  return Object.fromEntries(MODULE_IDS.map((id) => [id, false]));
}

// Turning on turns on every module it needs; turning off turns off every module that needs
// it; automation carries cloud_automation with it, and cloud when turned on.
export function toggleModule(modules: Modules, id: string, on: boolean): Modules {
  const next: Modules = { ...modules };
  const set = (target: string, value: boolean, seen: Set<string>) => {
    if (seen.has(`${target}:${value}`)) return;
    seen.add(`${target}:${value}`);
    next[target] = value;
    if (target === 'automation') {
      set('cloud_automation', value, seen);
      if (value) set('cloud', true, seen);
    }
    if (value) {
      for (const need of byId.get(target)?.needs ?? []) set(need, true, seen);
    } else {
      for (const m of MODULES) if (m.needs.includes(target)) set(m.id, false, seen);
    }
  };
  set(id, on, new Set());
  return next;
}

// Page ids that name their module differently.
const PAGE_MODULE: Record<string, string> = { 'group-watch': 'group_watch', 'cloud-automation': 'cloud_automation' };

export function moduleEnabled(modules: Modules, attendanceAvailable: boolean, id: string): boolean {
  const key = PAGE_MODULE[id] ?? id;
  if (!isModule(key)) return true;
  if (!OFFERED.has(key)) return false;
  if (key === 'attendance' && !attendanceAvailable) return false;
  if (key === 'automation') return modules.automation === true || modules.cloud_automation === true;
  return modules[key] === true;
}

export function sectionVisible(modules: Modules, attendanceAvailable: boolean, section: string): boolean {
  const on = (id: string) => moduleEnabled(modules, attendanceAvailable, id);
  if (section === 'radezer') return on('radezer');
  if (section === 'mcp') return on('mcp') || on('window_recognition') || on('wechat') || on('attendance');
  return on(section);
}
