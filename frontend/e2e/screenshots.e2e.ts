// Screenshots of the main pages for docs/screenshots/, made on demand (npm run screenshots)
// and checked by eye. Most pages run in the browser preview, where the feature modules live in
// browser storage, so every hub can be shown with its sample state. The preview has no back
// end, so the pages that show what the assistant answers, and the windows, run against the
// real binary, with the stand-in assistant as its own.

import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import type { Page } from "@playwright/test";
import { SAVED_RC1, expect, openMain, test, withQuelto } from "./fixtures";
import { withManagedAssistant } from "./managed_assistant";
import { PageReads } from "./page_reads";
import type { LaunchOptions, Quelto } from "./quelto";
import { standInRecords } from "./stand_in";
import { build, preview, type PreviewServer } from "vite";

const root = fileURLToPath(new URL("..", import.meta.url));
const shots = fileURLToPath(new URL("../../docs/screenshots/", import.meta.url));
let server: PreviewServer;
let outDir: string;
let origin: string;

test.beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), "quelto-preview-"));
  await build({ root, logLevel: "warn", build: { outDir, emptyOutDir: true } });
  server = await preview({ root, logLevel: "warn", build: { outDir }, preview: { port: 0, host: "127.0.0.1", strictPort: false } });
  const address = server.httpServer.address();
  origin = `http://127.0.0.1:${typeof address === "object" && address ? address.port : 0}`;
  mkdirSync(shots, { recursive: true });
});

test.afterAll(async () => {
  await server?.close();
  rmSync(outDir, { recursive: true, force: true });
});

const ALL_OFFERED = { input_controls: true, radezer: true, wechat: true, mcp: true, cloud: true, home: true, automation: true, cloud_automation: true };

// Once every transition and finite animation on the page has finished: what a picture
// should show. Endless ones (a pulse) are left running.
async function settled(page: Page) {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== "running" || a.effect?.getComputedTiming().endTime === Infinity),
  );
}

async function open(page: Page, storage: Record<string, string>, theme: "light" | "dark" = "light") {
  await page.emulateMedia({ colorScheme: theme });
  await page.addInitScript((seed: Record<string, string>) => {
    if (sessionStorage.getItem("shot.seeded")) return;
    sessionStorage.setItem("shot.seeded", "1");
    localStorage.clear();
    for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
  }, storage);
  const reads = await PageReads.follow(page);
  await page.goto(origin + "/index.html");
  await page.locator(".breadcrumb").waitFor();
  await reads.settled();
  await settled(page); // the page's entrance
}

const PAGES: [string, string, Record<string, boolean>][] = [
  ["connection", "connection", {}],
  ["buttons", "buttons", { input_controls: true }],
  ["input-presets", "input-presets", { input_controls: true }],
  ["modules", "modules", {}],
  ["modules-added", "modules", ALL_OFFERED],
  ["mcp-modules", "mcp-modules", ALL_OFFERED],
  ["radezer", "radezer", ALL_OFFERED],
  ["automation", "automation", ALL_OFFERED],
  ["home", "home", ALL_OFFERED],
  ["about", "about", {}],
  ["appearance", "appearance", {}],
  ["permissions", "permissions", {}],
  ["backup", "backup", {}],
  ["feedback", "feedback", {}],
  ["cloud", "cloud", {}],
];

for (const [name, pageId, modules] of PAGES) {
  test(`screenshot ${name}`, async ({ page }) => {
    await open(page, {
      "quelto.activePage": pageId,
      "mivora.guide.dismissed.v1": "1",
      "mivora.featureModules": JSON.stringify(modules),
    });
    await page.screenshot({ path: join(shots, `${name}.png`) });
  });
}

test("screenshot key mapping cell editor", async ({ page }) => {
  await page.setViewportSize({ width: 1200, height: 1400 });
  await open(page, {
    "quelto.activePage": "buttons",
    "mivora.guide.dismissed.v1": "1",
    "mivora.featureModules": JSON.stringify({ input_controls: true }),
  });
  await page.locator('[data-cell="ok:single"]').click();
  await page.screenshot({ path: join(shots, "buttons-editor.png"), fullPage: true });
});

test("screenshot onboarding", async ({ page }) => {
  await open(page, {});
  await page.getByRole("dialog").waitFor();
  await page.screenshot({ path: join(shots, "onboarding.png") });
});

test("screenshot reference guides, dark", async ({ page }) => {
  await open(page, { "quelto.activePage": "connection", "mivora.guide.dismissed.v1": "1", "quelto-theme-preference": "dark" }, "dark");
  await page.getByRole("button", { name: "功能教程与问题解答" }).click();
  await page.getByRole("dialog").waitFor();
  await page.screenshot({ path: join(shots, "guides-dark.png") });
});

