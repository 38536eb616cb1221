// Start-up figures for docs/performance.md, on demand (QUELTO_PERF=1 npx playwright test
// e2e/perf.e2e.ts): brotli sizes of the two scripts and the time from navigation to the
// root view's mount in headless Chromium against the real binary on loopback.

import { brotliCompressSync, constants } from "node:zlib";
import { readdirSync, readFileSync } from "node:fs";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "@playwright/test";
import { expect, openMain, test } from "./fixtures";

test.skip(!process.env.QUELTO_PERF, "figures are measured on demand");

test("start-up figures", async ({ app, page }) => {
  const dist = process.env.QUELTO_DIST || fileURLToPath(new URL("../../build/debug/frontend/dist/assets", import.meta.url));
  for (const name of readdirSync(dist).filter((n) => /^(index|main-window|BasicRemoteSetup|RemotePage|capsule)-.*\.(js|css)$/.test(n))) {
    const raw = readFileSync(join(dist, name));
    const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
    console.log(`${name}: ${raw.length} bytes, brotli ${br.length} bytes`);
  }
  await openMain(app, page);
  const times: number[] = [];
  for (let i = 0; i < 10; i++) {
    await page.reload();
    await page.locator(".breadcrumb").waitFor();
    const t = await page.evaluate(() => performance.getEntriesByName("quelto:ui_mount")[0]?.startTime ?? -1);
    times.push(Math.round(t));
  }
  times.sort((a, b) => a - b);
  console.log(`ui_mount after navigation start, ms (10 reloads, sorted): ${times.join(" ")}; median ${times[5]}`);
  expect(times[0]).toBeGreaterThan(0);
});

// Arms a measurement of the time from the next click to the first frame in which `selector`
// exists (in-page clock) and resolves once it is armed, so the click that follows is the one
// measured; the function it gives waits for the figure.
async function clickToPaint(page: Page, selector: string): Promise<() => Promise<number>> {
  await expect(page.locator(selector)).toHaveCount(0);
  await page.evaluate((sel) => {
    (window as unknown as { clickToPaint: Promise<number> }).clickToPaint = new Promise<number>((done) => {
      document.addEventListener(
        "click",
        () => {
          const t0 = performance.now();
          const check = () => (document.querySelector(sel) ? requestAnimationFrame(() => done(performance.now() - t0)) : requestAnimationFrame(check));
          requestAnimationFrame(check);
        },
        { once: true, capture: true },
      );
    });
  }, selector);
  return () => page.evaluate(() => (window as unknown as { clickToPaint: Promise<number> }).clickToPaint);
}

const report = (what: string, times: number[]) => {
  times.sort((a, b) => a - b);
  console.log(`${what}: click → first paint, ms (10 clicks, sorted; the first loads the chunk): ${times.join(" ")}; median ${times[5]}`);
};

// From the click on a section to the first frame that shows its page.
test("tab to first paint", async ({ app, page }) => {
  await openMain(app, page, {
    "quelto.activePage": "about",
    "mivora.guide.dismissed.v1": "1",
  });
  await app.invoke("set_feature_modules", { modules: { input_controls: true } });
  await page.reload();
  await page.locator(".breadcrumb").waitFor();
  const sections: [string, string][] = [
    ["buttons", '[data-testid="remote-page"]'],
    ["connection", '[data-testid="basic-remote"]'],
  ];
  for (const [section, selector] of sections) {
    const times: number[] = [];
    for (let i = 0; i < 10; i++) {
      await page.locator('.nav-item[data-section="about"]').click();
      await page.locator(".breadcrumb", { hasText: "我的" }).waitFor();
      const pending = await clickToPaint(page, selector);
      await page.locator(`.nav-item[data-section="${section}"]`).click();
      times.push(Math.round(await pending()));
    }
    report(section, times);
  }

  // The key preset page's own tabs: the saved scenes, then the mapping editor of the global scene.
  await page.locator('.nav-item[data-section="buttons"]').click();
  const tabs: [string, string][] = [
    ["高级方案", '[data-testid="scene-presets"]'],
    ["按键映射", '[data-testid="application-presets"]'],
  ];
  for (const [label, selector] of tabs) {
    const times: number[] = [];
    for (let i = 0; i < 10; i++) {
      const other = tabs.find(([l]) => l !== label)!;
      await page.getByRole("tab", { name: other[0] }).click();
      await page.locator(other[1]).waitFor();
      const pending = await clickToPaint(page, selector);
      await page.getByRole("tab", { name: label }).click();
      times.push(Math.round(await pending()));
    }
    report(label, times);
  }
});

// The cloud account and Home System chunks: their brotli sizes and tab click to first paint.
test("cloud and home pages", async ({ app, page }) => {
  const dist = process.env.QUELTO_DIST || fileURLToPath(new URL("../../build/debug/frontend/dist/assets", import.meta.url));
  for (const name of readdirSync(dist).filter((n) => /^(CloudPage|SmartHomePage)-.*\.(js|css)$/.test(n))) {
    const raw = readFileSync(join(dist, name));
    const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
    console.log(`${name}: ${raw.length} bytes, brotli ${br.length} bytes`);
  }
  await openMain(app, page, { "quelto.activePage": "connection", "mivora.guide.dismissed.v1": "1" });
  await app.invoke("set_feature_modules", { modules: { input_controls: true, cloud: true, home: true } });
  await page.reload();
  await page.locator(".breadcrumb").waitFor();
  // Home: from the connection page through the sidebar. Cloud: the "我的" page's tab.
  const series: [string, () => Promise<void>, () => Promise<void>, string][] = [
    [
      "home",
      async () => {
        await page.locator('.nav-item[data-section="connection"]').click();
        await page.locator('[data-testid="basic-remote"]').waitFor();
      },
      () => page.locator('.nav-item[data-section="home"]').click(),
      ".home-page",
    ],
    [
      "cloud",
      async () => {
        await page.locator('.nav-item[data-section="about"]').click();
        await page.getByRole("tab", { name: "关于与更新" }).click();
        await page.locator(".breadcrumb", { hasText: "我的" }).waitFor();
      },
      () => page.getByRole("tab", { name: "云端账号" }).click(),
      ".cloud-page",
    ],
  ];
  for (const [what, away, click, selector] of series) {
    const times: number[] = [];
    for (let i = 0; i < 10; i++) {
      await away();
      const pending = await clickToPaint(page, selector);
      await click();
      times.push(Math.round(await pending()));
    }
    report(what, times);
  }
});

