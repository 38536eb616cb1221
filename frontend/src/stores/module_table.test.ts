import { describe, expect, it } from 'vitest';
import { allOff, moduleEnabled, normaliseModules, sectionVisible, toggleModule, type Modules } from './module_table';

const on = (m: Modules) => Object.keys(m).filter((k) => m[k]).sort();

describe('module toggles', () => {
  it.each<[string, string[], string, boolean, string[]]>([
    ['adding automation brings what it needs, cloud and cloud automation', [], 'automation', true, ['automation', 'cloud', 'cloud_automation', 'mcp', 'radezer']],
    ['adding home brings cloud', [], 'home', true, ['cloud', 'home']],
    ['adding group watch brings the assistant and WeChat', [], 'group_watch', true, ['group_watch', 'radezer', 'wechat']],
    ['adding attendance brings cloud, assistant and MCP', [], 'attendance', true, ['attendance', 'cloud', 'mcp', 'radezer']],
    ['removing mcp removes automation (with cloud automation) and attendance', ['automation', 'cloud', 'cloud_automation', 'mcp', 'radezer', 'attendance'], 'mcp', false, ['cloud', 'radezer']],
    ['removing cloud removes home, attendance and cloud automation, not automation', ['automation', 'cloud', 'cloud_automation', 'home', 'mcp', 'radezer'], 'cloud', false, ['automation', 'mcp', 'radezer']],
    ['removing the assistant removes group watch and automation', ['automation', 'cloud', 'cloud_automation', 'group_watch', 'mcp', 'radezer', 'wechat'], 'radezer', false, ['cloud', 'mcp', 'wechat']],
    ['removing automation takes cloud automation along and leaves cloud', ['automation', 'cloud', 'cloud_automation', 'mcp', 'radezer'], 'automation', false, ['cloud', 'mcp', 'radezer']],
    ['a module without links changes alone', ['cloud'], 'input_controls', true, ['cloud', 'input_controls']],
  ])('%s', (_name, before, id, value, after) => {
    const start = { ...allOff(), ...Object.fromEntries(before.map((k) => [k, true])) };
    const result = toggleModule(start, id, value);
    expect(on(result)).toEqual(after);
    expect(on(start)).toEqual([...before].sort()); // the input is left alone
  });
});

describe('loading and visibility', () => {
  it('keeps only offered modules that are on, and attendance only when available', () => {
    const reply = { vox3: true, radezer: true, cloud_automation: true, attendance: true, cloud: 'yes', wechat: true };
    expect(on(normaliseModules(reply, false))).toEqual(['radezer', 'wechat']);
    // attendance is outside this edition's offer whatever the machine has
    expect(on(normaliseModules(reply, true))).toEqual(['radezer', 'wechat']);
    expect(on(normaliseModules(null, true))).toEqual([]);
  });

  it('answers enabled() for modules, page ids and other ids', () => {
    const m = { ...allOff(), automation: true, wechat: true, vox3: true };
    expect(moduleEnabled(m, false, 'automation')).toBe(true);
    expect(moduleEnabled({ ...allOff(), cloud_automation: true }, false, 'automation')).toBe(true);
    expect(moduleEnabled(m, false, 'vox3')).toBe(false);
    expect(moduleEnabled(m, false, 'cloud-automation')).toBe(false);
    expect(moduleEnabled(m, true, 'group-watch')).toBe(false);
    expect(moduleEnabled(m, false, 'connection')).toBe(true);
    expect(moduleEnabled(m, false, 'about')).toBe(true);
  });

  it('shows the MCP section for any of its tools', () => {
    expect(sectionVisible(allOff(), false, 'mcp')).toBe(false);
    expect(sectionVisible({ ...allOff(), wechat: true }, false, 'mcp')).toBe(true);
    expect(sectionVisible({ ...allOff(), radezer: true }, false, 'radezer')).toBe(true);
    expect(sectionVisible(allOff(), false, 'home')).toBe(false);
    expect(sectionVisible(allOff(), false, 'buttons')).toBe(true);
  });
});
