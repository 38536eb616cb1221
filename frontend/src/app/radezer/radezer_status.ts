// The assistant's status as the 岚宝AI page shows it: the official binding, the labels, the
// tone, the main line and the hint, all derived from one status read and the switch.

export type BindingState =
  | 'sign_in_required'
  | 'idle'
  | 'pending_manual_binding'
  | 'waiting_connection'
  | 'connected'
  | 'expired'
  | 'failed';

export const BINDING_LABELS: Record<BindingState, string> = {
  sign_in_required: '登录岚咏后申请开通',
  idle: '等待生成申请',
  pending_manual_binding: '待人工绑定',
  waiting_connection: '等待官方连接',
  connected: '已连接',
  expired: '申请已过期',
  failed: '暂时失败',
};

export const BINDING_HINTS: Record<BindingState, string> = {
  sign_in_required: '请在「我的 → 云端账号」登录岚咏；账号信息不完整时请重新登录刷新。',
  idle: '启用岚宝后等待申请生成，或刷新开通状态。',
  pending_manual_binding: '请复制完整加密申请码发给管理员，由管理员用自己的RadeZer 官方账号人工绑定。',
  waiting_connection: '正在核对RadeZer 官方语音连接；尚未确认可用。',
  connected: '已确认RadeZer 官方连接，按住语音键说话。',
  expired: '本地申请凭据已过期，原官方绑定码可能更早失效；请刷新或重新启用岚宝获取新申请。',
  failed: '暂时未能完成开通，请刷新状态后重试；原配置已保留。',
};

const VOICE_ACCOUNT_HINTS: Record<string, string> = {
  sign_in: '请在「我的 → 云端账号」登录岚咏后使用岚宝',
  expired: '岚咏账号登录已失效，请重新登录',
  unavailable: '暂时无法连接岚宝语音服务，请稍后重试',
};

export const STATUS_READ_FAILED = '暂时无法读取岚宝状态，正在重试；这不表示岚宝已停止。';

export type Phase = 'starting' | 'stopped' | 'unknown' | 'ready';

export interface AssistantStatus {
  running: boolean;
  connected?: boolean;
  state?: string;
  text?: string;
  listen_mode?: 'radezer' | 'typing';
  speaker_enabled?: boolean;
  desktop_voice_account?: 'sign_in' | 'expired' | 'unavailable' | string;
}

export interface OfficialBinding {
  provider: 'official';
  state: BindingState;
  request_id?: string;
  expires_at?: number;
}

export interface StatusReply {
  phase?: Phase | string;
  status?: AssistantStatus | null;
  official_binding?: OfficialBinding | null;
}

const BINDING_STATES = new Set(Object.keys(BINDING_LABELS));

// The binding the page shows for a reply: none unless the provider is official and the state
// known; without an account hint the user must sign in first.
export function bindingOf(reply: StatusReply | null, accountHint: string | null): OfficialBinding | null {
  if (!accountHint) return { provider: 'official', state: 'sign_in_required' };
  const b = reply?.official_binding;
  if (!b || typeof b !== 'object' || b.provider !== 'official' || !BINDING_STATES.has(b.state)) return null;
  return b;
}

// A pending binding whose expiry is not in the future counts as expired, so a page left open
// turns it over on its own.
export function effectiveBindingState(binding: OfficialBinding | null, nowMs: number): BindingState | null {
  if (!binding) return null;
  if (binding.state === 'pending_manual_binding') {
    const exp = binding.expires_at;
    if (typeof exp !== 'number' || !Number.isFinite(exp) || exp * 1000 <= nowMs) return 'expired';
  }
  return binding.state;
}

export type ReadState = 'off' | 'checking' | 'failed' | 'phase' | 'ready';

export interface StatusView {
  readState: ReadState;
  phase: Phase | null;
  status: AssistantStatus | null;
  binding: OfficialBinding | null;
}

export type Tone = 'success' | 'pending' | 'active' | 'warning';

export interface StatusLabels {
  badge: string;
  state: string;
  tone: Tone;
  main: string;
  hint: string;
}

function statusStateLabel(state: string | undefined): string {
  if (state === 'starting') return '启动中';
  if (state === 'idle') return '待命';
  return state ?? '';
}

