import { describe, expect, it, vi } from 'vitest';
import { defineComponent, h, nextTick } from 'vue';
import { mount } from '@vue/test-utils';
import { createRequestGuard } from './lifecycle';

describe('useShellEvent', () => {
  it('unsubscribes at once when the page closed before the subscription completed', async () => {
    let resolveListen!: (u: () => void) => void;
    const unlisten = vi.fn();
    let delivered: ((payload: unknown) => void) | null = null;
    vi.resetModules();
    vi.doMock('./ipc', () => ({
      listen: (_event: string, cb: (p: unknown) => void) => {
        delivered = cb;
        return new Promise((r) => (resolveListen = r));
      },
    }));
    const { useShellEvent } = await import('./lifecycle');
    const seen: unknown[] = [];
    const Page = defineComponent({
      setup() {
        useShellEvent('button-edge', (p) => seen.push(p));
        return () => h('div');
      },
    });
    const wrapper = mount(Page);
    wrapper.unmount();
    resolveListen(unlisten);
    await nextTick();
    await Promise.resolve();
    expect(unlisten).toHaveBeenCalledTimes(1);
    delivered!({ button: 'ok' });
    expect(seen).toEqual([]);
    vi.doUnmock('./ipc');
  });
});

describe('request guard', () => {
  it('drops replies of a superseded request and of a closed page', () => {
    const guard = createRequestGuard();
    const first = guard.begin();
    const second = guard.begin();
    expect(first()).toBe(false);
    expect(second()).toBe(true);
    guard.invalidate();
    expect(second()).toBe(false);
    const third = guard.begin();
    guard.close();
    expect(third()).toBe(false);
  });
});
