import { readFileSync } from "node:fs";
import type { Page } from "@playwright/test";
import { expect, openMain, test } from "./fixtures";

const card = (page: Page, id: string) => page.locator(`.module-card[data-module="${id}"]`);

function savedModules(app: { findSetting(name: string): string | null }): Record<string, boolean> | null {
  const file = app.findSetting("feature-modules.json");
  if (!file) return null;
  const doc = JSON.parse(readFileSync(file, "utf8"));
  return (doc.modules ?? doc) as Record<string, boolean>;
}

test("the cloud, home and input_controls modules toggle with their dependency rules", async ({ app, page }) => {
  await openMain(app, page, { "quelto.activePage": "modules", "mivora.guide.dismissed.v1": "1" });

  // Adding home adds cloud with it.
  await card(page, "home").getByRole("button", { name: "＋ 添加功能" }).click();
  await expect(card(page, "home")).toHaveAttribute("data-enabled", "true");
  await expect(card(page, "cloud")).toHaveAttribute("data-enabled", "true");
  // Saved, and the capsule's files follow the change without a complaint.
  await expect.poll(() => savedModules(app)).toMatchObject({ home: true, cloud: true });
  await expect(page.locator(".modules-page .error")).toHaveCount(0);
  await expect(page.locator('.nav-item[data-section="home"]')).toBeVisible();

  // Removing cloud removes home, which needs it.
  await card(page, "cloud").getByRole("button", { name: "移除功能" }).click();
  await expect(card(page, "home")).toHaveAttribute("data-enabled", "false");
  await expect.poll(() => savedModules(app)).toMatchObject({ home: false, cloud: false });
  await expect(page.locator('.nav-item[data-section="home"]')).toHaveCount(0);

  // input_controls stands alone: on by default, it can be removed and added back.
  await expect(card(page, "input_controls")).toHaveAttribute("data-enabled", "true");
  await card(page, "input_controls").getByRole("button", { name: "移除功能" }).click();
  await expect(card(page, "input_controls")).toHaveAttribute("data-enabled", "false");
  await expect.poll(() => savedModules(app)).toMatchObject({ input_controls: false, cloud: false });
  await card(page, "input_controls").getByRole("button", { name: "＋ 添加功能" }).click();
  await expect(card(page, "input_controls")).toHaveAttribute("data-enabled", "true");
  await expect.poll(() => savedModules(app)).toMatchObject({ input_controls: true, cloud: false });
  await page.locator('.nav-item[data-section="buttons"]').click();
  await expect(page.getByText("按键映射和预设方案属于可选的遥控器高级设置")).toHaveCount(0);
});

test("the configuration file exports and imports the automation section", async ({ app, page }) => {
  const scenes = [{ id: "s1", name: "会议准备", steps: ["打开腾讯会议"] }];
  const schedules = [{ id: "t1", name: "早会", sceneId: "s1", time: "09:30", repeat: { kind: "daily" }, enabled: true, lastRunKey: "" }];
  await openMain(app, page, {
    "quelto.activePage": "backup",
    "mivora.guide.dismissed.v1": "1",
    "quelto.local.scenes": JSON.stringify(scenes),
    "quelto.local.schedules": JSON.stringify(schedules),
  });
  const file = `${app.dir}/backup.json`;
  for (const s of ["buttons", "wechat"]) await page.locator(`input[data-section="${s}"]`).uncheck();
  await app.controlOp({ op: "dialog.answer", path: file });
  await page.getByRole("button", { name: "导出所选配置" }).click();
  await expect(page.getByTestId("backup-message")).toHaveText("配置已导出");
  const exported = JSON.parse(readFileSync(file, "utf8"));
  expect(exported).toEqual({ formatVersion: 1, localAutomation: { scenes, schedules } });

  // Change the local copy, then restore the file: the scenes come back, the timers paused.
  await page.evaluate(() => localStorage.setItem("quelto.local.scenes", "[]"));
  await app.controlOp({ op: "dialog.answer", path: file });
  await page.getByRole("button", { name: "选择配置文件导入" }).click();
  await expect(page.getByText("请确认要恢复的内容")).toBeVisible();
  await page.getByRole("button", { name: "恢复所选配置" }).click();
  await expect(page.getByTestId("backup-message")).toHaveText("配置已恢复；导入的定时任务默认暂停，可检查后手动启用");
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("quelto.local.scenes")))!)).toEqual(scenes);
  expect(JSON.parse((await page.evaluate(() => localStorage.getItem("quelto.local.schedules")))!)).toEqual([
    { ...schedules[0], enabled: false, lastRunKey: "" },
  ]);
});