test("screenshot fallback panel", async ({ page }) => {
  await page.route(/\/assets\/main-window-[\w-]{8}\.js$/, (route) => route.fulfill({ status: 404, body: "" }));
  await page.goto(origin + "/index.html");
  await page.locator(".startup-fallback").waitFor();
  await page.screenshot({ path: join(shots, "startup-fallback.png") });
});

// Against the real binary: the saved RC001 linked up at start, the cable input chosen.
test("screenshot connection, remote ready", async ({ page }) => {
  await withQuelto({ config: SAVED_RC1 }, async (app) => {
    await openMain(app, page);
    await expect(page.getByTestId("remote-phase")).toHaveText("已连接", { timeout: 30_000 });
    await expect(page.getByTestId("audio-phase")).toHaveText("已就绪");
    await page.screenshot({ path: join(shots, "connection-ready.png") });
    await page.getByTestId("capsule-controls").screenshot({ path: join(shots, "capsule-controls.png") });
  });
});

// Against the real binary: the key mapping editor on the profile document the program made
// from its default mappings, with the remote linked up.
test("screenshot key mapping editor, real profile", async ({ page }) => {
  await page.setViewportSize({ width: 1200, height: 900 });
  await withQuelto({ config: SAVED_RC1 }, async (app) => {
    await openMain(app, page, { "quelto.activePage": "buttons", "mivora.guide.dismissed.v1": "1" });
    await expect(page.getByTestId("scene-status")).toHaveText("正在编辑 全局 · 当前生效 全局", { timeout: 30_000 });
    await page.screenshot({ path: join(shots, "buttons-live.png") });
  });
});

// The stand-in assistant's sample answers for the assistant, work-bench, MCP and WeChat pages:
// a work state with its colour, a finished task, a service with a call waiting for
// confirmation. The program installs and starts it as its own, so the pages
// reach it through the back end as they do in use.
const SAMPLE_ASSISTANT = {
  endpoints: {
    "GET /ai-work-state": {
      body: {
        ok: true,
        settings: { enabled: true, profiles: { codex: { colors: { working: "#2f6fde", success: "#2e9d5b", error: "#d64545" } } } },
        received: true,
        source_label: "Codex",
        label: "工作中",
        color: "#2f6fde",
        tasks: [],
        completions: [{ id: "c1", unread: true, updated: 1_800_000_000, summary: "重构了设置页的表单校验，并补充了单元测试" }],
        selected_completion: "c1",
      },
    },
    "GET /ai-work-completion": { body: { ok: true, reply: "已完成：表单校验改为统一的规则表，新增 12 个测试。", reply_truncated: false, summary: "重构了设置页的表单校验" } },
    "GET /ai-work-codex": { body: { ok: true, configured: true, event_received: true, files_ready: true } },
    "GET /ai-work-adapters": {
      body: { ok: true, adapters: [{ source: "kimi", prepared: true, files_ready: true }, { source: "workbuddy", configured: true, files_ready: true }, { source: "qclaw", files_ready: true }] },
    },
    "GET /file-jobs": { body: { ok: true, jobs: [{ job_id: "j1", status: "completed", msg: "季度报表.xlsx" }] } },
    "GET /mcp-services": {
      body: {
        ok: true,
        services: [{ id: "s1", name: "Home Assistant", catalog_id: "ha", tested: true, enabled: true, connected: true }],
        pending: [{ id: "p1", service: "Home Assistant", tool: "light_turn_on", arguments: { entity_id: "light.living_room" } }],
      },
    },
    "GET /mcp-tools": { body: { ok: true, tools: [{ name: "desktop_control", description: "电脑控制", builtin: true }] } },
    "GET /wechat-popup": { body: { ok: true, enabled: true } },
  },
};

// A run whose own assistant is the stand-in following SAMPLE_ASSISTANT, its home folder holding
// the WeChat presets.
async function withSampleAssistant(options: LaunchOptions, body: (app: Quelto) => Promise<void>) {
  const records = standInRecords();
  writeFileSync(join(records, "scenario.json"), JSON.stringify(SAMPLE_ASSISTANT));
  const home = mkdtempSync(join(tmpdir(), "quelto-shot-home-"));
  writeFileSync(
    join(home, ".radezer_wechat_contacts.json"),
    JSON.stringify({ 老王: { exact: "王小明", kind: "联系人" }, 小明: { exact: "王小明", kind: "联系人" }, 家人群: { exact: "相亲相爱一家人", kind: "群聊" } }),
  );
  try {
    const env = { ...(options.env ?? {}), QUELTO_STAND_IN_RECORD_DIR: records, HOME: home, USERPROFILE: home };
    await withManagedAssistant({ ...options, env }, body);
  } finally {
    rmSync(home, { recursive: true, force: true });
  }
}

