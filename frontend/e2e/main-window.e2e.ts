import { readFileSync } from "node:fs";
import type { Page } from "@playwright/test";
import { expect, openMain, test } from "./fixtures";

const MAIN_CHUNK = /\/assets\/main-window-[\w-]{8}\.js$/;

// Every load of the page itself (the one-time open page excluded).
function countPageLoads(page: Page): () => number {
  let loads = 0;
  page.on("request", (r) => {
    if (r.resourceType() === "document" && new URL(r.url()).pathname === "/index.html") loads++;
  });
  return () => loads;
}

test("the main window mounts and shows its pages", async ({ app, page }) => {
  await openMain(app, page);
  await expect(page.locator(".breadcrumb")).toHaveText("岚咏工作台 / 设备连接");
  await expect(page.locator(".sidebar")).toContainText("麦克风遥控器");
  await page.locator('.nav-item[data-section="about"]').click();
  await expect(page.getByRole("heading", { name: "岚咏 Mivora" })).toBeVisible();
  await expect(page.locator(".startup-fallback")).toHaveCount(0);
});

test("a page opened by its address says how to open the window, shows no page and asks nothing", async ({ app, page }) => {
  const asked: string[] = [];
  page.on("request", (r) => {
    if (new URL(r.url()).pathname.startsWith("/ipc/")) asked.push(r.url());
  });
  await page.goto(`${(await app.endpoint()).origin}/index.html`);
  await expect(page.getByRole("alert")).toContainText("请在系统托盘岚咏图标的菜单中选择“显示主界面”");
  await expect(page.locator(".card, .sidebar, .snapshot-error")).toHaveCount(0);
  expect(asked).toEqual([]);
});

test("a one-time address opened a second time gives the bare origin's notice, saying it was used", async ({ app, browser }) => {
  const opened = await app.controlOp({ op: "shell.open_url", label: "main" });
  expect(opened.ok).toBe(true);
  const first = await browser.newPage();
  await first.goto(String(opened.url));
  await first.waitForURL(/\/index\.html$/);
  await first.close();
  // A fresh tab, as a user pasting the address again would have: no token of its own.
  const again = await browser.newPage();
  const reply = await again.goto(String(opened.url));
  expect(reply?.status()).toBe(404);
  await again.waitForURL(/\/index\.html\?open=used$/);
  await expect(again.getByRole("alert")).toContainText("请从岚咏打开主界面");
  await expect(again.getByRole("alert")).toContainText("这个一次性地址已经用过");
  await expect(again.locator(".card, .sidebar, .snapshot-error")).toHaveCount(0);
  await again.close();
});

test("a window token of an earlier run gives the same notice at its first refusal", async ({ app, page }) => {
  await openMain(app, page);
  await expect(page.locator(".breadcrumb")).toHaveText("岚咏工作台 / 设备连接");
  await page.evaluate(() => sessionStorage.setItem("quelto.token", "0".repeat(32)));
  await page.reload();
  await expect(page.getByRole("alert")).toContainText("请从岚咏打开主界面");
  await expect(page.locator(".card, .sidebar, .snapshot-error")).toHaveCount(0);
});

test("the main window reports its script evaluation and its mount", async ({ app, page }) => {
  await openMain(app, page);
  await app.waitForMessage(/^frontend event=script_evaluation phase=started result=passed reason=entry_module_loaded elapsed_ms=\d+$/);
  await app.waitForMessage(/^frontend event=ui_mount phase=completed result=passed reason=root_component_mounted elapsed_ms=\d+$/);
});

test("a dark colour scheme paints dark before any script file runs", async ({ app, page }) => {
  await page.emulateMedia({ colorScheme: "dark" });
  let release!: () => void;
  const held = new Promise<void>((r) => (release = r));
  await page.route(/\/assets\/index-[\w-]{8}\.js$/, async (route) => {
    await held;
    await route.continue();
  });
  await openMain(app, page, undefined, "commit");
  // The index script is held back: only the inline theme script has run.
  await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
  expect(await page.locator("#app").innerHTML()).toBe("");
  const background = await page.evaluate(() => getComputedStyle(document.body).backgroundColor);
  release();
  await expect(page.locator(".breadcrumb")).toBeVisible();
  // Without the index style sheet the browser's dark default already shows; with it, ours.
  expect(background).not.toBe("rgb(255, 255, 255)");
  expect(await page.evaluate(() => getComputedStyle(document.body).backgroundColor)).toBe("rgb(17, 24, 28)");
});

test("a main chunk that fails to load while its refetch succeeds reloads the page once", async ({ app, page }) => {
  const loads = countPageLoads(page);
  // The chunk's module loads (its preload and its import) fail until the recovery has fetched
  // it again; from then on the server answers.
  let refetched = false;
  let failed = 0;
  await page.route(MAIN_CHUNK, async (route) => {
    if (route.request().resourceType() === "fetch") refetched = true;
    if (!refetched) {
      failed++;
      await route.abort("failed");
      return;
    }
    await route.continue();
  });
  await openMain(app, page);
  await expect(page.locator(".breadcrumb")).toBeVisible();
  expect(refetched).toBe(true);
  expect(failed).toBeGreaterThan(0);
  expect(loads()).toBe(2);
  // Mounted: the marker of the tried refetch is gone.
  expect(await page.evaluate(() => sessionStorage.getItem("mivora.ui-startup-recovery.v1"))).toBeNull();
});

test("a main chunk that is really missing shows the fallback panel at once, without a reload", async ({ app, page }) => {
  const loads = countPageLoads(page);
  await page.route(MAIN_CHUNK, (route) => route.fulfill({ status: 404, body: "not found" }));
  await openMain(app, page);
  const panel = page.locator(".startup-fallback");
  await expect(panel.getByRole("heading")).toHaveText("岚咏界面暂时未能加载");
  await expect(panel).toContainText("账号、按键预设和组件均已保留。");
  await expect(panel.getByRole("button", { name: "重新加载界面" })).toBeVisible();
  await expect(panel.getByRole("button", { name: "打开日志目录" })).toBeVisible();
  // The start-up settles on reload or panel once: with the panel up, no reload follows.
  expect(loads()).toBe(1);
});

test("a theme change reaches settings.json", async ({ app, page }) => {
  await openMain(app, page, { "quelto.activePage": "appearance", "mivora.guide.dismissed.v1": "1" });
  await page.getByRole("radio", { name: "深色" }).check();
  await expect(page.locator("html")).toHaveAttribute("data-theme", "dark");
  await expect
    .poll(() => {
      const file = app.findSetting("settings.json");
      return file ? JSON.parse(readFileSync(file, "utf8")).theme_preference : null;
    })
    .toBe("dark");
  await app.waitForMessage(/^theme_preference operation_id=theme-\d+-2 action="change" .*terminal_result="passed"/);
});

test("launch at login changes the real setting", async ({ app, page }) => {
  await openMain(app, page, { "quelto.activePage": "appearance", "mivora.guide.dismissed.v1": "1" });
  const box = page.getByTestId("launch-at-login");
  await expect(box).not.toBeChecked();
  await box.check();
  await expect
    .poll(() => {
      const file = app.findSetting("settings.json");
      return file ? JSON.parse(readFileSync(file, "utf8")).launch_at_login : null;
    })
    .toBe(true);
  await page.reload();
  await expect(page.getByTestId("launch-at-login")).toBeChecked();
});
