// Automatic backups of this installation's key configuration to the signed-in account. Each
// upload is first stored locally as a pending snapshot taken against the server's revision,
// so a PUT whose reply was lost is recognised (and not sent again) after a restart, and a
// snapshot taken against an older revision never overwrites a newer server copy.

import { reactive } from 'vue';
import { NetworkError, requestJson } from '../bridge/http';
import type { AccountSession } from './account';
import { sanitisePayload, type BackupPayload } from './backup_payload';
import { userErrorText } from '../bridge/failure';

export const SETTINGS_KEY = 'mivora.automaticBackup.v1';
export const INSTANCE_KEY = 'mivora.automaticBackup.instance.v1';
export const STATE_KEY_PREFIX = 'mivora.automaticBackup.state.v1.';
export const HOUR_MS = 3600000;
export const TICK_MS = 60000;
export const RETRY_MS = 15 * 60000;
export const FLUSH_LIMIT_MS = 1800;
export const REQUEST_TIMEOUT_MS = 8000;

export const SESSION_EVENTS = ['storage', 'online', 'mivora.cloud-session-changed', 'mivora.attendance-session-changed'];

export class BackupHttpError extends Error {
  constructor(readonly status: number) {
    super('HTTP ' + status);
    this.name = 'BackupHttpError';
  }
}

const STATUS_TEXT: Record<number, string> = {
  400: '备份内容校验未通过，原备份未覆盖',
  401: '登录已失效，等待重新登录',
  403: '当前账号没有备份权限',
  404: '服务尚未支持自动备份，未上传',
  405: '服务尚未支持自动备份，未上传',
  409: '备份版本冲突，已保留云端较新内容和本机待传快照',
  413: '备份过大，原备份已保留',
  429: '备份请求受限，请稍后重试；原备份已保留',
  500: '自动备份服务未就绪，原备份已保留',
  503: '备份服务暂时不可用，原备份已保留',
};

export function failureText(e: unknown): string {
  if (e instanceof BackupHttpError) return STATUS_TEXT[e.status] ?? '云端备份未确认，原备份已保留';
  // A transport failure has no text meant for the user.
  if (e instanceof NetworkError) return '备份未完成，原备份已保留';
  return userErrorText(e, '备份未完成，原备份已保留');
}

export type BackupRequest = (session: AccountSession, method: 'GET' | 'PUT', path: string, body?: unknown) => Promise<unknown>;

// The account base's backup endpoints: JSON, the token as Bearer, redirects as errors, 8 s.
export function makeBackupRequest(fetchFn?: typeof fetch): BackupRequest {
  return async (session, method, path, body) => {
    const reply = await requestJson<{ ok?: unknown; code?: unknown; data?: unknown }>(session.origin + path, {
      method,
      headers: { Authorization: 'Bearer ' + session.token },
      body,
      timeoutMs: REQUEST_TIMEOUT_MS,
      fetch: fetchFn,
    });
    if (reply.status < 200 || reply.status >= 300) throw new BackupHttpError(reply.status);
    if (!reply.body || typeof reply.body !== 'object' || reply.body.ok === false) throw new Error('云端备份未保存，原备份已保留');
    return reply.body.data;
  };
}

export interface BackupStorage {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

export interface BackupClock {
  now(): number;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
  setInterval(fn: () => void, ms: number): unknown;
  clearInterval(handle: unknown): void;
}

export interface BackupDeps {
  storage: BackupStorage;
  session(): AccountSession | null;
  clock: BackupClock;
  uuid(): string;
  online(): boolean;
  request: BackupRequest;
  // This installation's payload, or null while the configuration cannot be read faithfully.
  collect(): Promise<BackupPayload | null>;
  // Applies a restored (already sanitised) payload; `guard` throws once the account or the
  // controller changed. Resolves with nothing; fails with the text to show.
  apply(payload: BackupPayload, guard: () => void): Promise<void>;
  // Where start() listens for session changes and page hide (the window).
  events?: EventTarget;
}

export interface PendingSnapshot {
  id: string;
  expectedRevision: number;
  payload: BackupPayload;
  capturedAt: number;
}

export interface BackupState {
  lastSuccess: number;
  lastAttempt: number;
  error: string;
  pending?: PendingSnapshot;
}

export interface BackupSettings {
  enabled: boolean;
  hours: number;
}

export interface BackupEntry {
  instanceId: string;
  updatedAt: number;
}

interface Memo {
  identity: string;
  scope: string;
  retryAt: number;
}

class Aborted extends Error {}

const ACCOUNT_ID = /^[1-9][0-9]{0,31}$/;
const validHours = (h: unknown): h is number => typeof h === 'number' && Number.isInteger(h) && h >= 1 && h <= 168;
const isObject = (v: unknown): v is Record<string, unknown> => !!v && typeof v === 'object' && !Array.isArray(v);
const accountIdOf = (v: unknown): string | null => {
  const text = typeof v === 'number' && Number.isSafeInteger(v) ? String(v) : v;
  return typeof text === 'string' && ACCOUNT_ID.test(text) ? text : null;
};

export class AutomaticBackup {
  readonly settings: BackupSettings = reactive({ enabled: true, hours: 24 });
  readonly status = reactive({ message: '等待登录后备份', lastSuccess: 0, lastAttempt: 0, busy: false });

