// The capture window's behaviour: a one-line box that the input method types the remote's
// voice into (or the user types into), sent to the assistant when the voice key is released,
// on Enter, or after a pause in typing; then the window hides. A draft survives a reload.

import { reactive } from 'vue';
import { userErrorText } from '../bridge/failure';

export const DRAFT_KEY = 'quelto-radezer-capture-draft';
export const DRAFT_MAX_AGE_MS = 15000;
export const POLL_MS = 300;
export const SETTLE_STEP_MS = 150;
export const SETTLE_QUIET_MS = 900;
export const SETTLE_LIMIT_MS = 4000;
export const IDLE_SEND_MS = 4000;
export const HIDE_AFTER_FAILURE_MS = 4000;
export const FIRST_SEND_DELAY_MS = 600;

export const STATUS_INITIAL = '按住语音键说话，松开后自动发给岚宝…';
export const STATUS_SENDING = '正在发送给岚宝…';
export const STATUS_LISTENING = '正在听…松开语音键后自动发送';
export const STATUS_SETTLING = '正在整理文字…';
export const STATUS_IDLE = '按住语音键说话，或输入后回车发给岚宝';

export interface CaptureDeps {
  voiceState(): Promise<string>;
  send(text: string): Promise<unknown>;
  hide(): Promise<unknown>;
  report(event: string, phase: string, result: string, reason: string): void;
  focusBox(): void;
  storage: Pick<Storage, 'getItem' | 'setItem' | 'removeItem'> | null;
  now(): number;
}

export interface CaptureState {
  text: string;
  status: string;
  sending: boolean;
}

// A draft is the box's text and when it was typed; `failed` marks a text whose send failed,
// which only the user sends again.
export interface Draft {
  text: string;
  failed: boolean;
}

export function readDraft(storage: CaptureDeps['storage'], now: number): Draft | null {
  try {
    const raw = storage?.getItem(DRAFT_KEY);
    if (!raw) return null;
    const draft = JSON.parse(raw) as { text?: unknown; at?: unknown; failed?: unknown };
    if (typeof draft?.text !== 'string' || draft.text === '' || typeof draft.at !== 'number') return null;
    if (!Number.isFinite(draft.at) || now - draft.at > DRAFT_MAX_AGE_MS) return null;
    return { text: draft.text, failed: draft.failed === true };
  } catch {
    return null;
  }
}

// The back end words a failed send as its message, then ": " and what it found (who holds the
// bridge port, the HTTP client's error): the line shows the message alone; the whole error
// goes to the console.
export function sendFailureText(error: unknown): string {
  const text = userErrorText(error, '操作未完成');
  const detail = text.indexOf(': ');
  return detail > 0 ? text.slice(0, detail).trim() : text;
}

const sleep = (ms: number) => new Promise<void>((done) => setTimeout(done, ms));

export class CaptureController {
  readonly state: CaptureState = reactive({ text: '', status: STATUS_INITIAL, sending: false });
  private finalising = false;
  private failed = false;
  private streaming = false;
  private lastTyping = 0;
  private lastVoice: string | null = null;
  private pollTimer: ReturnType<typeof setTimeout> | null = null;
  private timers = new Set<ReturnType<typeof setTimeout>>();
  private stopped = false;

  constructor(private readonly deps: CaptureDeps) {}

  get isFinalising(): boolean {
    return this.finalising;
  }

  saveDraft(): void {
    try {
      this.deps.storage?.setItem(DRAFT_KEY, JSON.stringify({ text: this.state.text, at: this.deps.now() }));
    } catch {
      // the box still holds the text
    }
  }

  // Marks the stored draft as a failed send, keeping its text and time: a reload shows it
  // in the box and leaves the sending to the user.
  markDraftFailed(): void {
    try {
      const raw = this.deps.storage?.getItem(DRAFT_KEY);
      if (!raw) return;
      const draft = JSON.parse(raw) as Record<string, unknown>;
      this.deps.storage?.setItem(DRAFT_KEY, JSON.stringify({ ...draft, failed: true }));
    } catch {
      // the box still holds the text
    }
  }

  removeDraft(): void {
    try {
      this.deps.storage?.removeItem(DRAFT_KEY);
    } catch {
      // nothing to keep
    }
  }

  // One input event in the box (typed, pasted or put there by the input method).
  input(text: string): void {
    this.state.text = text;
    this.failed = false;
    this.saveDraft();
    this.deps.report('capture_input', 'completed', 'passed', 'chars' + text.length);
    this.lastTyping = this.deps.now();
  }

  // Waits until the input method stopped typing: the box unchanged for the quiet time, or
  // the limit reached. Returns the trimmed text.
  async settle(): Promise<string> {
    const started = this.deps.now();
    let seen = this.state.text;
    let quietSince = started;
    for (;;) {
      await sleep(SETTLE_STEP_MS);
      const now = this.deps.now();
      if (this.state.text !== seen) {
        seen = this.state.text;
        quietSince = now;
        this.saveDraft();
      }
      if (now - quietSince >= SETTLE_QUIET_MS || now - started >= SETTLE_LIMIT_MS) break;
    }
    return this.state.text.trim();
  }

