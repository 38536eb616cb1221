import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { invoke, setTransportForTesting } from './ipc';
import { IpcTransport, type InvokeOptions } from './transport';

// Every other test replaces `invoke` itself; here the real one runs inside the shell, over a
// transport that records what reaches it.
class RecordingTransport extends IpcTransport {
  calls: { command: string; args: unknown; options?: InvokeOptions }[] = [];
  constructor() {
    super({ token: () => 'tok' });
  }
  override async invoke(command: string, args?: unknown, options?: InvokeOptions): Promise<unknown> {
    this.calls.push({ command, args, options });
    return 'answered';
  }
}

describe('invoke inside the shell', () => {
  let transport: RecordingTransport;
  beforeEach(() => {
    window.__QUELTO__ = { config: { cloud: { accountBase: 'https://a', automationBase: 'https://b' }, windowTheme: null } };
    transport = new RecordingTransport();
    setTransportForTesting(transport);
  });
  afterEach(() => {
    setTransportForTesting(null);
    delete window.__QUELTO__;
  });

  it('hands the command, its arguments and its options to the transport', async () => {
    const args = { path: '/home-lan/setup', timeoutMs: 305000 };
    await expect(invoke('send_radezer_bridge_request', args, { replyWithinMs: 310000 })).resolves.toBe('answered');
    await expect(invoke('get_runtime_snapshot')).resolves.toBe('answered');
    expect(transport.calls).toEqual([
      { command: 'send_radezer_bridge_request', args, options: { replyWithinMs: 310000 } },
      { command: 'get_runtime_snapshot', args: undefined, options: undefined },
    ]);
  });
});
