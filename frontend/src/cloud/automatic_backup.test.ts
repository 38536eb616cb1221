import { describe, expect, it } from 'vitest';
import { NetworkError } from '../bridge/http';
import type { AccountSession } from './account';
import {
  AutomaticBackup,
  BackupHttpError,
  SETTINGS_KEY,
  STATE_KEY_PREFIX,
  type BackupClock,
  type BackupDeps,
  type BackupRequest,
} from './automatic_backup';
import type { BackupPayload } from './backup_payload';

class ManualBackupClock implements BackupClock {
  t = 1_700_000_000_000;
  private timers: { at: number; fn: () => void; every?: number; id: number }[] = [];
  private next = 1;
  now = () => this.t;
  setTimeout = (fn: () => void, ms: number) => this.add(fn, ms);
  setInterval = (fn: () => void, ms: number) => this.add(fn, ms, ms);
  clearTimeout = (h: unknown) => void (this.timers = this.timers.filter((t) => t.id !== h));
  clearInterval = (h: unknown) => this.clearTimeout(h);
  private add(fn: () => void, ms: number, every?: number) {
    const id = this.next++;
    this.timers.push({ at: this.t + ms, fn, every, id });
    return id;
  }
  async advance(ms: number) {
    const end = this.t + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at)[0];
      if (!due) break;
      this.t = due.at;
      if (due.every) due.at += due.every;
      else this.timers = this.timers.filter((t) => t !== due);
      due.fn();
      await settle();
    }
    this.t = end;
    await settle();
  }
}

const settle = async () => {
  for (let i = 0; i < 20; i++) await Promise.resolve();
};

const PAYLOAD: BackupPayload = { enabled: true, actions: { ok: { single: { type: 'shortcut', chord: { keys: ['enter'] } } } } };
const SESSION: AccountSession = { origin: 'https://a.test', token: 't', identity: '["https://a.test","t"]' };

// The account's server copy of one instance, with what each request did.
class BackupServer {
  revision = 0;
  snapshotId: string | null = null;
  updatedAt = 0;
  puts = 0;
  // Set to make the next PUT apply and then lose its reply; or fail every request.
  loseNextReply = false;
  failWith: unknown = null;
  hang = false;
  request: BackupRequest = async (_session, method, path, body) => {
    if (this.hang) return new Promise(() => {});
    if (this.failWith) throw this.failWith;
    const instanceId = decodeURIComponent(path.split('/').pop()!.split('?')[0]);
    if (method === 'GET') return { version: 1, instanceId, accountId: '10001', revision: this.revision, snapshotId: this.snapshotId, updatedAt: this.updatedAt };
    const b = body as { expectedRevision: number; snapshotId: string };
    if (b.expectedRevision !== this.revision) throw new BackupHttpError(409);
    this.puts += 1;
    this.revision += 1;
    this.snapshotId = b.snapshotId;
    this.updatedAt = 1_700_000_500_000;
    if (this.loseNextReply) {
      this.loseNextReply = false;
      throw new NetworkError('connection closed', false);
    }
    return { version: 1, accountId: '10001', instanceId, snapshotId: b.snapshotId };
  };
}

function controller(store: Map<string, string>, server: BackupServer, clock = new ManualBackupClock(), session: AccountSession | null = SESSION) {
  let n = 0;
  const deps: BackupDeps = {
    storage: { get: (k) => store.get(k) ?? null, set: (k, v) => void store.set(k, v) },
    session: () => session,
    clock,
    uuid: () => `uuid-${++n}-${store.size}`,
    online: () => true,
    request: (...args) => server.request(...args),
    collect: async () => PAYLOAD,
    apply: async () => {},
  };
  return { backup: new AutomaticBackup(deps), clock };
}

const stateOf = (store: Map<string, string>) =>
  JSON.parse([...store].find(([k]) => k.startsWith(STATE_KEY_PREFIX))![1]) as { pending?: { id: string }; error: string };

