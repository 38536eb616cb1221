import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeShell } from './ipc.test_support';

vi.mock('./ipc', async (original) => (await import('./ipc.test_support')).withFakeShell(await original<typeof import('./ipc')>()));

const { commands } = await import('./commands');

const MAPPINGS = { enabled: true, actions: { back: { single: { type: 'disabled' as const } } } };
const BINDINGS = { single: 'toggle_ai', double: 'none', long: 'open_mivora' };

// Inside the shell each wrapper sends its command with the argument object the back end reads.
describe('command wrappers', () => {
  beforeEach(() => {
    fakeShell.calls.length = 0;
    fakeShell.answer = () => null;
  });

  it.each([
    ['get_g10_keys_status', () => commands.getG10KeysStatus(), undefined],
    ['set_g10_keys_enabled', () => commands.setG10KeysEnabled(false), { enabled: false }],
    ['get_q5_keys_status', () => commands.getQ5KeysStatus(), undefined],
    ['set_q5_keys_enabled', () => commands.setQ5KeysEnabled(true), { enabled: true }],
    ['t1_consumer_mapping_test', () => commands.t1ConsumerMappingTest(null), { enabled: null }],
    ['t1_consumer_mapping_test', () => commands.t1ConsumerMappingTest(true), { enabled: true }],
    ['t1_mapping_configuration', () => commands.t1MappingConfiguration('load'), { action: 'load' }],
    ['t1_mapping_configuration', () => commands.t1MappingConfiguration('save', MAPPINGS), { action: 'save', mappings: MAPPINGS }],
    ['q5_mapping_configuration', () => commands.q5MappingConfiguration('reset'), { action: 'reset' }],
    ['q5_mapping_configuration', () => commands.q5MappingConfiguration('save', MAPPINGS), { action: 'save', mappings: MAPPINGS }],
    ['reset_button_mappings', () => commands.resetButtonMappings(), undefined],
    ['get_vox3_status', () => commands.getVox3Status(), undefined],
    ['set_vox3_running', () => commands.setVox3Running(false), { enabled: false }],
    ['set_vox3_bindings', () => commands.setVox3Bindings(BINDINGS), { bindings: BINDINGS }],
    ['authorize_current_location', () => commands.authorizeCurrentLocation(), undefined],
    ['set_multi_remote_enabled', () => commands.setMultiRemoteEnabled(true), { enabled: true }],
    ['disconnect_remote_device', () => commands.disconnectRemoteDevice('BluetoothLE#x'), { deviceId: 'BluetoothLE#x' }],
  ])('sends %s (case %#)', async (command, call, args) => {
    await call();
    expect(fakeShell.calls).toEqual([{ command, args }]);
  });
});
