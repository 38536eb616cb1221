import { describe, expect, it } from 'vitest';
import { cardsOf, deleteCard, listToMap, mapToList, mergeRemote, saveCard, splitAliases, type ContactRow } from './presets';
import { validateContacts } from '../../config_file/wechat_contacts';

const base: ContactRow[] = [
  { alias: '老王', exact: '王小明', kind: '联系人' },
  { alias: 'Wang', exact: '王小明', kind: '联系人' },
  { alias: '家人群', exact: '相亲相爱一家人', kind: '群聊' },
];

describe('wechat presets', () => {
  it('groups aliases into one card per person and round-trips the map', () => {
    expect(cardsOf(base)).toEqual([
      { exact: '王小明', kind: '联系人', aliases: ['老王', 'Wang'] },
      { exact: '相亲相爱一家人', kind: '群聊', aliases: ['家人群'] },
    ]);
    expect(mapToList(validateContacts(listToMap(base)))).toEqual(base);
  });

  it('splits aliases on line breaks, commas and semicolons of both widths', () => {
    expect(splitAliases(' a，b,c;d；e\nf\r\n a ')).toEqual(['a', 'b', 'c', 'd', 'e', 'f']);
  });

  it.each([
    ['an alias of another person, differing only in case', null, '李四', '联系人', 'wang', '叫法“wang”已用于“王小明”，请换一个叫法'],
    ['no aliases', null, '李四', '联系人', ' ,， ', '请填写微信里的准确名字，以及至少一个叫法'],
    ['no exact name', null, '  ', '联系人', '小李', '请填写微信里的准确名字，以及至少一个叫法'],
  ])('refuses %s', (_name, original, exact, kind, aliases, message) => {
    expect(() => saveCard(base, original, exact, kind as never, aliases)).toThrow(message);
  });

  it('editing a card replaces its aliases; deleting removes all of them', () => {
    const edited = saveCard(base, { exact: '王小明', kind: '联系人' }, '王小明', '联系人', '小明');
    expect(cardsOf(edited).find((c) => c.exact === '王小明')!.aliases).toEqual(['小明']);
    expect(deleteCard(base, { exact: '王小明', kind: '联系人' })).toEqual([base[2]]);
  });

  it('building the map from a list with one alias for two people fails', () => {
    expect(() => listToMap([...base, { alias: 'wang', exact: '别人', kind: '' }])).toThrow('叫法“wang”对应了不同联系人');
  });

  it('merges the account presets without touching local ones', () => {
    const r = mergeRemote(base, [
      { alias: '老王', exact: '王小明', kind: '联系人' },
      { alias: 'WANG', exact: '别人', kind: '联系人' },
      { alias: '小张', exact: '张三', kind: '联系人' },
      { alias: '', exact: 'x' },
      'junk',
    ]);
    expect([r.added, r.conflicts]).toEqual([1, 1]);
    expect(r.list.slice(0, 3)).toEqual(base);
    expect(r.list[3]).toEqual({ alias: '小张', exact: '张三', kind: '联系人' });
  });
});
