// The account hint the back end uses for the assistant's official binding: the first 16 hex
// digits of SHA-256 of a stable account key. The key itself (with the phone number) never
// leaves the page.

import { cloudBases, type CloudBases } from '../bridge/cloud';
import { invoke } from '../bridge/ipc';
import { inShell } from '../bridge/shell';
import { accountToken, readUser, tokenIssuer, type CloudUser } from './account';

const USER_ID = /^[A-Za-z0-9_-]{1,128}$/;
const MAINLAND = /^1[3-9][0-9]{9}$/;
const E164 = /^\+[1-9][0-9]{7,14}$/;
const MAINLAND_E164 = /^\+861[3-9][0-9]{9}$/;

export function accountKeyOf(base: string, user: CloudUser | null): string | null {
  if (!user) return null;
  const id = user.userId;
  if (typeof id === 'number' && Number.isSafeInteger(id) && id > 0) return base + '\0user:' + String(id);
  if (typeof id === 'string') {
    const trimmed = id.trim();
    if (USER_ID.test(trimmed)) return base + '\0user:' + trimmed;
  }
  if (typeof user.phone !== 'string') return null;
  let phone = user.phone.replace(/[\s()（）-]/g, '');
  if (MAINLAND.test(phone)) phone = '+86' + phone;
  if (!E164.test(phone)) return null;
  if (phone.startsWith('+86') && !MAINLAND_E164.test(phone)) return null;
  return base + '\0phone:' + phone;
}

// The key of the stored account, none when signed out or signed in at another base address.
export function currentAccountKey(bases: CloudBases = cloudBases()): string | null {
  if (!accountToken() || tokenIssuer() !== bases.accountBase) return null;
  return accountKeyOf(bases.accountBase, readUser());
}

export async function accountHint(key: string): Promise<string> {
  const digest = await crypto.subtle.digest('SHA-256', new TextEncoder().encode(key));
  return Array.from(new Uint8Array(digest).slice(0, 8), (b) => b.toString(16).padStart(2, '0')).join('');
}

export class BindingContext {
  private key: string | null | undefined = undefined;
  private generation = 0;
  private chain: Promise<unknown> = Promise.resolve();
  hint: string | null = null;

  constructor(
    private readonly send: (hint: string | null) => Promise<unknown> = (hint) =>
      invoke('set_official_binding_context', { context: { account_hint: hint } }),
    private readonly shell: () => boolean = inShell,
  ) {}

  get currentGeneration(): number {
    return this.generation;
  }

  // Tells the back end the hint of `key`; resolves with the hint, or null when none applies or
  // a newer update overtook this one. Calls reach the back end one after another.
  async update(key: string | null): Promise<string | null> {
    if (key !== this.key) {
      this.key = key;
      this.generation += 1;
      this.hint = null;
    }
    if (!this.shell()) return null;
    const generation = this.generation;
    const hint = key === null ? null : await accountHint(key);
    if (generation !== this.generation) return null;
    const sent = this.chain.then(() => this.send(hint));
    this.chain = sent.catch(() => undefined);
    try {
      await sent;
    } catch {
      if (generation === this.generation) this.hint = null;
      throw new Error('official_binding_context_unavailable');
    }
    if (generation !== this.generation) return null;
    this.hint = hint;
    return hint;
  }
}

// One per window: the assistant pages and the session sync share it.
export const bindingContext = new BindingContext();
