import { describe, expect, it } from 'vitest';
import {
  loadScenes,
  loadSchedules,
  newLocalId,
  repeatLabel,
  runKeyFor,
  runLocalScene,
  sceneFromForm,
  scheduleFromForm,
  schedulerTick,
  deleteScene,
  emptyScheduleForm,
  type LocalSchedule,
  type LocalScene,
} from './local';

function memoryStorage(values: Record<string, string> = {}): Storage {
  const map = new Map(Object.entries(values));
  return {
    get length() {
      return map.size;
    },
    clear: () => map.clear(),
    getItem: (k) => map.get(k) ?? null,
    key: (i) => [...map.keys()][i] ?? null,
    removeItem: (k) => void map.delete(k),
    setItem: (k, v) => void map.set(k, v),
  };
}

const scene: LocalScene = { id: 's1', name: '会议准备', steps: ['打开腾讯会议', '打开声音设置'] };

function schedule(over: Partial<LocalSchedule> = {}): LocalSchedule {
  return { id: 'a', name: '早会', sceneId: 's1', time: '09:00', repeat: { kind: 'daily' }, enabled: true, ...over };
}

// 2026-12-15 is a Tuesday (getDay() 2).
const at = (h: number, m: number, s = 0, day = 15) => new Date(2026, 11, day, h, m, s);

describe('local automation storage and forms', () => {
  it('reads unreadable or non-array values as empty, and drops entries without id or name', () => {
    for (const text of ['{', '{"a":1}', '"x"', 'null']) {
      expect(loadScenes(memoryStorage({ 'quelto.local.scenes': text }))).toEqual([]);
      expect(loadSchedules(memoryStorage({ 'quelto.local.schedules': text }))).toEqual([]);
    }
    const storage = memoryStorage({ 'quelto.local.scenes': JSON.stringify([scene, { id: 1 }, null]) });
    expect(loadScenes(storage)).toEqual([scene]);
  });

  it('makes ids of the time in base 36 and six random characters', () => {
    expect(newLocalId(36 ** 3, () => 0.5)).toBe('1000-iiiiii');
    expect(newLocalId()).toMatch(/^[0-9a-z]+-[0-9a-z]{6}$/);
  });

  it('checks scene and schedule forms in order', () => {
    expect(sceneFromForm('x', '  ', 'a')).toEqual({ ok: false, error: '场景要有个名字' });
    expect(sceneFromForm('x', 'n', ' \n\n ')).toEqual({ ok: false, error: '至少写一条指令（一行一条）' });
    expect(sceneFromForm('x', ' n ', ' a \r\n\n b')).toEqual({ ok: true, value: { id: 'x', name: 'n', steps: ['a', 'b'] } });

    const form = { ...emptyScheduleForm(), name: '早会', sceneId: 's1' };
    const cases: [Partial<typeof form>, string][] = [
      [{ name: ' ' }, '定时任务要有个名字'],
      [{ sceneId: 'gone' }, '先选一个要运行的场景'],
      [{ time: '9:00' }, '时间格式不对'],
      [{ time: '24:00' }, '时间格式不对'],
      [{ kind: 'once', date: '' }, '「仅一次」要选日期'],
      [{ kind: 'weekly', days: [] }, '「每周」至少选一个星期'],
    ];
    for (const [change, error] of cases) expect(scheduleFromForm('id', { ...form, ...change }, [scene])).toEqual({ ok: false, error });
    const ok = scheduleFromForm('id', { ...form, kind: 'weekly', days: [5, 1, 5] }, [scene]);
    expect(ok).toEqual({ ok: true, value: { id: 'id', name: '早会', sceneId: 's1', time: '09:00', repeat: { kind: 'weekly', days: [1, 5] }, enabled: true } });
  });

  it('labels repeats and deletes a scene with its schedules', () => {
    expect(repeatLabel({ kind: 'daily' })).toBe('每天');
    expect(repeatLabel({ kind: 'once', date: '' })).toBe('仅 未定日期');
    expect(repeatLabel({ kind: 'once', date: '2026-12-16' })).toBe('仅 2026-12-16');
    expect(repeatLabel({ kind: 'weekly', days: [6, 0, 3] })).toBe('每周日、三、六');
    expect(repeatLabel({ kind: 'weekly', days: [] })).toBe('每周（未选星期）');
    const out = deleteScene([scene], [schedule(), schedule({ id: 'b', sceneId: 'other' })], 's1');
    expect(out.scenes).toEqual([]);
    expect(out.schedules.map((s) => s.id)).toEqual(['b']);
    expect(out.message).toBe('已删除场景「会议准备」');
  });
});

