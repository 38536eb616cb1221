// The connection page against the real binary and the simulated world (one paired RC001 in
// range, the three default audio endpoints): scanning, connecting with the remote component's
// download, the audio endpoint, the voice-hold chord and a voice press.

import { ComponentServer } from "./component_server";
import { NOTEPAD, SAVED_RC1, expect, openMain, test, withQuelto } from "./fixtures";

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

test("scan, then connect: the remote component downloads with its progress shown, then the remote is ready", async ({ page }) => {
  const server = new ComponentServer(150);
  try {
    await withQuelto({ env: { QUELTO_COMPONENT_BASE: await server.base() } }, async (app) => {
      await openMain(app, page);
      await page.getByTestId("scan").click();
      await expect(page.getByTestId("scan-status")).toHaveText("找到 1 个遥控器", { timeout: 30_000 });
      await page.getByTestId("connect").click();
      await expect(page.getByTestId("connect")).toHaveText("配对／连接中…");
      // The download's progress, while the connect waits for it.
      await expect(page.locator(".download-card", { hasText: "小米 RC001 遥控器组件" }).getByRole("button")).toHaveText(
        /^下载与校验 \d+%$/,
      );
      await expect(page.getByTestId("remote-phase")).toHaveText("已连接", { timeout: 30_000 });
      await expect(page.getByTestId("remote-heading")).toHaveText("小米蓝牙遥控器2");
      await expect(page.getByTestId("remote-status")).toHaveText("语音功能已确认，可以按住遥控器语音键说话");
      // Confirmed: the connect's own "正在确认语音功能" is gone.
      await expect(page.getByTestId("connect-status")).toHaveCount(0);
      await expect(page.getByTestId("battery")).toHaveText("87%");
      await expect(page.getByTestId("battery")).toHaveAttribute("title", "遥控器电量 87%（Windows 缓存，随设备上报更新）");
      await expect(page.getByTestId("connect")).toHaveText("切换到此遥控器");
      await expect(page.getByTestId("disconnect")).toBeVisible();
    });
  } finally {
    server.stop();
  }
});

test.describe("with the saved RC001 linked up at start", () => {
  test.use({ launch: { config: SAVED_RC1, scenario: { foreground: NOTEPAD } } });

  test("the remote linked up at start is listed and selected", async ({ app, page }) => {
    await openMain(app, page);
    await expect(page.getByTestId("remote-phase")).toHaveText("已连接", { timeout: 30_000 });
    const select = page.getByTestId("remote-select");
    await expect(select.locator("option")).toHaveText([/^小米蓝牙遥控器2 · /], { timeout: 30_000 });
    await expect(select).toHaveValue(/^BluetoothLE#/);
    await expect(page.getByTestId("connect")).toBeEnabled();
  });

  test("a voice press shows its phases: receiving while the key is held, connected again after it", async ({ app, page }) => {
    await openMain(app, page);
    const phase = page.getByTestId("remote-phase");
    await expect(phase).toHaveText("已连接", { timeout: 30_000 });
    await expect(page.getByTestId("remote-status")).toHaveText("语音功能已确认，可以按住遥控器语音键说话");
    await expect(page.getByTestId("audio-status")).toHaveText(/^已自动选择 CABLE Input/);
    // Every phase text the card shows, in order.
    await page.evaluate(() => {
      const seen: string[] = [];
      (window as unknown as { phasesSeen: string[] }).phasesSeen = seen;
      const el = document.querySelector('[data-testid="remote-phase"]')!;
      new MutationObserver(() => {
        const text = el.textContent ?? "";
        if (seen[seen.length - 1] !== text) seen.push(text);
      }).observe(el, { characterData: true, childList: true, subtree: true });
    });
    // The main window took the focus at start; the user comes back to notepad and speaks.
    expect((await app.controlOp({ op: "foreground.set", ...NOTEPAD })).ok).toBe(true);
    // Held until the card has shown both phases of the press, then released by the test.
    const pressed = await app.controlOp({ op: "remote.voice_press", remote: "rc1", toneHz: 440 });
    expect(pressed.ok, JSON.stringify(pressed)).toBe(true);
    await expect(phase).toHaveText("正在接收语音");
    await expect(page.getByTestId("remote-card")).toHaveClass(/tone-active/);
    await expect(page.getByTestId("audio-phase")).toHaveText("正在写入语音");
    const released = await app.controlOp({ op: "remote.voice_release", remote: "rc1" });
    expect(released.ok, JSON.stringify(released)).toBe(true);
    await expect(phase).toHaveText("已连接", { timeout: 20_000 });
    await expect(page.getByTestId("remote-card")).toHaveClass(/tone-success/);
    const seen = await page.evaluate(() => (window as unknown as { phasesSeen: string[] }).phasesSeen);
    // Draining may pass between two reads; receiving and the return to connected may not.
    expect(seen.filter((t) => t !== "正在结束本次语音")).toEqual(["正在接收语音", "已连接"]);
  });
});
