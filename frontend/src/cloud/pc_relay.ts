// Relays PC commands that cloud automations queue for this computer to the assistant: each
// command's text goes to the bridge's /chat, and the outcome is acknowledged to the service.
// A command the bridge did not answer stays pending at the service and comes back with a
// later poll; so does every command the bridge client refuses to send because the assistant is
// not ready (the command texts are the user's own: they go to the managed assistant only).

import { CloudClient, replySucceeded } from '../bridge/cloud';
import { sessionToken } from './account';
import { postToBridge, type BridgePost } from './bridge_link';

export const FIRST_POLL_MS = 8000;
export const POLL_PERIOD_MS = 20000;
export const RELAY_TIMEOUT_MS = 10000;

export interface RelayDeps {
  client: Pick<CloudClient, 'automation'>;
  post: BridgePost;
  sessionToken(): string | null;
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export interface RelayOutcome {
  ok: boolean;
  result: string;
}

export class PcCommandRelay {
  private generation = 0;
  private stopped = true;
  private polling = false;
  private timer: unknown = null;

  constructor(private readonly deps: RelayDeps) {}

  start(): void {
    this.stop();
    this.stopped = false;
    this.schedule(FIRST_POLL_MS);
  }

  stop(): void {
    this.stopped = true;
    this.generation += 1;
    if (this.timer !== null) this.deps.clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(ms: number): void {
    const generation = this.generation;
    this.timer = this.deps.setTimeout(() => {
      if (generation !== this.generation) return;
      void this.poll().finally(() => {
        if (!this.stopped && generation === this.generation) this.schedule(POLL_PERIOD_MS);
      });
    }, ms);
  }

  async poll(): Promise<void> {
    if (this.polling || this.stopped) return;
    const token = this.deps.sessionToken();
    if (!token) return;
    this.polling = true;
    const generation = this.generation;
    const current = () => !this.stopped && generation === this.generation && this.deps.sessionToken() === token;
    try {
      const reply = await this.deps.client.automation<{ commands?: unknown }>('GET', '/api/auto/pc/pending', token, { timeoutMs: RELAY_TIMEOUT_MS });
      if (reply.status < 200 || reply.status >= 300 || !replySucceeded(reply.body)) return;
      const commands = Array.isArray(reply.body?.commands) ? reply.body.commands : [];
      for (const command of commands) {
        if (!current()) return;
        if (!command || typeof command !== 'object' || typeof command.text !== 'string') continue;
        const outcome = await this.relay(command.text);
        if (outcome === null || !current()) continue;
        await this.deps.client
          .automation('POST', '/api/auto/pc/ack', token, { body: { id: command.id, ...outcome }, timeoutMs: RELAY_TIMEOUT_MS })
          .catch(() => null);
      }
    } catch {
      // The service did not answer: the next poll tries again.
    } finally {
      this.polling = false;
    }
  }

  // The bridge's answer to one command; null when it did not answer (nothing is acknowledged).
  private async relay(text: string): Promise<RelayOutcome | null> {
    let reply;
    try {
      reply = await this.deps.post('/chat', { text }, RELAY_TIMEOUT_MS);
    } catch {
      return null;
    }
    if (reply.status < 200 || reply.status >= 300) return { ok: false, result: '桥接返回 HTTP ' + reply.status };
    const ok = (reply.body as { ok?: unknown } | null)?.ok;
    return ok === false ? { ok: false, result: '岚宝拒绝了指令' } : { ok: true, result: '已交给岚宝执行' };
  }
}

export function defaultRelay(): PcCommandRelay {
  return new PcCommandRelay({
    client: new CloudClient(),
    post: postToBridge,
    sessionToken,
    setTimeout: (fn, ms) => setTimeout(fn, ms),
    clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
  });
}
