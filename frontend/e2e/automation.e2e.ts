import { expect, openMain, test } from "./fixtures";

const OPEN = { "quelto.activePage": "automation", "mivora.guide.dismissed.v1": "1" };

// The modules as a saved file: switching them on through the page would download components.
function modules(on: Record<string, boolean>): Record<string, string> {
  const all = ["radezer", "wechat", "group_watch", "automation", "mcp", "cloud", "home", "cloud_automation", "attendance", "vox3", "window_recognition"];
  const doc: Record<string, boolean> = { input_controls: true };
  for (const id of all) doc[id] = on[id] === true;
  return { "feature-modules.json": JSON.stringify(doc) };
}

test.describe("local automations", () => {
  test.use({ launch: { config: modules({ radezer: true, mcp: true, automation: true }) } });

  test("a scene saved from a template stops at the first instruction the bridge does not take", async ({ app, page }) => {
    await openMain(app, page, OPEN);
    await page.getByRole("button", { name: "会议准备" }).click();
    await expect(page.getByText("已填入模板，可修改后保存；尚未执行")).toBeVisible();
    await page.getByRole("button", { name: "保存场景" }).click();
    await expect(page.getByText("已添加场景「会议准备」")).toBeVisible();
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem("quelto.local.scenes")))!)).toMatchObject([
      { name: "会议准备", steps: ["打开腾讯会议", "打开声音设置"] },
    ]);

    // No assistant answers here: the first instruction is not taken and the run ends there.
    await page.getByRole("button", { name: "运行" }).click();
    await expect(page.getByText("「会议准备」第 1 条发送失败（岚宝桥接没在跑？），已中断")).toBeVisible();

    await page.getByRole("tab", { name: "定时与提醒" }).click();
    await page.getByRole("button", { name: "添加", exact: true }).click();
    await expect(page.getByText("定时任务要有个名字")).toBeVisible();

    // This edition does not offer cloud execution: its tab says so.
    await page.getByRole("tab", { name: "云端场景" }).click();
    await expect(page.getByText("云端执行尚未开启，开启后需登录云端账号。")).toBeVisible();
  });
});
