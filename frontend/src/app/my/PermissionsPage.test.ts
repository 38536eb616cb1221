import { beforeEach, describe, expect, it, vi } from 'vitest';
import { flushPromises, mount } from '@vue/test-utils';
import { fakeShell } from '../../bridge/ipc.test_support';

vi.mock('../../bridge/ipc', async (original) =>
  (await import('../../bridge/ipc.test_support')).withFakeShell(await original<typeof import('../../bridge/ipc')>()),
);
const { calls } = fakeShell;

const { default: PermissionsPage } = await import('./PermissionsPage.vue');

const ALL = { settings: true, feedback_submit: true, computer: true, home: true, wechat: true };

describe('PermissionsPage', () => {
  beforeEach(() => {
    calls.length = 0;
  });

  it('shows the stored switches and saves the whole set with one switch flipped', async () => {
    let stored = { ...ALL, home: false };
    fakeShell.answer = (command, args) => {
      if (command === 'get_voice_permissions') return stored;
      if (command === 'set_voice_permissions') {
        stored = args?.permissions as typeof stored;
        return stored;
      }
      throw new Error(`Command ${command} not found`);
    };
    const page = mount(PermissionsPage, { props: { runtime: null } });
    await flushPromises();
    const boxes = page.findAll('input[type=checkbox]');
    expect(boxes.map((b) => (b.element as HTMLInputElement).checked)).toEqual([true, true, true, false, true]);
    expect(page.text()).toContain('电脑控制与文件工具');

    await boxes[2].setValue(false);
    await flushPromises();
    expect(calls.at(-1)).toEqual({
      command: 'set_voice_permissions',
      args: { permissions: { settings: true, feedback_submit: true, computer: false, home: false, wechat: true } },
    });
    expect((boxes[2].element as HTMLInputElement).checked).toBe(false);
    expect(page.text()).toContain('权限已保存');
  });

  it('puts a switch back when the save fails', async () => {
    fakeShell.answer = (command) => {
      if (command === 'get_voice_permissions') return ALL;
      throw '权限保存失败';
    };
    const page = mount(PermissionsPage, { props: { runtime: null } });
    await flushPromises();
    const box = page.findAll('input[type=checkbox]')[0];
    await box.setValue(false);
    await flushPromises();
    expect((box.element as HTMLInputElement).checked).toBe(true);
    expect(page.text()).toContain('保存失败，原权限未改变');
  });

  it('offers no switch when the permissions cannot be read', async () => {
    fakeShell.answer = () => {
      throw '语音权限配置无效，原文件已保留';
    };
    const page = mount(PermissionsPage, { props: { runtime: null } });
    await flushPromises();
    expect(page.findAll('input[type=checkbox]').every((b) => (b.element as HTMLInputElement).disabled)).toBe(true);
    expect(page.text()).toContain('权限未读取成功，请重新打开此页');
  });
});