describe('local scheduler', () => {
  it('computes the run key of each repeat', () => {
    const cases: [LocalSchedule, Date, string | null][] = [
      [schedule(), at(8, 59, 59), null],
      [schedule(), at(9, 0, 0), 'daily:2026-12-15'],
      [schedule({ repeat: { kind: 'once', date: '2026-12-15' } }), at(10, 0), 'once:2026-12-15'],
      [schedule({ repeat: { kind: 'once', date: '2026-12-14' } }), at(10, 0), null],
      [schedule({ repeat: { kind: 'weekly', days: [2] } }), at(10, 0), 'weekly:2026-12-15'],
      [schedule({ repeat: { kind: 'weekly', days: [0, 1] } }), at(10, 0), null],
    ];
    for (const [s, now, key] of cases) expect(runKeyFor(s, now)).toBe(key);
  });

  it('runs a daily schedule once, even when the next tick falls in the same minute', () => {
    const first = schedulerTick([schedule()], [scene], at(9, 0, 10));
    expect(first.start?.scene.id).toBe('s1');
    expect(first.schedules[0].lastRunKey).toBe('daily:2026-12-15');
    const second = schedulerTick(first.schedules, [scene], at(9, 0, 30));
    expect(second.start).toBeNull();
    expect(second.changed).toBe(false);
    // The next day it is due again.
    expect(schedulerTick(first.schedules, [scene], at(9, 0, 10, 16)).start).not.toBeNull();
  });

  it('never runs a once schedule dated yesterday', () => {
    const out = schedulerTick([schedule({ repeat: { kind: 'once', date: '2026-12-14' } })], [scene], at(23, 0));
    expect(out.start).toBeNull();
    expect(out.changed).toBe(false);
  });

  it('starts only the first of two due schedules in a tick, the second at the next', () => {
    const both = [schedule(), schedule({ id: 'b', name: '第二' })];
    const first = schedulerTick(both, [scene], at(9, 1));
    expect(first.start?.schedule.id).toBe('a');
    expect(first.schedules[1].lastRunKey).toBeUndefined();
    const second = schedulerTick(first.schedules, [scene], at(9, 1, 20));
    expect(second.start?.schedule.id).toBe('b');
  });

  it('marks a schedule whose scene is gone as run and goes on to the next', () => {
    const out = schedulerTick([schedule({ sceneId: 'gone' }), schedule({ id: 'b' }), schedule({ id: 'c', enabled: false })], [scene], at(9, 5));
    expect(out.schedules[0].lastRunKey).toBe('daily:2026-12-15');
    expect(out.start?.schedule.id).toBe('b');
    expect(out.schedules[2].lastRunKey).toBeUndefined();
  });
});

describe('local scene run', () => {
  function deps(taken: boolean[], enabledUntil = Infinity) {
    const sent: string[] = [];
    const statuses: string[] = [];
    const pauses: number[] = [];
    return {
      sent,
      statuses,
      pauses,
      run: {
        send: async (text: string) => {
          sent.push(text);
          return taken[sent.length - 1] ?? true;
        },
        sleep: async (ms: number) => void pauses.push(ms),
        random: () => 0.5,
        enabled: () => sent.length < enabledUntil,
        status: (t: string) => void statuses.push(t),
      },
    };
  }

  it('sends every step with a pause between them and says it is done', async () => {
    const d = deps([true, true]);
    expect(await runLocalScene(scene, d.run)).toBe('done');
    expect(d.sent).toEqual(scene.steps);
    expect(d.pauses).toEqual([4000]);
    expect(d.statuses).toEqual(['正在运行：会议准备 → 打开腾讯会议', '正在运行：会议准备 → 打开声音设置', '场景「会议准备」已发送（2 条指令），执行结果请查看岚宝反馈']);
  });

  it('stops at the first step not taken, without retrying', async () => {
    const d = deps([false, true]);
    expect(await runLocalScene(scene, d.run)).toBe('failed');
    expect(d.sent).toEqual(['打开腾讯会议']);
    expect(d.statuses.at(-1)).toBe('「会议准备」第 1 条发送失败（岚宝桥接没在跑？），已中断');
  });

  it('stops silently before the next step once the module is off', async () => {
    const d = deps([true, true], 1);
    expect(await runLocalScene(scene, d.run)).toBe('stopped');
    expect(d.sent).toEqual(['打开腾讯会议']);
    expect(d.statuses).toEqual(['正在运行：会议准备 → 打开腾讯会议']);
  });
});
