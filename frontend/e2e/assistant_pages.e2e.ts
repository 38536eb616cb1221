// The assistant, work-bench, MCP and WeChat pages against the real binary, with the stand-in
// assistant as the program's own (the pages reach the bridge only through the back end) and
// the discovery service as its own program.

import { spawn, type ChildProcess } from "node:child_process";
import { writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, openMain, test } from "./fixtures";
import { buildDir } from "./quelto";
import { withManagedAssistant } from "./managed_assistant";
import { PageReads } from "./page_reads";
import { recordLines, standInRecords } from "./stand_in";

// The bodies of the POSTs the stand-in got on `path`.
const posted = (records: string, path: string) =>
  recordLines(records, "requests.jsonl")
    .filter((r) => r.path === path && r.method === "POST")
    .map((r) => JSON.parse(String(r.body)) as Record<string, unknown>);

const MODULES = JSON.stringify({ input_controls: true, radezer: true, mcp: true, wechat: true, group_watch: true });
test.use({ launch: { config: { "feature-modules.json": MODULES } } });

const at = (page: string) => ({ "quelto.activePage": page, "mivora.guide.dismissed.v1": "1" });

test("the assistant page reads its status through the poll and words a stopped assistant", async ({ app, page }) => {
  await openMain(app, page, at("radezer"));
  await expect(page.getByTestId("radezer-badge")).toHaveText("已开启");
  // No assistant runs in this world: the poll settles on the stopped phase, never on "running".
  await expect(page.getByTestId("radezer-main")).toHaveText(/岚宝未运行|登录岚咏后申请开通/);
  await expect(page.getByRole("button", { name: "启动岚宝" })).toBeVisible();
  await page.getByRole("tab", { name: "电脑键盘快捷键" }).click();
  await expect(page.locator('.config-group[data-group="shortcuts"] h3')).toHaveText("全局快捷键");
  await expect(page.getByRole("button", { name: "应用电脑键盘预设" })).toBeVisible();
});

test("the work bench saves its palette against the settings it last read", async ({ page }) => {
  const settings = { enabled: true, profiles: { codex: { colors: { working: "#336699" } } } };
  const records = standInRecords();
  writeFileSync(
    join(records, "scenario.json"),
    JSON.stringify({
      endpoints: {
        "GET /ai-work-state": { body: { ok: true, settings, received: true, source_label: "Codex", label: "工作中", color: "#336699", completions: [], tasks: [] } },
        "POST /ai-work-state": { body: { ok: true } },
        "/ai-work-codex": { body: { ok: true, configured: true, event_received: false, files_ready: true } },
        "/ai-work-adapters": { body: { ok: true, adapters: [{ source: "kimi", files_ready: true }] } },
        "/file-jobs": { body: { ok: true, jobs: [{ job_id: "j1", status: "partial" }] } },
      },
    }),
  );
  await withManagedAssistant({ config: { "feature-modules.json": MODULES }, env: { QUELTO_STAND_IN_RECORD_DIR: records } }, async (app) => {
    await openMain(app, page, at("ai-work"));
    const capsuleSwitch = page.getByLabel("显示 AI胶囊");
    // The switch shows the stored state once the capsule settings have loaded.
    await expect(capsuleSwitch).toBeEnabled();
    if (!(await capsuleSwitch.isChecked())) await capsuleSwitch.check();
    await expect(page.getByTestId("work-status")).toContainText("Codex · 工作中");
    await expect(page.getByText("部分完成，需核对")).toBeVisible();
    await page.getByRole("button", { name: "保存颜色" }).click();
    await expect(page.getByTestId("work-note")).toHaveText("已保存，字幕颜色即时生效。");
    const saved = posted(records, "/ai-work-state").find((b) => b.action === "palette")!;
    expect(saved.expected_settings).toEqual(settings);
    await page.getByRole("button", { name: "配置 Codex 接入" }).click();
    await expect(page.getByTestId("codex-text")).toHaveText("第 1 次操作：配置完成。尚未收到状态事件；配置就绪不代表已经接通，请查看下方首次信任说明。");
  });
});