  // Sends what the box holds and hides the window. One at a time: a call while one runs
  // does nothing.
  async finalise(skipSettle: boolean, hideWhenEmpty = false): Promise<void> {
    if (this.finalising) return;
    this.finalising = true;
    // A new attempt replaces the last failure's line.
    this.failed = false;
    const statusBefore = this.state.status;
    this.state.sending = true;
    this.state.status = STATUS_SENDING;
    let text = '';
    try {
      text = skipSettle ? this.state.text.trim() : await this.settle();
      this.state.text = '';
      if (text !== '') {
        await this.deps.send(text);
        this.deps.report('capture_finalize', 'completed', 'passed', 'sent' + text.length);
        this.removeDraft();
      } else if (!hideWhenEmpty) {
        this.state.status = '';
        this.deps.report('capture_finalize', 'completed', 'unknown', 'empty_text');
      } else {
        this.state.status = statusBefore;
      }
      await this.deps.hide();
    } catch (e) {
      this.deps.report('capture_finalize', 'completed', 'failed', 'send_failed');
      console.warn('capture finalize failed:', e instanceof Error ? e.message : String(e));
      // The text stays in the box for the user to send again (Enter, the button, or more
      // typing, which arms the idle send anew); neither the poll nor a reload sends it on its
      // own. Its draft keeps the time of the typing: like any draft, it is valid 15 s from then.
      this.failed = true;
      this.markDraftFailed();
      this.state.status = '发送失败：' + sendFailureText(e);
      if (this.state.text === '') this.state.text = text;
      this.later(HIDE_AFTER_FAILURE_MS, () => void this.deps.hide().catch(() => undefined));
    } finally {
      this.state.sending = false;
      // Cleared, so the next dictation in this same page is sent too.
      this.finalising = false;
    }
  }

  enter(): void {
    if (this.state.sending) return;
    this.deps.report('capture_key', 'completed', 'passed', 'enter_send');
    void this.finalise(true, true);
  }

  escape(): void {
    this.state.text = '';
    this.removeDraft();
    void this.deps.hide().catch(() => undefined);
  }

  // Mount: the draft back into the box, one snapshot read (a draft left by an interrupted
  // dictation is sent; one whose send failed waits for the user), then the poll.
  async start(): Promise<void> {
    const draft = readDraft(this.deps.storage, this.deps.now());
    if (draft !== null) this.state.text = draft.text;
    let voice: string | null = null;
    try {
      voice = await this.deps.voiceState();
    } catch {
      voice = null;
    }
    if (this.stopped) return;
    if (voice !== 'streaming' && draft !== null && !draft.failed) this.later(FIRST_SEND_DELAY_MS, () => void this.finalise(false));
    this.schedulePoll(0);
  }

  stop(): void {
    this.stopped = true;
    if (this.pollTimer) clearTimeout(this.pollTimer);
    this.pollTimer = null;
    for (const t of this.timers) clearTimeout(t);
    this.timers.clear();
  }

  private later(ms: number, run: () => void): void {
    const t = setTimeout(() => {
      this.timers.delete(t);
      if (!this.stopped) run();
    }, ms);
    this.timers.add(t);
  }

  private schedulePoll(ms: number): void {
    if (this.stopped) return;
    this.pollTimer = setTimeout(() => void this.poll(), ms);
  }

  async poll(): Promise<void> {
    this.pollTimer = null;
    let voice: string | null = null;
    try {
      voice = await this.deps.voiceState();
    } catch {
      voice = null; // a failed read changes nothing
    }
    if (this.stopped) return;
    if (voice !== null) this.onVoice(voice);
    this.schedulePoll(POLL_MS);
  }

  private onVoice(voice: string): void {
    if (voice !== this.lastVoice) {
      this.lastVoice = voice;
      const result = voice === 'streaming' ? 'passed' : voice === 'idle' ? 'unknown' : 'failed';
      this.deps.report('capture_voice', 'completed', result, 'state.' + voice);
    }
    const streaming = voice === 'streaming';
    const ended = this.streaming && !streaming;
    this.streaming = streaming;
    if (streaming) {
      this.failed = false;
      this.state.status = STATUS_LISTENING;
      this.deps.focusBox();
      return;
    }
    if (ended) {
      this.state.status = STATUS_SETTLING;
      void this.finalise(false);
      return;
    }
    // A send in progress or a failure keeps its own line.
    if (!this.finalising && !this.failed) this.state.status = STATUS_IDLE;
    if (
      !this.finalising &&
      !this.failed &&
      this.state.text.trim() !== '' &&
      this.lastTyping > 0 &&
      this.deps.now() - this.lastTyping >= IDLE_SEND_MS
    ) {
      this.deps.report('capture_finalize', 'started', 'unknown', 'idle_timeout');
      void this.finalise(true);
    }
  }
}