describe('automatic backup', () => {
  it('uploads once, then waits for the interval', async () => {
    const store = new Map<string, string>();
    const server = new BackupServer();
    const { backup, clock } = controller(store, server);
    backup.start();
    await settle();
    expect(backup.status.message).toBe('自动备份成功');
    expect(server.puts).toBe(1);
    await clock.advance(60000 * 5);
    expect(server.puts).toBe(1);
    await clock.advance(24 * 3600000);
    expect(server.puts).toBe(2);
    backup.stop();
  });

  it('confirms after a restart a PUT whose reply was lost, without uploading again', async () => {
    const store = new Map<string, string>();
    const server = new BackupServer();
    server.loseNextReply = true;
    const first = controller(store, server);
    first.backup.start();
    await settle();
    expect(first.backup.status.message).toBe('备份未完成，原备份已保留');
    expect(stateOf(store).pending).toBeDefined();
    first.backup.stop();

    const second = controller(store, server);
    second.backup.start();
    await settle();
    expect(second.backup.status.message).toBe('自动备份已确认');
    expect(second.backup.status.lastSuccess).toBe(server.updatedAt);
    expect(server.puts).toBe(1);
    expect(stateOf(store).pending).toBeUndefined();
    second.backup.stop();
  });

  it('keeps the snapshot when the server revision moved since it was taken', async () => {
    const store = new Map<string, string>();
    const server = new BackupServer();
    server.failWith = new NetworkError('down', false);
    const { backup, clock } = controller(store, server);
    backup.start();
    await settle();
    // Learn the scope while the server is reachable but the PUT fails.
    server.failWith = null;
    server.loseNextReply = false;
    const put = server.request;
    server.request = async (s, m, p, b) => {
      if (m === 'PUT') throw new NetworkError('down', false);
      return put(s, m, p, b);
    };
    await backup.run(true);
    const pendingId = stateOf(store).pending!.id;
    // Another device moved the server copy on.
    server.revision = 5;
    server.request = put;
    await clock.advance(15 * 60000);
    await backup.run(true);
    expect(backup.status.message).toBe('备份版本冲突，已保留云端较新内容和本机待传快照');
    expect(stateOf(store).pending!.id).toBe(pendingId);
    expect(stateOf(store).error).toBe('备份版本冲突，已保留云端较新内容和本机待传快照');
    expect(server.puts).toBe(0);
    backup.stop();
  });

  it.each<[unknown, string]>([
    [new BackupHttpError(401), '登录已失效，等待重新登录'],
    [new BackupHttpError(404), '服务尚未支持自动备份，未上传'],
    [new BackupHttpError(413), '备份过大，原备份已保留'],
    [new BackupHttpError(502), '云端备份未确认，原备份已保留'],
    [new Error('云端备份未保存，原备份已保留'), '云端备份未保存，原备份已保留'],
    [new NetworkError('timeout', true), '备份未完成，原备份已保留'],
  ])('words a failure %s and waits 15 minutes before retrying', async (error, text) => {
    const store = new Map<string, string>();
    const server = new BackupServer();
    const { backup, clock } = controller(store, server);
    backup.start();
    await settle();
    server.revision = 1; // fresh upload needed after the interval
    await clock.advance(24 * 3600000 - 60000);
    server.failWith = error;
    await clock.advance(60000);
    expect(backup.status.message).toBe(text);
    server.failWith = null;
    const puts = server.puts;
    await clock.advance(14 * 60000);
    expect(server.puts).toBe(puts);
    await clock.advance(2 * 60000);
    expect(backup.status.message).toBe('自动备份成功');
    backup.stop();
  });

  it('refuses a server reply of another shape', async () => {
    const store = new Map<string, string>();
    const server = new BackupServer();
    const { backup } = controller(store, server);
    server.request = async () => ({ version: 1, instanceId: 'other', accountId: '0123', revision: 0 });
    backup.start();
    await settle();
    expect(backup.status.message).toBe('服务备份契约不匹配，未上传');
    backup.stop();
  });

  it.each([0, 169, 1.5])('refuses the interval %s', (hours) => {
    const { backup } = controller(new Map(), new BackupServer());
    expect(() => backup.configure(true, hours)).toThrow('备份间隔须为 1–168 小时');
  });

  it('accepts the interval bounds and stores them', () => {
    const store = new Map<string, string>();
    const { backup } = controller(store, new BackupServer());
    backup.configure(false, 168);
    backup.configure(false, 1);
    expect(JSON.parse(store.get(SETTINGS_KEY)!)).toEqual({ enabled: false, hours: 1 });
    expect(backup.status.message).toBe('自动备份已关闭');
  });

  it('blocks on unreadable stored settings until configured', async () => {
    const store = new Map([[SETTINGS_KEY, JSON.stringify({ enabled: true, hours: 500 })]]);
    const server = new BackupServer();
    const { backup } = controller(store, server);
    expect(backup.status.message).toBe('备份设置读取失败，未开始自动上传');
    backup.start();
    await settle();
    expect(server.puts).toBe(0);
    backup.configure(true, 24);
    await settle();
    expect(server.puts).toBe(1);
    backup.stop();
  });

  it('gives up a flush after 1800 ms and says so', async () => {
    const store = new Map<string, string>();
    const server = new BackupServer();
    const { backup, clock } = controller(store, server);
    backup.start();
    await settle();
    server.hang = true;
    const flushed = backup.flush();
    await clock.advance(1799);
    await clock.advance(1);
    expect(await flushed).toBe(false);
    expect(backup.status.message).toBe('退出前备份未确认，本机预设已保留');
    expect(stateOf(store).error).toBe('退出前备份未确认，本机预设已保留');
    backup.stop();
  });

  it('waits for a sign-in and never uploads without a session', async () => {
    const server = new BackupServer();
    const { backup } = controller(new Map(), server, new ManualBackupClock(), null);
    backup.start();
    await settle();
    expect(backup.status.message).toBe('等待登录后备份');
    expect(server.puts).toBe(0);
    backup.stop();
  });
});
