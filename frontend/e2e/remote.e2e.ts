// The key mapping editor against the real binary and the simulated world: recording a
// shortcut, saving scenes into the profile document, a bound button acting on the foreground
// application, an application's scene following the foreground window, and a staged scene
// import taken over at mount.

import { readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { NOTEPAD, RETURNING_USER, SAVED_RC1, expect, openMain, test } from "./fixtures";
import type { Quelto } from "./quelto";

interface ProfileFile {
  version: number;
  profiles: Record<string, { revision: number; activeScene: string; fallbackScene: string; scenes: { id: string; name: string; mappings: { actions: Record<string, Record<string, unknown>> } }[] }>;
}

const profileFile = (app: Quelto) => JSON.parse(readFileSync(join(app.configDir(), "remote-profiles-v2.json"), "utf8")) as ProfileFile;

// The key preset section (its module is on by default), on the global scene.
async function openKeyPresets(app: Quelto, page: Page, pageId = "buttons") {
  await openMain(app, page, { "quelto.activePage": pageId, "mivora.guide.dismissed.v1": "1" });
  if (pageId === "buttons") await expect(page.locator('[data-cell="ok:single"]')).toBeVisible();
}

test("recording a shortcut binds its keys in the order they were pressed", async ({ app, page }) => {
  await openKeyPresets(app, page);
  await page.locator('[data-cell="ok:single"]').click();
  await page.getByTestId("record").click();
  const status = page.getByTestId("record-status");
  // Shift before Ctrl: the chord keeps that order.
  await page.keyboard.down("Shift");
  await page.keyboard.down("Control");
  await page.keyboard.down("KeyK");
  await expect(status).toHaveText("已录入 左 Shift + 左 Ctrl + K，松开全部按键后完成");
  await page.keyboard.up("KeyK");
  await page.keyboard.up("Control");
  await expect(status).toHaveText("已录入 左 Shift + 左 Ctrl + K，松开全部按键后完成");
  await page.keyboard.up("Shift");
  await expect(status).toHaveText("快捷键已录入：左 Shift + 左 Ctrl + K");
  await expect(page.locator('[data-cell="ok:single"]')).toContainText("左 Shift + 左 Ctrl + K");

  // The cell is saved in the background once bound.
  const okSingle = async () => {
    const doc = (await app.invoke("get_remote_profile", { model: "rc001" })).body as {
      profile: { fallbackScene: string; scenes: { id: string; mappings: { actions: Record<string, Record<string, unknown>> } }[] };
    };
    const global = doc.profile.scenes.find((s) => s.id === doc.profile.fallbackScene)!;
    return global.mappings.actions.ok?.single;
  };
  await expect.poll(okSingle).toEqual({ type: "shortcut", chord: { keys: ["left_shift", "left_control", "k"] } });
});

test("saving a cell and copying a scene reach the profile document, one revision each", async ({ app, page }) => {
  await openKeyPresets(app, page);
  const before = profileFile(app).profiles.rc001;

  await page.locator('[data-cell="ok:double"]').click();
  await page.getByTestId("cell-editor").getByRole("button", { name: "Tab", exact: true }).click();
  await expect(page.locator('[data-cell="ok:double"]')).toContainText("Tab");
  await expect.poll(() => profileFile(app).profiles.rc001.revision).toBe(before.revision + 1);
  const edited = profileFile(app).profiles.rc001;
  const global = edited.scenes.find((s) => s.id === edited.fallbackScene)!;
  expect(global.mappings.actions.ok.double).toEqual({ type: "shortcut", chord: { keys: ["tab"] } });

  await page.getByRole("tab", { name: "高级方案" }).click();
  await page.getByLabel("新方案名称").fill("演示副本");
  await page.getByRole("button", { name: "从当前方案复制" }).click();
  await expect(page.getByLabel("方案名称 演示副本")).toBeVisible();
  await expect.poll(() => profileFile(app).profiles.rc001.revision).toBe(before.revision + 2);
  const copied = profileFile(app).profiles.rc001.scenes.find((s) => s.name === "演示副本")!;
  expect(copied.mappings.actions.ok.double).toEqual({ type: "shortcut", chord: { keys: ["tab"] } });
});

test.describe("with the saved RC001 linked up at start", () => {
  test.use({ launch: { config: SAVED_RC1, scenario: { foreground: NOTEPAD } } });

  test("a bound button pressed on the remote performs its action in the foreground application", async ({ app, page }) => {
    await openKeyPresets(app, page);
    await expect(page.getByTestId("scene-status")).toHaveText("正在编辑 全局 · 当前生效 全局", { timeout: 30_000 });
    await page.locator('[data-cell="ok:single"]').click();
    await page.getByTestId("cell-editor").getByRole("button", { name: "Tab", exact: true }).click();
    await expect(page.locator('[data-cell="ok:single"]')).toContainText("Tab");
    await expect
      .poll(() => {
        const rc001 = profileFile(app).profiles.rc001;
        return rc001.scenes.find((s) => s.id === rc001.fallbackScene)?.mappings.actions.ok?.single;
      })
      .toEqual({ type: "shortcut", chord: { keys: ["tab"] } });

    // The remote's keys are read once its input listener has settled after the link came up.
    await app.waitForMessage(/^input_supervisor model=Rc001 phase=Ready listener=Ready eligible=true$/);
    // The user goes back to notepad and presses OK once.
    expect((await app.controlOp({ op: "foreground.set", ...NOTEPAD })).ok).toBe(true);
    await app.controlOp({ op: "typed.read" });
    expect((await app.controlOp({ op: "remote.button", remote: "rc1", button: "ok", pressed: true })).ok).toBe(true);
    expect((await app.controlOp({ op: "remote.button", remote: "rc1", button: "ok", pressed: false })).ok).toBe(true);
    const injected: { vk: number; up: boolean }[] = [];
    await expect
      .poll(async () => {
        const read = (await app.controlOp({ op: "typed.read" })) as { events?: { type: string; injected: boolean; vk: number; up: boolean }[] };
        for (const e of read.events ?? []) if (e.type === "key" && e.injected) injected.push({ vk: e.vk, up: e.up });
        return injected;
      })
      .toEqual([
        { vk: 0x09, up: false },
        { vk: 0x09, up: true },
      ]);
  });

  test("an application's scene follows the foreground window", async ({ app, page }) => {
    await openKeyPresets(app, page);
    const status = page.getByTestId("scene-status");
    await expect(status).toHaveText("正在编辑 全局 · 当前生效 全局", { timeout: 30_000 });

    // Notepad, found among the installed programs, gets its own scene.
    const found = [{ name: "记事本", path: NOTEPAD.exe, aliases: ["Notepad"], icon: null }];
    expect((await app.controlOp({ op: "powershell.configure", exitCode: 0, stdout: JSON.stringify(found) })).ok).toBe(true);
    await page.getByRole("button", { name: "＋ 添加应用" }).click();
    const picker = page.getByTestId("scene-app-picker");
    await picker.getByRole("searchbox").fill("notepad");
    await picker.getByRole("listitem").filter({ hasText: "记事本" }).getByRole("button", { name: "添加" }).click();
    const tab = page.getByRole("tab", { name: "记事本" });
    await expect(tab).toHaveAttribute("aria-selected", "true");
    await expect(page.getByText("正在编辑 记事本：未设独立按键，沿用全局。")).toBeVisible();
    const sceneName = "记事本";

    expect((await app.controlOp({ op: "foreground.set", ...NOTEPAD })).ok).toBe(true);
    await expect(status).toHaveText(`正在编辑 ${sceneName} · 当前生效 ${sceneName}`);
    expect((await app.controlOp({ op: "foreground.set", exe: "C:\\Windows\\explorer.exe", title: "文件资源管理器", class: "CabinetWClass" })).ok).toBe(
      true,
    );
    await expect(status).toHaveText(`正在编辑 ${sceneName} · 当前生效 全局`);
  });
});

test.describe("with scenes another program staged for import", () => {
  const scene = (id: string, name: string) => ({ id, name, mappings: { enabled: true, actions: {} }, vox: { single: "none", double: "toggle_ai", long: "none" } });
  const staged = { version: 1, importId: "0f8fad5b-d9cb-469f-a165-70867728950e", scenes: [scene("s-imported", "会议模式")] };
  test.use({ launch: { config: { "pending-remote-scenes.json": JSON.stringify(staged) } } });

  test("the main window takes them into the older scene store and acknowledges the import", async ({ app, page }) => {
    const store = { version: 1, scenes: [scene("s-mine", "我的场景")] };
    await openMain(app, page, { ...RETURNING_USER, "mivora.remote-scenes.v1": JSON.stringify(store) });
    await app.waitForMessage(/^frontend event=remote_scene phase=staged_import result=passed reason=saved_not_activated/);
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem("mivora.remote-scenes.v1") ?? "null"));
    expect(saved.scenes.map((s: { id: string }) => s.id)).toEqual(["s-mine", "s-imported"]);
    // Acknowledged: nothing is staged any more.
    expect((await app.invoke("pending_remote_scenes", { complete: null })).body).toBeNull();
  });

  test("an empty older store is seeded with the VOX3 B-key presets in force before the import", async ({ app, page }) => {
    const vox = { single: "remote:ok:double", double: "none", long: "toggle_ai" };
    const set = await app.invoke("set_vox3_bindings", { bindings: vox });
    expect(set.status, JSON.stringify(set.body)).toBe(200);
    await openMain(app, page);
    await app.waitForMessage(/^frontend event=remote_scene phase=staged_import result=passed reason=saved_not_activated/);
    const saved = await page.evaluate(() => JSON.parse(localStorage.getItem("mivora.remote-scenes.v1") ?? "null"));
    expect(saved.scenes[0].name).toBe("日常输入");
    expect(saved.scenes[0].vox).toEqual(vox);
    expect(saved.scenes.map((s: { id: string }) => s.id)).toContain("s-imported");
  });
});
