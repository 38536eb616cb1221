// The one door to the back end: named commands and pushed events. Inside the desktop shell
// they travel over the transport; outside it (the browser preview) nothing is called: reads
// answer sample values and writes fail with the "当前是浏览器预览" texts.

import { inShell, windowToken } from './shell';
import { CommandError, IpcTransport, type EventCallback, type InvokeOptions, type ShellEvent, type Unlisten } from './transport';
import { previewInvoke } from './preview';
import { userErrorText } from './failure';

export type { InvokeOptions, ShellEvent, Unlisten };
export { CommandError };

let transport: IpcTransport | null = null;
const refusedListeners = new Set<() => void>();

function shellTransport(): IpcTransport {
  if (!transport) {
    transport = new IpcTransport({ token: windowToken, onUnauthorized: () => refusedListeners.forEach((cb) => cb()) });
  }
  return transport;
}

// `callback` runs once the shell has refused this window's token (the page asks nothing more).
export function onWindowRefused(callback: () => void): void {
  refusedListeners.add(callback);
}

// Tests swap the transport; the page never does.
export function setTransportForTesting(t: IpcTransport | null): void {
  transport?.close();
  transport = t;
}

export async function invoke<T = unknown>(command: string, args?: Record<string, unknown>, options?: InvokeOptions): Promise<T> {
  if (!inShell()) return (await previewInvoke(command, args)) as T;
  return (await shellTransport().invoke(command, args, options)) as T;
}

// Resolves with the unsubscribe once the subscription is in place; outside the shell the
// unsubscribe does nothing.
export async function listen<T = unknown>(event: string, callback: (payload: T, event: ShellEvent) => void): Promise<Unlisten> {
  if (!inShell()) return () => {};
  const cb: EventCallback = (e) => callback(e.payload as T, e);
  return shellTransport().listen(event, cb);
}

// A failed command as a page shows it: the back end's own text, else `fallback`.
export function errorText(error: unknown, fallback = '操作未完成'): string {
  return userErrorText(error, fallback);
}