// The capsule window: from a click on its collapse button to the first frame of the pill,
// and from a click on the pill to the first frame of the expanded view; each waits for the
// back end's answer to the collapse request. The capture window: navigation to its box.
test("capsule and capture to first paint", async ({ app, page }) => {
  await app.invoke("set_ai_capsule_settings", { settings: { enabled: true } });
  await page.setViewportSize({ width: 310, height: 124 });
  const opened = await app.controlOp({ op: "shell.open_url", label: "ai-capsule" });
  await page.goto(String(opened.url));
  await page.getByTestId("capsule-mode").waitFor();
  const paint = await page.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? -1);
  console.log(`capsule window: navigation start → first contentful paint ${Math.round(paint)} ms`);
  // The collapse armed at start comes first; the pointer stays off the page after it, so only
  // the clicks collapse and expand.
  await page.getByTestId("capsule-expand").waitFor();
  const collapseTimes: number[] = [];
  const expandTimes: number[] = [];
  for (let i = 0; i < 10; i++) {
    let pending = await clickToPaint(page, '[data-testid="capsule-mode"]');
    await page.getByTestId("capsule-expand").dispatchEvent("click");
    expandTimes.push(Math.round(await pending()));
    pending = await clickToPaint(page, '[data-testid="capsule-expand"]');
    await page.getByRole("button", { name: "收起浮窗，移入展开" }).dispatchEvent("click");
    collapseTimes.push(Math.round(await pending()));
  }
  report("capsule collapse", collapseTimes);
  report("capsule expand", expandTimes);

  await app.invoke("show_capture_window");
  const capture = await page.context().newPage();
  const times: number[] = [];
  for (let i = 0; i < 5; i++) {
    const url = await app.controlOp({ op: "shell.open_url", label: "capture" });
    await capture.goto(String(url.url));
    await capture.getByTestId("capture-input").waitFor();
    times.push(Math.round(await capture.evaluate(() => performance.getEntriesByName("first-contentful-paint")[0]?.startTime ?? -1)));
  }
  times.sort((a, b) => a - b);
  console.log(`capture window: navigation start → first contentful paint, ms (5 loads, sorted): ${times.join(" ")}; median ${times[2]}`);
});

// The assistant, work-bench, MCP and WeChat pages: their chunks, and the click on a section or
// tab to the first frame that shows the page.
test.describe("assistant pages", () => {
  test.use({ launch: { config: { "feature-modules.json": JSON.stringify({ input_controls: true, radezer: true, mcp: true, wechat: true }) } } });

test("chunk sizes and tab to first paint", async ({ app, page }) => {
  const dist = process.env.QUELTO_DIST || fileURLToPath(new URL("../../build/debug/frontend/dist/assets", import.meta.url));
  for (const name of readdirSync(dist).filter((n) => /^(RadezerPage|AiWorkPage|McpPage|WechatControlPage|GroupWatchPage|AttendanceAccount|assistant)-.*\.(js|css)$/.test(n))) {
    const raw = readFileSync(join(dist, name));
    const br = brotliCompressSync(raw, { params: { [constants.BROTLI_PARAM_QUALITY]: 11 } });
    console.log(`${name}: ${raw.length} bytes, brotli ${br.length} bytes`);
  }
  await openMain(app, page, { "quelto.activePage": "about", "mivora.guide.dismissed.v1": "1" });
  await page.locator('.nav-item[data-section="mcp"]').waitFor();
  const sections: [string, string][] = [
    ["radezer", ".radezer-page"],
    ["mcp", ".mcp-page"],
  ];
  for (const [section, selector] of sections) {
    const times: number[] = [];
    for (let i = 0; i < 10; i++) {
      await page.locator('.nav-item[data-section="about"]').click();
      await page.locator(".breadcrumb", { hasText: "我的" }).waitFor();
      const pending = await clickToPaint(page, selector);
      await page.locator(`.nav-item[data-section="${section}"]`).click();
      times.push(Math.round(await pending()));
    }
    report(section, times);
  }
  const tabs: [string, string, string, string][] = [
    ["connection", "设备连接", "AI工作台", ".ai-work-page"],
    ["mcp", "电脑控制", "微信", ".wechat-page"],
  ];
  for (const [section, back, label, selector] of tabs) {
    await page.locator(`.nav-item[data-section="${section}"]`).click();
    const times: number[] = [];
    for (let i = 0; i < 10; i++) {
      await page.getByRole("tab", { name: back, exact: true }).click();
      const pending = await clickToPaint(page, selector);
      await page.getByRole("tab", { name: label, exact: true }).click();
      times.push(Math.round(await pending()));
    }
    report(label, times);
  }
});
});
