// The shell's command channel as unit tests replace it: every call is recorded and answered
// by `fakeShell.answer`, and every listener is kept by its event name. A refusal the answer
// throws reaches the page as the transport delivers the back end's refusal, a CommandError. A test file swaps the
// real module with
//   vi.mock('../bridge/ipc', async (original) => (await import('../bridge/ipc.test_support')).withFakeShell(await original()));
import type * as Ipc from './ipc';

type Args = Record<string, unknown>;

export const fakeShell = {
  calls: [] as { command: string; args?: Args; options?: Ipc.InvokeOptions }[],
  answer: (command: string, _args?: Args): unknown => {
    throw new Error(`Command ${command} not answered by the test`);
  },
  listeners: new Map<string, (payload: unknown) => void>(),
};

export function withFakeShell(real: typeof Ipc): typeof Ipc {
  return {
    ...real,
    invoke: (async (command: string, args?: Args, options?: Ipc.InvokeOptions) => {
      fakeShell.calls.push(options === undefined ? { command, args } : { command, args, options });
      try {
        return await fakeShell.answer(command, args);
      } catch (e) {
        throw e instanceof real.CommandError ? e : new real.CommandError(e instanceof Error ? e.message : String(e), e);
      }
    }) as typeof Ipc.invoke,
    listen: (async (event: string, callback: (payload: unknown) => void) => {
      fakeShell.listeners.set(event, callback);
      return () => {
        fakeShell.listeners.delete(event);
      };
    }) as typeof Ipc.listen,
  };
}
