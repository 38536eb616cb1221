import { describe, expect, it } from 'vitest';
import { parseConfig, restartPlan, statusTags, toggleMessage, toolRows, writtenTool, type McpConfig } from './mcp_tools';
import { CATALOG, cardButton, connectionBody, kindLabel, orderServices, KEEP_PRIVATE } from './catalog';
import { DOCUMENT_COMMANDS, searchCommands } from './document_commands';

const NOW = 1_800_000_000;
const config: McpConfig = {
  mcpServers: {
    files: { type: 'stdio', command: 'python', args: ['-m', 'files'] },
    web: { type: 'sse', url: 'http://127.0.0.1:9/sse' },
    old: { type: 'stdio', command: 'x', disabled: true },
  },
};

describe('status tags', () => {
  it.each([
    ['fresh online', { status: 'online', last_update_ts: NOW - 3, last_online_ts: NOW - 3 }, '已桥接', true],
    ['updated 11 s ago reads as stopped', { status: 'online', last_update_ts: NOW - 11, last_error: 'x' }, '未连接', false],
    ['exactly 10 s is still fresh', { status: 'reconnecting', last_update_ts: NOW - 10 }, '连接重连中', true],
    ['fresh without a status', { status: '', last_update_ts: NOW }, '连接失败', true],
    ['fresh auth failure', { status: 'auth_401', last_update_ts: NOW, last_error: '401' }, '鉴权失败', true],
  ])('%s', (_name, entry, label, running) => {
    const { tags, running: r } = statusTags(config, [{ target: 'files', ...entry }], NOW);
    const files = tags.find((t) => t.name === 'files')!;
    expect(files.label).toBe(label);
    expect(r).toBe(running);
    if (!running) expect(files.error).toBe('');
  });

  it('lists only enabled tools; a tool without an entry is stopped and never online', () => {
    const { tags } = statusTags(config, [], NOW);
    expect(tags.map((t) => [t.name, t.status, t.lastOnline])).toEqual([
      ['files', 'stopped', '从未在线'],
      ['web', 'stopped', '从未在线'],
    ]);
  });
});

describe('tool list', () => {
  it('reads rows and writes a tool back in its stored form', () => {
    const rows = toolRows(config);
    expect(rows.find((r) => r.name === 'files')).toMatchObject({ type: 'stdio', args: '-m files', disabled: false });
    expect(writtenTool({ ...rows[0], args: ' -m   files  --x ', description: '' })).toEqual({
      type: 'stdio',
      disabled: false,
      command: 'python',
      args: ['-m', 'files', '--x'],
    });
    expect(writtenTool({ ...rows[1], description: ' web ' })).toEqual({ type: 'sse', disabled: false, description: 'web', url: 'http://127.0.0.1:9/sse' });
  });

  it.each([
    ['running, address set, a tool enabled: restart', true, 'wss://x/mcp', config, { stop: true, start: true, tail: '；桥接正在重新连接' }],
    ['not running, address set: start', false, 'wss://x/mcp', config, { stop: false, start: true, tail: '；桥接正在重新连接' }],
    ['no address: stop only', true, ' ', config, { stop: true, start: false, tail: '；填写接入地址后可连接' }],
    ['nothing enabled: stop only', true, 'wss://x', { mcpServers: { a: { disabled: true } } }, { stop: true, start: false, tail: '' }],
  ])('after a change: %s', (_name, running, addr, cfg, want) => {
    expect(restartPlan(running, addr, cfg as McpConfig)).toEqual(want);
  });

  it('words the change', () => {
    expect(toggleMessage('files', true) + restartPlan(true, 'wss://x', config).tail).toBe('已添加「files」，配置已保留；桥接正在重新连接');
    expect(toggleMessage('files', false)).toBe('已移除「files」，配置已保留');
  });

  it('keeps an empty or absent tool map usable and refuses other shapes', () => {
    expect(parseConfig('')).toEqual({ mcpServers: {} });
    expect(parseConfig('{"other":1}').mcpServers).toEqual({});
    expect(() => parseConfig('[]')).toThrow();
    expect(() => parseConfig('{"mcpServers":[]}')).toThrow();
  });
});

describe('service catalog', () => {
  it('offers the ten entries with their card texts', () => {
    expect(CATALOG.map((e) => e.id)).toEqual(['desktop', 'ha', 'wechat', 'printing', 'documents', 'spreadsheets', 'presentations', 'youtube', 'feishu', 'xchat']);
    const byId = (id: string) => CATALOG.find((e) => e.id === id)!;
    expect([kindLabel(byId('desktop')), cardButton(byId('desktop'))]).toEqual(['现有入口', '查看接入说明']);
    expect([kindLabel(byId('ha')), cardButton(byId('ha'))]).toEqual(['配置模板', '配置此服务']);
    expect([kindLabel(byId('xchat')), cardButton(byId('xchat'))]).toEqual(['自动配置 · 可选安装', '一键安装设置']);
  });

  it('puts services needing attention first', () => {
    const list = [
      { id: 'ok', name: 'a', tested: true, enabled: true, connected: true },
      { id: 'draft', name: 'b', draft: true, tested: true },
      { id: 'down', name: 'c', tested: true, enabled: true, connected: false },
    ];
    expect(orderServices(list).map((s) => s.id)).toEqual(['draft', 'down', 'ok']);
  });

  it('turns the token into the Authorization header and keeps the marker as it is', () => {
    const form = { type: 'streamable_http', url: ' https://ha/api/mcp ', command: '', cwd: '', args: '', env: '', headers: '{"X-A":"1"}', token: 'abc' };
    expect(connectionBody(form).headers).toEqual({ 'X-A': '1', Authorization: 'Bearer abc' });
    expect(connectionBody({ ...form, token: KEEP_PRIVATE }).headers).toMatchObject({ Authorization: KEEP_PRIVATE });
    expect(() => connectionBody({ ...form, args: '{"a":1}' })).toThrow('args 格式不正确');
    expect(() => connectionBody({ ...form, env: 'not json' })).toThrow('env 不是有效的 JSON');
  });
});

describe('document command library', () => {
  it('holds 60 entries in the eleven categories, six of them workflows', () => {
    expect(DOCUMENT_COMMANDS).toHaveLength(60);
    expect(new Set(DOCUMENT_COMMANDS.map((c) => c.id)).size).toBe(60);
    expect([...new Set(DOCUMENT_COMMANDS.map((c) => c.category))]).toEqual([
      '编辑', '选择', '导航', '文件', '换行分页', '文字', '段落', '样式', '审阅', '表格', '排版诊断',
    ]);
    expect(DOCUMENT_COMMANDS.filter((c) => c.kind === 'workflow').map((c) => c.name)).toEqual([
      '删除空白页', '精确调整字间距', '精确调整行间距', '段前段后距离', '表格后多出空白页', '分节符导致的空白页',
    ]);
  });

  it.each([
    ['by name', '撤销', ['撤销']],
    ['by keys, any case', 'ctrl+enter', ['另起一页']],
    ['by category', '样式', ['一级标题', '二级标题', '三级标题', '正文样式', '样式窗格']],
  ])('searches %s', (_name, q, names) => {
    expect(searchCommands(q).map((c) => c.name)).toEqual(expect.arrayContaining(names));
  });
});
