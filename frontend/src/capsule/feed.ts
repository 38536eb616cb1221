// The capsule's live state: the status read once a second (one read at a time, the next a
// second after the previous ended) together with the scene and automation events. Each
// start opens a new generation; work of an older one is dropped. An event that arrives
// while a read is on its way wins over what that read brings back.

import { reactive } from 'vue';
import type { CapsuleAutomation, CapsuleScene, CapsuleStatus, ConnectionSnapshot } from '../bridge/types';
import type { Unlisten } from '../bridge/ipc';

export const STATUS_PERIOD_MS = 1000;
export const STATUS_UNREADABLE = '状态暂时无法读取';

export interface FeedDeps {
  readStatus(): Promise<CapsuleStatus>;
  readConnection(): Promise<ConnectionSnapshot>;
  listen<T>(event: string, callback: (payload: T) => void): Promise<Unlisten>;
}

export interface FeedState {
  status: CapsuleStatus | null;
  connection: ConnectionSnapshot | null;
  automation: CapsuleAutomation | null;
  error: string;
}

export class CapsuleFeed {
  readonly state: FeedState = reactive({ status: null, connection: null, automation: null, error: '' });
  private generation = 0;
  private running = false;
  private sceneEvents = 0;
  private automationEvents = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private unlisteners: Unlisten[] = [];

  constructor(private readonly deps: FeedDeps) {}

  get isRunning(): boolean {
    return this.running;
  }

  start(): void {
    if (this.running) return;
    this.running = true;
    const generation = ++this.generation;
    const keep = (u: Unlisten) => {
      if (generation === this.generation && this.running) this.unlisteners.push(u);
      else u();
    };
    const ignore = () => undefined;
    this.deps
      .listen<CapsuleScene>('ai-capsule-scene-changed', (scene) => {
        if (generation !== this.generation) return;
        this.applyScene(scene);
      })
      .then(keep, ignore);
    this.deps
      .listen<CapsuleAutomation>('ai-capsule-automation-changed', (automation) => {
        if (generation !== this.generation) return;
        this.state.automation = automation ?? null;
        this.automationEvents++;
      })
      .then(keep, ignore);
    void this.read(generation);
  }

  stop(): void {
    if (!this.running) return;
    this.running = false;
    this.generation++;
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    for (const u of this.unlisteners.splice(0)) u();
  }

  private applyScene(scene: CapsuleScene | null): void {
    if (this.state.status) this.state.status = { ...this.state.status, scene };
    else this.state.status = { bridge_connected: false, status: null, scene };
    this.sceneEvents++;
  }

  private async read(generation: number): Promise<void> {
    const scenesBefore = this.sceneEvents;
    const automationsBefore = this.automationEvents;
    const [status, connection] = await Promise.all([
      this.deps.readStatus().then(
        (s) => ({ ok: true as const, s }),
        () => ({ ok: false as const }),
      ),
      this.deps.readConnection().catch(() => null),
    ]);
    if (generation !== this.generation) return;
    if (status.ok) {
      const next: CapsuleStatus = { ...status.s };
      if (this.sceneEvents !== scenesBefore) next.scene = this.state.status?.scene ?? null;
      this.state.status = next;
      this.state.connection = connection;
      if (this.automationEvents === automationsBefore) this.state.automation = status.s.automation ?? null;
      this.state.error = '';
    } else {
      this.state.status = null;
      this.state.connection = null;
      this.state.error = STATUS_UNREADABLE;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      if (generation === this.generation) void this.read(generation);
    }, STATUS_PERIOD_MS);
  }
}

export interface CollapseView {
  collapsed: boolean;
  edge: string | null;
  sending: boolean;
  error: string;
}

export const COLLAPSE_FAILED = '暂时无法收起浮窗';

// Collapse and expand requests: only the newest one waiting counts, and they go to the back
// end one after another, never two at once.
export class CollapseRequests {
  readonly view: CollapseView = reactive({ collapsed: false, edge: null, sending: false, error: '' });
  private waiting: { collapsed: boolean; dockOnly: boolean } | null = null;
  private closed = false;

  constructor(private readonly send: (collapsed: boolean, dockOnly: boolean) => Promise<{ collapsed: boolean; edge: string | null }>) {}

  get vertical(): boolean {
    return this.view.collapsed && (this.view.edge === 'left' || this.view.edge === 'right');
  }

  request(collapsed: boolean, dockOnly: boolean): Promise<void> {
    this.waiting = { collapsed, dockOnly };
    return this.view.sending ? Promise.resolve() : this.pump();
  }

  close(): void {
    this.closed = true;
    this.waiting = null;
  }

  private async pump(): Promise<void> {
    this.view.sending = true;
    try {
      while (this.waiting && !this.closed) {
        const next = this.waiting;
        this.waiting = null;
        try {
          const reply = await this.send(next.collapsed, next.dockOnly);
          if (this.closed) return;
          this.view.collapsed = reply?.collapsed === true;
          this.view.edge = typeof reply?.edge === 'string' ? reply.edge : null;
          this.view.error = '';
        } catch {
          if (this.closed) return;
          this.view.error = COLLAPSE_FAILED;
        }
      }
    } finally {
      this.view.sending = false;
    }
  }
}