  private stopped = true;
  private blocked = false;
  private startGeneration = 0;
  private memo: Memo | null = null;
  private inFlight: Promise<boolean> | null = null;
  private tick: unknown = null;
  private listeners: [string, EventListener][] = [];

  constructor(private readonly deps: BackupDeps) {
    const text = deps.storage.get(SETTINGS_KEY);
    if (text !== null) {
      let stored: unknown = null;
      try {
        stored = JSON.parse(text);
      } catch {
        stored = null;
      }
      if (isObject(stored) && typeof stored.enabled === 'boolean' && validHours(stored.hours)) {
        this.settings.enabled = stored.enabled;
        this.settings.hours = stored.hours;
      } else {
        this.settings.enabled = false;
        this.blocked = true;
        this.status.message = '备份设置读取失败，未开始自动上传';
      }
    }
  }

  get running(): boolean {
    return !this.stopped;
  }

  configure(enabled: boolean, hours: number): void {
    if (!validHours(hours)) throw new Error('备份间隔须为 1–168 小时');
    this.deps.storage.set(SETTINGS_KEY, JSON.stringify({ enabled, hours }));
    this.settings.enabled = enabled;
    this.settings.hours = hours;
    this.blocked = false;
    if (this.memo) this.memo.retryAt = 0;
    this.status.message = enabled ? '自动备份已开启' : '自动备份已关闭';
    if (enabled) void this.run(false);
  }

  start(): void {
    this.stopped = false;
    this.startGeneration += 1;
    const { clock, events } = this.deps;
    if (this.tick === null) this.tick = clock.setInterval(() => void this.run(false), TICK_MS);
    if (events && this.listeners.length === 0) {
      for (const name of SESSION_EVENTS) this.listeners.push([name, () => void this.run(false)]);
      this.listeners.push(['pagehide', () => void this.flush()]);
      for (const [name, fn] of this.listeners) events.addEventListener(name, fn);
    }
    void this.run(false);
  }

  stop(): void {
    this.stopped = true;
    if (this.tick !== null) this.deps.clock.clearInterval(this.tick);
    this.tick = null;
    for (const [name, fn] of this.listeners) this.deps.events?.removeEventListener(name, fn);
    this.listeners = [];
  }

  // One run at a time: a caller during a run gets that run's result.
  run(force: boolean): Promise<boolean> {
    if (this.inFlight) return this.inFlight;
    const identity = this.deps.session()?.identity ?? null;
    this.status.busy = true;
    const running = this.runOnce(force).finally(() => {
      this.inFlight = null;
      this.status.busy = false;
      const now = this.deps.session()?.identity ?? null;
      if (now !== identity && !this.stopped) {
        this.memo = null;
        this.status.message = '等待核对当前账号';
        void this.run(false);
      }
    });
    this.inFlight = running;
    return running;
  }

