// The 岚宝AI page's status poll: one read at mount and every 3 s, never two at once, a read
// slower than 2 s counts as failed, and a read overtaken by a newer one, by a change of the
// account hint or of the binding generation is dropped.

import { reactive } from 'vue';
import { bindingOf, statusReplyProblem, type StatusReply, type StatusView } from './radezer_status';

export const POLL_PERIOD_MS = 3000;
export const READ_LIMIT_MS = 2000;

export interface BindingSnapshot {
  hint: string | null;
  generation: number;
}

export interface StatusPollDeps {
  // Updates the binding context and gives the current account hint with its generation.
  updateBinding(): Promise<BindingSnapshot>;
  currentBinding(): BindingSnapshot;
  readStatus(): Promise<StatusReply>;
  report(errorName: string): void;
  onSuccess?(): void;
}

export class StatusPoll {
  readonly view: StatusView = reactive({ readState: 'checking', phase: null, status: null, binding: null }) as StatusView;
  private switchOn = false;
  private inFlight = false;
  private seq = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private stopped = false;
  hint: string | null = null;

  constructor(private readonly deps: StatusPollDeps) {}

  setSwitch(on: boolean): void {
    if (on === this.switchOn && this.view.readState !== 'off') return;
    this.switchOn = on;
    // A switch change drops the read in flight and starts over.
    this.seq++;
    this.inFlight = false;
    Object.assign(this.view, { readState: on ? 'checking' : 'off', phase: null, status: null, binding: null });
    this.pollNow();
  }

  pollNow(): void {
    if (this.stopped) return;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    void this.tick();
  }

  stop(): void {
    this.stopped = true;
    this.seq++;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
  }

  private schedule(): void {
    if (this.stopped || this.timer) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      void this.tick();
    }, POLL_PERIOD_MS);
  }

  private async tick(): Promise<void> {
    if (this.stopped || this.inFlight) return;
    if (!this.switchOn) {
      Object.assign(this.view, { readState: 'off', phase: null, status: null, binding: null });
      this.schedule();
      return;
    }
    const mine = ++this.seq;
    this.inFlight = true;
    try {
      await this.read(mine);
    } finally {
      if (mine === this.seq) {
        this.inFlight = false;
        this.schedule();
      }
    }
  }

  private async read(mine: number): Promise<void> {
    let before: BindingSnapshot;
    let reply: StatusReply;
    try {
      before = await this.deps.updateBinding();
      if (mine !== this.seq) return;
      reply = await withLimit(this.deps.readStatus(), READ_LIMIT_MS);
    } catch (e) {
      if (mine !== this.seq) return;
      this.fail(e instanceof LimitError ? 'timeout' : 'read_failed');
      return;
    }
    const after = this.deps.currentBinding();
    if (mine !== this.seq || after.hint !== before.hint || after.generation !== before.generation) return;
    this.hint = before.hint;
    const binding = bindingOf(reply, before.hint);
    const problem = statusReplyProblem(reply, binding);
    if (problem) {
      this.fail(problem);
      return;
    }
    const phase = reply.phase === 'starting' || reply.phase === 'stopped' || reply.phase === 'unknown' ? reply.phase : 'ready';
    Object.assign(this.view, {
      readState: phase === 'ready' ? 'ready' : 'phase',
      phase,
      status: phase === 'ready' ? reply.status : null,
      binding,
    });
    this.deps.onSuccess?.();
  }

  private fail(errorName: string): void {
    this.deps.report(errorName);
    Object.assign(this.view, { readState: 'failed', phase: null, status: null, binding: null });
  }
}

class LimitError extends Error {}

function withLimit<T>(p: Promise<T>, ms: number): Promise<T> {
  return new Promise<T>((resolve, reject) => {
    const t = setTimeout(() => reject(new LimitError('timeout')), ms);
    p.then(
      (v) => {
        clearTimeout(t);
        resolve(v);
      },
      (e) => {
        clearTimeout(t);
        reject(e);
      },
    );
  });
}
