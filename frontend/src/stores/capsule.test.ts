import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { createPinia, setActivePinia } from 'pinia';
import { fakeShell } from '../bridge/ipc.test_support';
import type { CapsuleSettings } from '../bridge/types';

vi.mock('../bridge/ipc', async (original) =>
  (await import('../bridge/ipc.test_support')).withFakeShell(await original<typeof import('../bridge/ipc')>()),
);
const { calls } = fakeShell;
const { useCapsuleStore } = await import('./capsule');

const settings = (enabled: boolean): CapsuleSettings => ({
  enabled,
  content: { transcription: true, ai_reply: true, software_status: true, key_scene: true },
  appearance: { size: 'small', response_effect: 'shake' },
  position: null,
});

function inTheShell(on: boolean) {
  if (on) window.__QUELTO__ = { config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null } };
  else delete window.__QUELTO__;
}

beforeEach(() => {
  setActivePinia(createPinia());
  calls.length = 0;
  fakeShell.listeners.clear();
  inTheShell(true);
});
afterEach(() => inTheShell(false));

describe('capsule settings store', () => {
  it('a read that was overtaken by an event never puts the older value back', async () => {
    let answer!: (s: CapsuleSettings) => void;
    fakeShell.answer = (c) => {
      if (c === 'get_ai_capsule_settings') return new Promise((r) => (answer = r));
    };
    const s = useCapsuleStore();
    const cancel = s.subscribe();
    await vi.waitFor(() => expect(calls.map((c) => c.command)).toEqual(['get_ai_capsule_settings']));
    fakeShell.listeners.get('ai-capsule-settings-changed')!(settings(true));
    answer(settings(false));
    await vi.waitFor(() => expect(s.enabled).toBe(true));
    await new Promise((r) => setTimeout(r, 0));
    expect(s.enabled).toBe(true);
    cancel();
    expect(fakeShell.listeners.has('ai-capsule-settings-changed')).toBe(false);
  });

  it('saves a patch only after loading and one at a time, and shows a refusal', async () => {
    let saving!: (s: CapsuleSettings) => void;
    fakeShell.answer = (c) => {
      if (c === 'get_ai_capsule_settings') return settings(false);
      if (c === 'set_ai_capsule_settings') return new Promise((r) => (saving = r));
    };
    const s = useCapsuleStore();
    expect(await s.set({ enabled: true })).toBe(false);
    expect(calls).toEqual([]);
    await s.load();
    const first = s.setEnabled(true);
    expect(await s.set({ content: { ai_reply: false } })).toBe(false);
    saving(settings(true));
    expect(await first).toBe(true);
    expect(calls.filter((c) => c.command === 'set_ai_capsule_settings').map((c) => c.args)).toEqual([{ settings: { enabled: true } }]);
    expect(s.enabled).toBe(true);

    fakeShell.answer = () => {
      throw new Error('创建字幕浮窗失败：no display');
    };
    expect(await s.setEnabled(false)).toBe(false);
    expect(s.error).toBe('创建字幕浮窗失败：no display');
    expect(s.enabled).toBe(true);
  });

  it('outside the desktop client the load fails with the preview text', async () => {
    inTheShell(false);
    const { previewInvoke } = await import('../bridge/preview');
    fakeShell.answer = (c, a) => previewInvoke(c, a);
    const s = useCapsuleStore();
    s.subscribe();
    await vi.waitFor(() => expect(s.error).toBe('请在岚咏桌面客户端中设置 AI胶囊。'));
  });

  it('a subscription cancelled before it stood is dropped and loads nothing', async () => {
    const s = useCapsuleStore();
    const cancel = s.subscribe(); // the listener is asked for, not yet in place
    cancel();
    await new Promise((r) => setTimeout(r, 0));
    expect(fakeShell.listeners.size).toBe(0);
    expect(calls).toEqual([]);
  });
});