  // Before sign-out, a sign-in to another account and page hide: one forced run, bounded.
  async flush(): Promise<boolean> {
    if (!this.settings.enabled) return false;
    const identity = this.deps.session()?.identity ?? null;
    if (this.inFlight) await this.inFlight.catch(() => false);
    let ok = false;
    if ((this.deps.session()?.identity ?? null) === identity) {
      let timer: unknown = null;
      const limit = new Promise<false>((done) => {
        timer = this.deps.clock.setTimeout(() => done(false), FLUSH_LIMIT_MS);
      });
      ok = await Promise.race([this.run(true).catch(() => false), limit]);
      this.deps.clock.clearTimeout(timer);
    }
    if (!ok) {
      const text = '退出前备份未确认，本机预设已保留';
      const now = this.deps.clock.now();
      if (this.memo && this.memo.identity === identity) {
        const state = this.readState(this.memo.scope);
        this.writeState(this.memo.scope, { ...state, error: text, lastAttempt: now });
      }
      this.status.message = text;
      this.status.lastAttempt = now;
    }
    return ok;
  }

  async list(): Promise<{ accountId: string; issuer: string; backups: BackupEntry[] }> {
    const session = this.deps.session();
    if (!session) throw new Error('请先登录云端账号');
    const data = await this.deps.request(session, 'GET', '/api/presets/automatic');
    const changed = new Error('账号或备份服务已变化，请重新读取');
    if (this.deps.session()?.identity !== session.identity) throw changed;
    const accountId = isObject(data) ? accountIdOf(data.accountId) : null;
    if (!isObject(data) || data.version !== 1 || !accountId || !Array.isArray(data.backups)) throw changed;
    const backups: BackupEntry[] = [];
    for (const b of data.backups) {
      if (!isObject(b) || typeof b.instanceId !== 'string' || typeof b.updatedAt !== 'number') throw changed;
      backups.push({ instanceId: b.instanceId, updatedAt: b.updatedAt });
    }
    return { accountId, issuer: session.origin, backups };
  }

  async restore(instanceId: string, accountId: string, issuer: string): Promise<void> {
    const session = this.deps.session();
    if (!session || session.origin !== issuer) throw new Error('账号服务已变化，请重新读取自动备份');
    const generation = this.startGeneration;
    const data = await this.deps.request(session, 'GET', '/api/presets/automatic/' + encodeURIComponent(instanceId) + '?payload=1');
    if (!isObject(data) || data.version !== 1 || data.instanceId !== instanceId || accountIdOf(data.accountId) !== accountId || !isObject(data.payload)) {
      throw new Error('账号已变化或备份不存在，未恢复');
    }
    const payload = sanitisePayload(data.payload);
    const guard = () => {
      if (this.stopped || generation !== this.startGeneration || this.deps.session()?.identity !== session.identity) {
        throw new Error('账号或功能状态已变化，恢复未全部完成');
      }
    };
    guard();
    await this.deps.apply(payload, guard);
  }

  // ---- one run ----

  private readState(scope: string): BackupState {
    const empty: BackupState = { lastSuccess: 0, lastAttempt: 0, error: '' };
    const text = this.deps.storage.get(STATE_KEY_PREFIX + scope);
    if (!text) return empty;
    try {
      const v = JSON.parse(text) as unknown;
      if (!isObject(v)) return empty;
      const state: BackupState = {
        lastSuccess: typeof v.lastSuccess === 'number' ? v.lastSuccess : 0,
        lastAttempt: typeof v.lastAttempt === 'number' ? v.lastAttempt : 0,
        error: typeof v.error === 'string' ? v.error : '',
      };
      const p = v.pending;
      if (isObject(p) && typeof p.id === 'string' && typeof p.expectedRevision === 'number' && isObject(p.payload)) {
        state.pending = { id: p.id, expectedRevision: p.expectedRevision, payload: p.payload as unknown as BackupPayload, capturedAt: Number(p.capturedAt) || 0 };
      }
      return state;
    } catch {
      return empty;
    }
  }

  private writeState(scope: string, state: BackupState): void {
    try {
      this.deps.storage.set(STATE_KEY_PREFIX + scope, JSON.stringify(state));
    } catch {
      // A failing write keeps the previous record; the next run tries again.
    }
  }

  private instanceId(): string {
    const stored = this.deps.storage.get(INSTANCE_KEY);
    if (stored) return stored;
    const id = this.deps.uuid();
    this.deps.storage.set(INSTANCE_KEY, id);
    return id;
  }

