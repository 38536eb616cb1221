// Rules linking AI work states to cloud device scenes, as the bridge's /ai-work-state keeps them.

export const MAX_AI_RULES = 20;

export const AI_SOURCES: Record<string, string> = {
  kimi: 'Kimi',
  workbuddy: 'WorkBuddy',
  qclaw: 'QClaw',
  codex: 'Codex',
  other: '其他',
};

export const AI_STATES: Record<string, string> = {
  success: '完成',
  working: '工作中',
  question: '提问',
  waiting_reply: '等待回复',
  permission: '请求权限',
  error: '出错',
};

export interface AiRule {
  id: string;
  enabled: boolean;
  source: string;
  state: string;
  scene_id: string;
  scene_name: string;
  account: string;
}

export interface AiWorkState {
  rules: AiRule[];
  results: { source?: string; scene_name?: string; message?: string }[];
}

function isObject(v: unknown): v is Record<string, unknown> {
  return typeof v === 'object' && v !== null && !Array.isArray(v);
}

export function readAiWorkState(body: unknown): AiWorkState {
  const b = isObject(body) ? body : {};
  const settings = isObject(b.settings) ? b.settings : {};
  const rules = (Array.isArray(settings.rules) ? settings.rules : []).filter(isObject).map((r) => ({
    id: String(r.id ?? ''),
    enabled: r.enabled === true,
    source: String(r.source ?? ''),
    state: String(r.state ?? ''),
    scene_id: String(r.scene_id ?? ''),
    scene_name: String(r.scene_name ?? ''),
    account: String(r.account ?? ''),
  }));
  const results = (Array.isArray(b.automation_results) ? b.automation_results : []).filter(isObject) as AiWorkState['results'];
  return { rules, results };
}

export function sameRules(a: AiRule[], b: AiRule[]): boolean {
  return JSON.stringify(a) === JSON.stringify(b);
}

// A new rule starts switched off: it runs once the user ticks it and saves.
export function newAiRule(
  source: string,
  state: string,
  scene: { id: string; name: string },
  account: string,
  uuid: () => string = () => crypto.randomUUID(),
): AiRule {
  return { id: uuid(), enabled: false, source, state, scene_id: String(scene.id), scene_name: scene.name, account };
}