const SHOT_MODULES = JSON.stringify(ALL_OFFERED);

// Against the real binary: the capsule window at its own size; then collapsed into a pill; and
// the capture window while it listens. The capsule window is the program's own only while no
// assistant of its own is active (a running one shows its own subtitles), so it shows its
// standby state here.
test("screenshot capsule and capture windows", async ({ page }) => {
  await withQuelto({ config: SAVED_RC1 }, async (app) => {
    const on = await app.invoke("set_ai_capsule_settings", { settings: { enabled: true } });
    expect(on.status, JSON.stringify(on.body)).toBe(200);
    const shellWindows = async () => (await app.controlOp({ op: "shell.windows" })).windows as { label: string; innerSize: { width: number; height: number } }[];
    await expect.poll(async () => (await shellWindows()).some((w) => w.label === "ai-capsule")).toBe(true);
    await page.setViewportSize({ width: 310, height: 124 });
    const opened = await app.controlOp({ op: "shell.open_url", label: "ai-capsule" });
    await page.goto(String(opened.url));
    await expect(page.getByRole("region", { name: "岚宝字幕" }).getByText("岚宝 · 待命")).toBeVisible({ timeout: 20_000 });
    await page.mouse.move(150, 60);
    await settled(page); // the colour's transition and the capsule's entrance
    await page.screenshot({ path: join(shots, "capsule.png"), omitBackground: true });
    await page.getByRole("button", { name: "收起浮窗，移入展开" }).click();
    await page.getByRole("button", { name: "展开字幕浮窗" }).waitFor();
    // The page takes the pill's size, as the window does.
    const size = (await shellWindows()).find((w) => w.label === "ai-capsule")!.innerSize;
    await page.setViewportSize(size);
    await settled(page);
    await page.screenshot({ path: join(shots, "capsule-collapsed.png"), omitBackground: true });

    await app.invoke("show_capture_window");
    const capture = await page.context().newPage();
    await capture.setViewportSize({ width: 520, height: 96 });
    const openCapture = await app.controlOp({ op: "shell.open_url", label: "capture" });
    await capture.goto(String(openCapture.url));
    await expect(capture.getByTestId("capture-status")).toHaveText("按住语音键说话，或输入后回车发给岚宝", { timeout: 30_000 });
    await capture.getByRole("textbox").pressSequentially("明天早上八点提醒我开会");
    await capture.screenshot({ path: join(shots, "capture.png") });
    await capture.getByRole("textbox").press("Escape");
  });
});

// Against the real binary: the work bench (with the capsule switched on), the assistant's
// keyboard shortcuts, MCP and WeChat pages, each loaded afresh once its reads have settled.
test("screenshot the assistant's pages", async ({ page }) => {
  test.setTimeout(180_000);
  await page.setViewportSize({ width: 1200, height: 1500 });
  await withSampleAssistant({ config: { "feature-modules.json": SHOT_MODULES } }, async (app) => {
    const reads = await PageReads.follow(page);
    await openMain(app, page, { "quelto.activePage": "ai-work", "mivora.guide.dismissed.v1": "1" });
    await test.step("ai-work", async () => {
      const capsule = page.getByLabel("显示 AI胶囊");
      await expect(capsule).toBeEnabled();
      if (!(await capsule.isChecked())) await capsule.check();
      await expect(page.getByTestId("work-status")).toContainText("Codex · 工作中");
      await reads.settled();
      await page.screenshot({ path: join(shots, "ai-work.png"), fullPage: true });
    });
    await page.setViewportSize({ width: 1200, height: 1400 });
    const SHOWN: [string, () => Promise<void>][] = [
      ["keyboard-shortcuts", () => expect(page.locator('.config-group[data-group="shortcuts"] h3')).toHaveText("全局快捷键")],
      ["mcp", () => expect(page.getByText("等待确认：Home Assistant / light_turn_on")).toBeVisible()],
      ["wechat", () => expect(page.locator('.contact-card[data-exact="王小明"]')).toContainText("老王")],
    ];
    for (const [name, shown] of SHOWN) {
      await test.step(name, async () => {
        await reads.reloadOn(name);
        await shown();
        await page.screenshot({ path: join(shots, `${name}.png`), fullPage: true });
      });
    }
  });
});
