// WeChat presets: alias → {exact, kind}. Aliases are compared trimmed and case-insensitively;
// one alias may not point at two different people.

export type ContactKind = '' | '联系人' | '群聊';
export interface ContactTarget {
  exact: string;
  kind: ContactKind;
}
export type ContactMap = Record<string, ContactTarget>;

export class ConfigError extends Error {
  constructor(message: string) {
    super(message);
    this.name = 'ConfigError';
  }
}

const KINDS = new Set(['', '联系人', '群聊']);

export function stripBom(text: string): string {
  return text.charCodeAt(0) === 0xfeff ? text.slice(1) : text;
}

export function isPlainObject(value: unknown): value is Record<string, unknown> {
  return !!value && typeof value === 'object' && !Array.isArray(value);
}

export function validateContacts(value: unknown): ContactMap {
  if (!isPlainObject(value)) throw new ConfigError('微信预设格式不正确');
  const out: ContactMap = {};
  const seen = new Map<string, ContactTarget>();
  for (const [rawAlias, entry] of Object.entries(value)) {
    if (!isPlainObject(entry)) throw new ConfigError('微信预设条目不正确');
    const alias = rawAlias.trim();
    const { exact, kind } = entry;
    if (!alias || typeof exact !== 'string' || !exact.trim() || typeof kind !== 'string' || !KINDS.has(kind)) {
      throw new ConfigError('微信预设的名字或类型不正确');
    }
    const target: ContactTarget = { exact, kind: kind as ContactKind };
    const key = alias.toLocaleLowerCase();
    const before = seen.get(key);
    if (before && (before.exact !== target.exact || before.kind !== target.kind)) {
      throw new ConfigError('微信预设有重复且指向不同人的叫法');
    }
    seen.set(key, target);
    out[alias] = target;
  }
  return out;
}

export function parseContactsText(text: string): ContactMap {
  let value: unknown;
  try {
    value = JSON.parse(stripBom(text));
  } catch {
    throw new ConfigError('微信预设格式不正确');
  }
  return validateContacts(value);
}
