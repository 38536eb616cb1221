import { describe, expect, it, vi } from 'vitest';
import { AssistantNotReady } from '../bridge/assistant';
import { NetworkError, type JsonReply } from '../bridge/http';
import { PcCommandRelay, type RelayDeps } from './pc_relay';
import { startSessionSync, type SessionSyncDeps } from './session_sync';
import { ServiceRunner, MODULE_SERVICES } from '../app/services';

const flush = async () => {
  for (let i = 0; i < 30; i++) await Promise.resolve();
};

const reply = (status: number, body: unknown): JsonReply<unknown> => ({ status, body, isJson: true });

function relayFixture(bridge: (path: string, body: unknown) => Promise<JsonReply<unknown>>) {
  const acks: unknown[] = [];
  const automation = vi.fn(async (method: string, _path: string, _token: string, call?: { body?: unknown }) => {
    if (method === 'GET') return reply(200, { ok: true, commands: [{ id: 1, text: '打开记事本' }, { id: 2, text: '关灯' }] });
    acks.push(call?.body);
    return reply(200, { ok: true });
  });
  const deps: RelayDeps = {
    client: { automation } as unknown as RelayDeps['client'],
    post: vi.fn(bridge),
    sessionToken: () => 'session',
    setTimeout: () => 0,
    clearTimeout: () => {},
  };
  const relay = new PcCommandRelay(deps);
  relay.start();
  return { relay, acks, deps, automation };
}

describe('PC-command relay', () => {
  it.each<[string, () => Promise<JsonReply<unknown>>, unknown[]]>([
    ['acknowledges what the bridge accepted', async () => reply(200, { reply: '好的' }), [
      { id: 1, ok: true, result: '已交给岚宝执行' },
      { id: 2, ok: true, result: '已交给岚宝执行' },
    ]],
    ['passes on a refusal', async () => reply(200, { ok: false }), [
      { id: 1, ok: false, result: '岚宝拒绝了指令' },
      { id: 2, ok: false, result: '岚宝拒绝了指令' },
    ]],
    ['passes on a bridge status', async () => reply(503, null), [
      { id: 1, ok: false, result: '桥接返回 HTTP 503' },
      { id: 2, ok: false, result: '桥接返回 HTTP 503' },
    ]],
    ['acknowledges nothing while the bridge is down', async () => {
      throw new NetworkError('connection refused', false);
    }, []],
    ['acknowledges nothing while the assistant is not ready (the bridge client sends nothing)', async () => {
      throw new AssistantNotReady();
    }, []],
  ])('%s', async (_name, bridge, expected) => {
    const { relay, acks } = relayFixture(bridge);
    await relay.poll();
    expect(acks).toEqual(expected);
  });

  it('stops relaying once stopped', async () => {
    const { relay, acks, deps } = relayFixture(async () => reply(200, {}));
    relay.stop();
    await relay.poll();
    expect(deps.post).not.toHaveBeenCalled();
    expect(acks).toEqual([]);
  });
});

function syncFixture(ready: boolean) {
  const events = new EventTarget();
  const posts: [string, unknown][] = [];
  // The bridge client refuses every call while the assistant is not ready.
  const deps: SessionSyncDeps = {
    post: async (path, body) => {
      if (!ready) throw new AssistantNotReady();
      posts.push([path, body]);
      return reply(200, { ok: true });
    },
    binding: { update: vi.fn(async () => null) },
    accountKey: () => 'key',
    accountTokenForBase: () => 'account',
    accountToken: () => 'account',
    sessionToken: () => 'session',
    setInterval: () => 0,
    clearInterval: () => {},
    events,
  };
  return { deps, posts, events };
}

describe('bridge session sync', () => {
  it('posts the tokens, and empty ones at stop', async () => {
    const { deps, posts, events } = syncFixture(true);
    const stop = startSessionSync(deps);
    await flush();
    expect(posts).toEqual([
      ['/desktop-voice-session', { token: 'account' }],
      ['/cloud-session', { token: 'session' }],
      ['/attendance-account', { action: 'cloud_sync', cloud_token: 'account' }],
    ]);
    posts.length = 0;
    events.dispatchEvent(new Event('mivora.cloud-session-changed'));
    await flush();
    expect(posts).toHaveLength(3);
    posts.length = 0;
    await stop();
    expect(posts).toEqual([
      ['/desktop-voice-session', { token: '' }],
      ['/cloud-session', { token: '' }],
    ]);
    expect(deps.binding.update).toHaveBeenLastCalledWith(null);
  });

  it('posts nothing while the assistant is not ready, but keeps the binding context current', async () => {
    const { deps, posts } = syncFixture(false);
    const stop = startSessionSync(deps);
    await flush();
    await stop();
    expect(posts).toEqual([]);
    expect(deps.binding.update).toHaveBeenCalledWith('key');
  });
});

describe('module services', () => {
  it('starts the relay only with its whole set of modules', () => {
    const started: string[] = [];
    const services = MODULE_SERVICES.map((s) => ({ ...s, start: () => (started.push(s.name), () => {}) }));
    const runner = new ServiceRunner(services);
    const on = (set: string[]) => (id: string) => set.includes(id);
    runner.update(true, on(['cloud', 'radezer', 'mcp']));
    expect(started).not.toContain('pc_command_relay');
    runner.update(true, on(['cloud', 'radezer', 'mcp', 'cloud_automation']));
    expect(started).toContain('pc_command_relay');
  });
});
