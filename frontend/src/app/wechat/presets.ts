// WeChat presets as the page edits them: a list of {alias, exact, kind}, grouped into one card
// per person, turned back into the alias map for the file.

import { ConfigError, type ContactKind, type ContactMap } from '../../config_file/wechat_contacts';

export interface ContactRow {
  alias: string;
  exact: string;
  kind: ContactKind;
}

export interface ContactCard {
  exact: string;
  kind: ContactKind;
  aliases: string[];
}

export const CONTACTS_CACHE_KEY = 'quelto.wechat.contacts';

const aliasKey = (alias: string) => alias.trim().toLocaleLowerCase();
const sameTarget = (a: { exact: string; kind: string }, b: { exact: string; kind: string }) => a.exact === b.exact && a.kind === b.kind;

export function mapToList(map: ContactMap): ContactRow[] {
  return Object.entries(map).map(([alias, t]) => ({ alias, exact: t.exact, kind: t.kind }));
}

export function listToMap(list: ContactRow[]): ContactMap {
  const out: ContactMap = {};
  const seen = new Map<string, ContactRow>();
  for (const row of list) {
    const alias = row.alias.trim();
    const before = seen.get(aliasKey(alias));
    if (before && !sameTarget(before, row)) throw new ConfigError('叫法“' + alias + '”对应了不同联系人');
    if (before) continue;
    seen.set(aliasKey(alias), row);
    out[alias] = { exact: row.exact, kind: row.kind };
  }
  return out;
}

export function mapText(map: ContactMap): string {
  return JSON.stringify(map, null, 2);
}

export function cardsOf(list: ContactRow[]): ContactCard[] {
  const cards: ContactCard[] = [];
  for (const row of list) {
    let card = cards.find((c) => sameTarget(c, row));
    if (!card) cards.push((card = { exact: row.exact, kind: row.kind, aliases: [] }));
    card.aliases.push(row.alias);
  }
  return cards;
}

// Aliases typed in one box: split on line breaks, commas and semicolons of both widths.
export function splitAliases(text: string): string[] {
  const out: string[] = [];
  const seen = new Set<string>();
  for (const part of text.split(/[\r\n,，;；]+/)) {
    const a = part.trim();
    if (!a || seen.has(aliasKey(a))) continue;
    seen.add(aliasKey(a));
    out.push(a);
  }
  return out;
}

// Saves one card: `original` is the card being edited (its aliases are replaced), or null for
// a new person. Returns the new list or throws with the text the page shows.
export function saveCard(list: ContactRow[], original: { exact: string; kind: ContactKind } | null, exact: string, kind: ContactKind, aliasText: string): ContactRow[] {
  const name = exact.trim();
  const aliases = splitAliases(aliasText);
  if (!name || aliases.length === 0) throw new ConfigError('请填写微信里的准确名字，以及至少一个叫法');
  const target = { exact: name, kind };
  const rest = list.filter((r) => !(original && sameTarget(r, original)) && !sameTarget(r, target));
  for (const a of aliases) {
    const other = rest.find((r) => aliasKey(r.alias) === aliasKey(a));
    if (other) throw new ConfigError('叫法“' + a + '”已用于“' + other.exact + '”，请换一个叫法');
  }
  return [...rest, ...aliases.map((alias) => ({ alias, exact: name, kind }))];
}

export function deleteCard(list: ContactRow[], card: { exact: string; kind: ContactKind }): ContactRow[] {
  return list.filter((r) => !sameTarget(r, card));
}

// Account sync: aliases new to the local list are added; an alias that already points at
// someone else stays as it is here and counts as a conflict. Nothing local is removed.
export function mergeRemote(list: ContactRow[], remote: unknown): { list: ContactRow[]; added: number; conflicts: number } {
  const out = [...list];
  let added = 0;
  let conflicts = 0;
  if (!Array.isArray(remote)) return { list: out, added, conflicts };
  for (const item of remote) {
    if (!item || typeof item !== 'object') continue;
    const { alias, exact, kind } = item as Record<string, unknown>;
    if (typeof alias !== 'string' || !alias.trim() || typeof exact !== 'string' || !exact.trim()) continue;
    const k: ContactKind = kind === '联系人' || kind === '群聊' ? kind : '';
    const row = { alias: alias.trim(), exact, kind: k };
    const local = out.find((r) => aliasKey(r.alias) === aliasKey(row.alias));
    if (!local) {
      out.push(row);
      added++;
    } else if (!sameTarget(local, row)) {
      conflicts++;
    }
  }
  return { list: out, added, conflicts };
}

export const SEND_MODES: [string, string, string][] = [
  ['strict', '严谨模式（部分控制）', '岚宝先询问，你说“确认发送”后才发出。'],
  ['auto', '自动模式（完全控制）', '收件人和内容都明确时直接发送。'],
];
