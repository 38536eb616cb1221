import { readFileSync } from "node:fs";
import { expect, homeEnv, openMain, test } from "./fixtures";

// The WeChat presets live in the home folder, so the run gets a home of its own.
const contacts = { 老婆: { exact: "小雨", kind: "联系人" }, 项目群: { exact: "岚咏项目组", kind: "群聊" } };
test.use({
  homeFiles: { ".radezer_wechat_contacts.json": "\ufeff" + JSON.stringify(contacts, null, 2) },
  launch: async ({ home }, use) => use({ env: homeEnv(home) }),
});

test("the backup exports its three default sections into one file", async ({ app, page }) => {
  const scenes = [{ id: "s1", name: "会议准备", steps: ["打开腾讯会议"] }];
  const schedules = [{ id: "t1", name: "早会", sceneId: "s1", time: "09:30", repeat: { kind: "daily" }, enabled: true, lastRunKey: "" }];
  await openMain(app, page, {
    "quelto.activePage": "backup",
    "mivora.guide.dismissed.v1": "1",
    "quelto.local.scenes": JSON.stringify(scenes),
    "quelto.local.schedules": JSON.stringify(schedules),
  });
  for (const s of ["buttons", "wechat", "automation"]) await expect(page.locator(`input[data-section="${s}"]`)).toBeChecked();
  const file = `${app.dir}/backup.json`;
  await app.controlOp({ op: "dialog.answer", path: file });
  await page.getByRole("button", { name: "导出所选配置" }).click();
  await expect(page.getByTestId("backup-message")).toHaveText("配置已导出");
  const exported = JSON.parse(readFileSync(file, "utf8"));
  expect(exported.formatVersion).toBe(1);
  expect(exported.buttonMappings).toBeDefined();
  expect(exported.wechatContacts).toEqual(contacts);
  expect(exported.localAutomation).toEqual({ scenes, schedules });
});