export function statusLabels(switchOn: boolean, view: StatusView, nowMs: number): StatusLabels {
  const badge = switchOn ? '已开启' : '未开启';
  if (!switchOn || view.readState === 'off') {
    return { badge, state: '已关闭', tone: 'warning', main: '岚宝已关闭', hint: '' };
  }
  const bstate = effectiveBindingState(view.binding, nowMs);
  const status = view.status;
  const stopped = view.phase === 'stopped' || (view.readState === 'ready' && status?.running === false);

  let state: string;
  if (bstate) state = BINDING_LABELS[bstate];
  else if (view.readState === 'checking') state = '正在读取状态';
  else if (view.phase === 'unknown' || view.readState === 'failed') state = '状态暂不可用';
  else if (view.phase === 'starting') state = '启动中';
  else if (stopped) state = '未运行';
  else state = statusStateLabel(status?.state);

  let tone: Tone;
  if (bstate) tone = bstate === 'connected' ? 'success' : 'pending';
  else if (status?.text === '说话中...') tone = 'active';
  else if (status?.connected) tone = 'success';
  else tone = 'warning';

  let main: string;
  if (bstate) main = BINDING_LABELS[bstate];
  else if (view.readState === 'checking') main = '正在读取岚宝状态';
  else if (view.readState === 'failed' || view.phase === 'unknown') main = '岚宝状态暂不可用';
  else if (view.phase === 'starting') main = '岚宝正在启动';
  else if (stopped) main = '岚宝未运行';
  else main = '岚宝运行中';

  let hint: string;
  const account = status?.desktop_voice_account;
  if (bstate) hint = BINDING_HINTS[bstate];
  else if (view.readState === 'failed') hint = STATUS_READ_FAILED;
  else if (account && VOICE_ACCOUNT_HINTS[account]) hint = VOICE_ACCOUNT_HINTS[account];
  else if (status?.running) hint = status.connected ? '正在核对官方开通状态，请刷新' : '正在等待连接语音服务';
  else if (view.phase === 'starting') hint = '岚宝正在启动，请稍候。';
  else if (stopped) hint = '岚宝未运行，可点击“启动岚宝”。';
  else hint = '';
  return { badge, state, tone, main, hint };
}

// Checks one status reply; returns the error name for the failure report, or null.
export function statusReplyProblem(reply: unknown, binding: OfficialBinding | null): string | null {
  if (!reply || typeof reply !== 'object') return 'invalid_reply';
  const r = reply as StatusReply;
  if (r.phase === 'starting' || r.phase === 'stopped') return null;
  if (r.phase === 'unknown') return binding ? null : 'status_unknown';
  if (!r.status || typeof r.status !== 'object' || typeof r.status.running !== 'boolean') return 'invalid_status';
  return null;
}

// "复制绑定申请码": the request read again must be the one shown, with a real ticket that is
// neither the request id nor a six-digit code, still valid.
export const COPY_OK = '已复制完整加密申请码，请粘贴发给管理员；申请编号不能代替申请码。';
export const COPY_FAILED = '暂时无法复制，请刷新开通状态后重试。';

export interface BindingRequest {
  request_id?: unknown;
  ticket?: unknown;
  expires_at?: unknown;
}

export function copyableTicket(shownRequestId: string, request: BindingRequest | null, nowMs: number): string | null {
  if (!request || typeof request !== 'object') return null;
  if (request.request_id !== shownRequestId) return null;
  const ticket = typeof request.ticket === 'string' ? request.ticket.trim() : '';
  if (!ticket || ticket === shownRequestId || /^\d{6}$/.test(ticket)) return null;
  const exp = request.expires_at;
  if (typeof exp !== 'number' || !Number.isFinite(exp) || exp * 1000 <= nowMs) return null;
  return ticket;
}

// Whether the pending request may be copied at all: an account hint and an unexpired request.
export function canCopyRequest(accountHint: string | null, binding: OfficialBinding | null, nowMs: number): boolean {
  return (
    !!accountHint &&
    !!binding &&
    effectiveBindingState(binding, nowMs) === 'pending_manual_binding' &&
    typeof binding.request_id === 'string' &&
    binding.request_id !== ''
  );
}

export function localDateTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  const p = (n: number) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ${p(d.getHours())}:${p(d.getMinutes())}`;
}
