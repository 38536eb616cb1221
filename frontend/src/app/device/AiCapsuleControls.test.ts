import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { createPinia, setActivePinia } from 'pinia';
import { fakeShell } from '../../bridge/ipc.test_support';

vi.mock('../../bridge/ipc', async (original) =>
  (await import('../../bridge/ipc.test_support')).withFakeShell(await original<typeof import('../../bridge/ipc')>()),
);
const { calls } = fakeShell;
const { default: AiCapsuleControls } = await import('./AiCapsuleControls.vue');
const { useCapsuleStore } = await import('../../stores/capsule');

const SETTINGS = {
  enabled: false,
  content: { transcription: true, ai_reply: true, software_status: true, key_scene: true },
  appearance: { size: 'small', response_effect: 'shake' },
  position: null,
};

beforeEach(() => {
  setActivePinia(createPinia());
  calls.length = 0;
});

describe('capsule controls', () => {
  it('switch the capsule on; a refusal puts the switch back and shows why', async () => {
    let refuse = false;
    fakeShell.answer = (c, a) => {
      if (c === 'get_ai_capsule_settings') return SETTINGS;
      if (c === 'set_ai_capsule_settings') {
        if (refuse) throw new Error('无法同步字幕显示设置');
        return { ...SETTINGS, ...(a!.settings as object) };
      }
    };
    const store = useCapsuleStore();
    const w = mount(AiCapsuleControls);
    const box = () => w.find<HTMLInputElement>('[data-testid="capsule-switch"]');
    expect(box().element.disabled).toBe(true); // nothing read yet
    await store.load();
    await flushPromises();
    await box().setValue(true);
    await flushPromises();
    expect(calls.at(-1)).toEqual({ command: 'set_ai_capsule_settings', args: { settings: { enabled: true } } });
    expect(box().element.checked).toBe(true);

    refuse = true;
    await box().setValue(false);
    await flushPromises();
    expect(box().element.checked).toBe(true);
    expect(w.find('[data-testid="capsule-controls-error"]').text()).toBe('无法同步字幕显示设置');

    await w.find('button.link').trigger('click');
    expect(w.emitted('navigate')).toEqual([['ai-work']]);
    w.unmount();
  });
});