  private async runOnce(force: boolean): Promise<boolean> {
    if (this.stopped || this.blocked || !this.settings.enabled) return false;
    const { clock } = this.deps;
    const session = this.deps.session();
    if (!session) {
      this.memo = null;
      this.status.message = '等待登录后备份';
      this.status.lastSuccess = 0;
      return false;
    }
    if (!this.deps.online()) {
      this.status.message = '等待联网后备份';
      return false;
    }
    const generation = this.startGeneration;
    const check = (alsoEnabled = false) => {
      if (this.stopped || generation !== this.startGeneration || this.deps.session()?.identity !== session.identity || (alsoEnabled && !this.settings.enabled)) {
        throw new Aborted();
      }
    };
    const intervalMs = this.settings.hours * HOUR_MS;
    let scope: string | null = null;
    try {
      const instanceId = this.instanceId();
      if (this.memo && this.memo.identity === session.identity) {
        if (!force && clock.now() < this.memo.retryAt) return false;
        scope = this.memo.scope;
        const state = this.readState(scope);
        if (!force && !state.pending && clock.now() - state.lastSuccess < intervalMs) return false;
      } else {
        Object.assign(this.status, { message: '正在核对备份账号', lastSuccess: 0, lastAttempt: 0 });
      }

      const path = '/api/presets/automatic/' + encodeURIComponent(instanceId);
      const server = await this.deps.request(session, 'GET', path);
      check();
      const accountId = isObject(server) ? accountIdOf(server.accountId) : null;
      if (!isObject(server) || server.version !== 1 || server.instanceId !== instanceId || !accountId || !Number.isInteger(server.revision)) {
        throw new Error('服务备份契约不匹配，未上传');
      }
      const revision = server.revision as number;
      scope = encodeURIComponent(JSON.stringify([session.origin, accountId, instanceId]));
      const state = this.readState(scope);
      this.memo = { identity: session.identity, scope, retryAt: 0 };
      Object.assign(this.status, { message: state.error || '等待下次备份', lastSuccess: state.lastSuccess, lastAttempt: state.lastAttempt });

      if (state.pending && state.pending.id === server.snapshotId) {
        const updatedAt = typeof server.updatedAt === 'number' && server.updatedAt > 0 ? server.updatedAt : clock.now();
        const next: BackupState = { lastSuccess: updatedAt, lastAttempt: state.lastAttempt, error: '' };
        this.writeState(scope, next);
        Object.assign(this.status, { message: '自动备份已确认', lastSuccess: updatedAt });
        return true;
      }
      if (!force && !state.pending && clock.now() - state.lastSuccess < intervalMs) return false;

      if (!state.pending) {
        const collected = await this.deps.collect();
        if (!collected) {
          this.status.message = '等待本机配置正确读取，未上传默认空内容';
          return false;
        }
        check(true);
        state.pending = { id: this.deps.uuid(), expectedRevision: revision, payload: sanitisePayload(collected), capturedAt: clock.now() };
        this.writeState(scope, state);
      }
      const pending = state.pending;
      if (pending.expectedRevision !== revision) throw new BackupHttpError(409);
      const payload = sanitisePayload(pending.payload);
      check(true);

      state.lastAttempt = clock.now();
      state.error = '';
      this.writeState(scope, state);
      Object.assign(this.status, { message: '正在备份 RC001 全局、软件场景与微信预设', lastAttempt: state.lastAttempt });

      const saved = await this.deps.request(session, 'PUT', path, {
        accountId,
        expectedRevision: pending.expectedRevision,
        snapshotId: pending.id,
        payload,
      });
      if (!isObject(saved) || saved.version !== 1 || accountIdOf(saved.accountId) !== accountId || saved.instanceId !== instanceId || saved.snapshotId !== pending.id) {
        throw new Error('云端保存结果未核实，待传快照已保留');
      }
      const done: BackupState = { lastSuccess: clock.now(), lastAttempt: state.lastAttempt, error: '' };
      this.writeState(scope, done);
      Object.assign(this.status, { message: '自动备份成功', lastSuccess: done.lastSuccess });
      return true;
    } catch (e) {
      if (e instanceof Aborted) return false;
      const text = failureText(e);
      if (scope !== null) this.writeState(scope, { ...this.readState(scope), error: text });
      if (this.deps.session()?.identity === session.identity) {
        this.status.message = text;
        if (this.memo && this.memo.identity === session.identity) this.memo.retryAt = clock.now() + RETRY_MS;
        else if (scope !== null) this.memo = { identity: session.identity, scope, retryAt: clock.now() + RETRY_MS };
      }
      return false;
    }
  }
}
