// The connection page against the real binary and the simulated world (one paired RC001 in
// range, the three default audio endpoints).

import { expect, openMain, test } from "./fixtures";

test("scanning lists the simulated RC001 with its model", async ({ app, page }) => {
  await openMain(app, page);
  const scan = page.getByTestId("scan");
  await expect(scan).toBeEnabled(); // the runtime snapshot reports a BLE scan
  await scan.click();
  await expect(page.getByTestId("scan-status")).toHaveText("正在扫描附近的小米遥控器（约 8 秒）…");
  await expect(page.getByTestId("scan-status")).toHaveText("找到 1 个遥控器", { timeout: 30_000 });
  await expect(page.getByTestId("remote-select").locator("option")).toHaveText([/ · 小米蓝牙遥控器 2$/]);
  await expect(page.getByTestId("connect")).toHaveText("配对并连接");
  await expect(page.getByTestId("battery")).toHaveText("电量未知");
  await expect(page.getByTestId("remote-heading")).toHaveText("尚未连接");
});

test("the virtual cable's input is chosen by itself and named", async ({ app, page }) => {
  await openMain(app, page);
  await expect(page.getByTestId("audio-status")).toHaveText("已自动选择 CABLE Input (VB-Audio Virtual Cable)");
  await expect(page.getByTestId("audio-line")).toHaveText("语音会写入选中的设备");
  const items = page.getByTestId("audio-card").locator("li");
  await expect(items).toHaveCount(2);
  await expect(items.filter({ hasText: "CABLE Input" })).toContainText("推荐（微信输入法等语音工具使用）");
  await expect(items.filter({ hasText: "CABLE Input" }).getByRole("button")).toHaveText("当前设备");
});

test("the voice-hold chord presets turn the chord off and back to the default", async ({ app, page }) => {
  await openMain(app, page);
  const off = page.getByRole("button", { name: "关闭", exact: true });
  const wetype = page.getByRole("button", { name: "微信输入法（默认）" });
  // No file yet: the default chord.
  await expect(page.getByTestId("hotkey-label")).toHaveText("左 Ctrl + 左 Win");
  await expect(wetype).toBeDisabled();
  await off.click();
  await expect(page.getByTestId("hotkey-status")).toHaveText("按住说话快捷键已关闭，语音键仅输出语音");
  await expect(page.getByTestId("hotkey-label")).toHaveText("关闭");
  expect((await app.invoke("get_voice_hold_hotkey")).body).toBeNull();
  await wetype.click();
  await expect(page.getByTestId("hotkey-status")).toHaveText("按住说话快捷键已设为 左 Ctrl + 左 Win");
  await expect(wetype).toBeDisabled();
  expect((await app.invoke("get_voice_hold_hotkey")).body).toEqual({ keys: ["left_control", "left_windows"] });
});