test.describe("the discovery service", () => {
  let service: ChildProcess | null = null;
  test.afterEach(() => {
    service?.kill("SIGTERM");
    service = null;
  });

  // The page looks for the service at its fixed address; the test's own service listens on a
  // port the system picked, and the page's requests to the fixed address are forwarded there
  // (until it runs, refused as with nothing listening), so runs side by side, or anything else
  // on that port, do not meet.
  test("the MCP page finds the discovery service running, and says so when it is not", async ({ app, page }) => {
    let servicePort: number | null = null;
    await page.route("http://127.0.0.1:8051/**", async (route) => {
      if (servicePort === null) return route.abort("connectionrefused");
      const url = new URL(route.request().url());
      url.port = String(servicePort);
      return route.fulfill({ response: await route.fetch({ url: url.toString() }) });
    });
    await openMain(app, page, at("mcp"));
    await expect(page.getByTestId("discovery")).toHaveText("设备发现服务未启动；不影响已桥接的本机工具");
    service = spawn(join(buildDir(), "tools", "discovery-service", "quelto-discovery-service"), ["--port", "0", "--msg", "设备发现就绪"], {
      stdio: ["ignore", "pipe", "inherit"],
    });
    servicePort = await new Promise<number>((resolve, reject) => {
      let out = "";
      service!.stdout!.on("data", (chunk: Buffer) => {
        out += chunk.toString();
        const listening = /listening (\d+)\n/.exec(out);
        if (listening) resolve(Number(listening[1]));
      });
      service!.once("exit", (code) => reject(new Error("discovery service ended with " + code)));
    });
    await page.reload();
    await expect(page.getByTestId("discovery")).toHaveText("设备发现就绪");
    // Offline, the inventory never reads as an empty list.
    await expect(page.getByText("岚宝内置清单暂不可读取，请开启岚宝 AI 后刷新；不会将离线记为零项能力。")).toBeVisible();
  });
});

// The service is saved, tested and enabled on the program's own assistant (the stand-in keeps
// what it was told); the pending call its list reports is scripted.
test("a service is saved, tested and enabled; a pending call shows its arguments as text", async ({ page }) => {
  const records = standInRecords();
  const pending = [{ id: "p1", service: "Home Assistant", tool: "light_on", arguments: { room: "<b>客厅</b>" } }];
  writeFileSync(join(records, "scenario.json"), JSON.stringify({ endpoints: { "GET /mcp-services": { body: { ok: true, services: [], pending } } } }));
  await withManagedAssistant({ config: { "feature-modules.json": MODULES }, env: { QUELTO_STAND_IN_RECORD_DIR: records } }, async (app) => {
    await openMain(app, page, at("mcp"));
    await expect(page.getByText("等待确认：Home Assistant / light_on")).toBeVisible();
    await expect(page.locator(".pending pre")).toContainText('"room": "<b>客厅</b>"');
    await expect(page.locator(".pending pre b")).toHaveCount(0);

    await page.locator('[data-catalog="ha"]').getByRole("button", { name: "配置此服务" }).click();
    await page.getByLabel("Bearer 令牌").fill("tok-123");
    await page.getByRole("button", { name: "测试连接" }).click();
    await expect(page.getByTestId("form-note")).toHaveText("测试通过。仅证明本次能读取工具列表；请勾选岚宝可使用的工具，再启用。");
    await page.getByLabel(/echo/).check();
    await page.getByRole("button", { name: "启用", exact: true }).click();
    await expect(page.getByTestId("form-note")).toHaveText("已启用所选工具，岚宝可通过扩展工具目录调用。");
    const actions = posted(records, "/mcp-services");
    expect(actions.filter((b) => b.action === "save")).toMatchObject([{ action: "save", catalog_id: "ha", headers: { Authorization: "Bearer tok-123" } }]);
    // The service goes on under the id the assistant gave it.
    expect(actions.find((b) => b.action === "enable")).toEqual({ action: "enable", id: "svc-1", enabled: true, allowed_tools: ["echo"], confirm_each: true });
  });
});

// A list of 1 MiB (1024 services of 1 KiB each, with their tools) comes whole through the back
// end to the MCP page, which lists every service in the assistant's order.
test("with a 1 MiB service list, the MCP page lists every service", async ({ page }) => {
  // The list crosses the back end and the page's event stream, then 1024 entries are drawn:
  // each step is waited for, within bounds that fit a loaded machine.
  test.setTimeout(300_000);
  const count = 1024;
  const records = standInRecords();
  writeFileSync(join(records, "scenario.json"), JSON.stringify({ mcpServiceList: { count, bytesEach: 1024 } }));
  await withManagedAssistant({ config: { "feature-modules.json": MODULES }, env: { QUELTO_STAND_IN_RECORD_DIR: records } }, async (app) => {
    const reads = await PageReads.follow(page);
    await openMain(app, page, at("mcp"));
    // The list's reply has reached the page (the page's own limit for it is 70 s).
    await reads.settled(1000, 120_000);
    const services = page.locator(".mcp-services details.service summary strong");
    await expect(services).toHaveCount(count, { timeout: 60_000 });
    await expect(page.getByTestId("services-error")).toHaveCount(0);
    for (const n of [1, 2, 512, count - 1, count]) await expect(services.nth(n - 1)).toHaveText(`服务 ${n}`);
  });
});
