// A program of the user's on the assistant bridge port (foreign_listener.ts) hears nothing of
// the pages, however many of their connections it kept: every call to the assistant, a read or
// an action (an MCP service's headers, a printer's access code, the cloud session token to the
// Home System's LAN service, the attendance password, the cloud-session sync, a scene's
// instructions), goes through the back end, which sends only over a connection whose server
// end the managed assistant child holds. Not while the foreign program listens and the
// assistant does not run (the pages word the assistant as unreachable), not once the program's
// own assistant has taken the port from it (over whatever connections it kept open), and not
// when it takes the port of a killed assistant that held a call.

import { readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { CLOUD_MODULES, expect, openMain, test as cloudTest } from "./cloud_fixtures";
import { ComponentServer } from "./component_server";
import { ForeignListener, PRINTER_LIST, type Heard } from "./foreign_listener";
import type { FakeCloud } from "./fake_cloud";
import type { Quelto } from "./quelto";
import { PageReads } from "./page_reads";
import { recordLines, standInRecords } from "./stand_in";

// What a foreign program on the port heard, but for the back end's own look at whether an
// assistant already answers there before it starts its own (a bare GET /status that closes
// the connection, which carries nothing of anyone's): no call of a page or of the back end
// on a page's behalf.
const isStartProbe = (h: Heard) => h.method === "GET" && h.path === "/status" && h.headers.origin === undefined && h.headers.connection === "close";
const heardBeyondProbe = (heard: Heard[]) => heard.filter((h) => !isStartProbe(h));

const MODULES = { ...JSON.parse(CLOUD_MODULES["feature-modules.json"]), radezer: true, mcp: true, attendance: true };

const test = cloudTest.extend({
  launch: async ({ cloud }, use) => {
    await use({ env: await cloud.env(), config: { "feature-modules.json": JSON.stringify(MODULES) } });
  },
});

// Runs whose assistant the program itself starts: the "ai" component comes from the build's
// component server (its interpreter is the stand-in, which records every request it serves in
// `assistant.records` and follows the scenario written there).
const managedTest = cloudTest.extend<{ assistant: { records: string; components: string } }>({
  assistant: async ({}, use) => {
    const server = new ComponentServer();
    try {
      await use({ records: standInRecords(), components: await server.base() });
    } finally {
      server.stop();
    }
  },
  launch: async ({ cloud, assistant }, use) => {
    const env = { ...(await cloud.env()), QUELTO_COMPONENT_BASE: assistant.components, QUELTO_STAND_IN_RECORD_DIR: assistant.records };
    await use({ env, config: { "feature-modules.json": JSON.stringify({ ...MODULES, automation: true }) } });
  },
});

async function installAssistant(app: Quelto) {
  const installed = await app.invoke("install_download_component", { id: "ai" });
  expect(installed.status, JSON.stringify(installed.body)).toBe(200);
}

// The stand-in assistant's starts, in order, each with how it ended its start: "serving" or
// "port_taken" (waited for, as a start is recorded before it tries the port).
async function startsEnded(records: string): Promise<{ pid: number; event: string }[]> {
  const read = () => {
    const events = recordLines(records, "events.jsonl") as { pid: number; event: string }[];
    return (recordLines(records, "starts.jsonl") as { pid: number }[]).map(({ pid }) => ({
      pid,
      event: events.find((e) => e.pid === pid && (e.event === "serving" || e.event === "port_taken"))?.event ?? "",
    }));
  };
  await expect.poll(() => read().filter((s) => s.event === "").map((s) => s.pid), { message: "every start has tried the port" }).toEqual([]);
  return read();
}

const phase = async (app: Quelto) => ((await app.invoke("get_radezer_status")).body as { phase?: string } | undefined)?.phase;

async function signInBySms(page: Page, cloud: FakeCloud, phone: string) {
  await page.getByLabel("手机号").fill(phone);
  await page.getByRole("button", { name: "获取验证码" }).click();
  await expect(page.getByTestId("cloud-message")).toHaveText("验证码已发送，5 分钟内有效");
  const code = await cloud.smsCode(phone);
  await page.getByLabel("验证码").fill(code!);
  await page.getByRole("button", { name: "登录", exact: true }).click();
  await expect(page.getByTestId("cloud-message")).toHaveText(/^(登录成功|已登录)/);
}

// The session token, as the automation service heard it (it reads it from the query).
async function sessionToken(cloud: FakeCloud): Promise<string> {
  const token = (await cloud.requests()).find((r) => r.base === "automation" && typeof r.query.token === "string")?.query.token;
  expect(typeof token === "string" && token.length > 0).toBe(true);
  return token as string;
}

// The account token the page holds once signed in.
async function signedInToken(page: Page): Promise<string> {
  const read = () => page.evaluate(() => localStorage.getItem("quelto.cloud.token") ?? "");
  await expect.poll(async () => (await read()).length > 0).toBe(true);
  return read();
}

const section = (page: Page, id: string) => page.locator(`.nav-item[data-section="${id}"]`).click();

const showPage = async (page: Page, id: string) => {
  await page.evaluate((active) => localStorage.setItem("quelto.activePage", active), id);
  await page.reload();
};

// What the pages below type in: none of it may reach anyone but the program's own assistant.
const TYPED_IN = ["tok-mcp-typed", "code-typed", "SERIAL-TYPED", "password-typed"];

// The MCP page saves a service with its Bearer token and, when its list shows the printer, the
// printer with its access code; then the attendance page signs in. `delivered` tells whether
// the program's assistant takes them (without it, the page has no list to show a printer from).
// Each page is used once its first reads have settled: a list that arrives later moves what is
// below it, and a click on the way would land on something else.
async function makeTypedCalls(page: Page, delivered: boolean) {
  const reads = await PageReads.follow(page);
  await reads.reloadOn("mcp");
  await page.locator('[data-catalog="ha"]').getByRole("button", { name: "配置此服务" }).click();
  await page.getByLabel("Bearer 令牌").fill("tok-mcp-typed");
  await page.getByRole("button", { name: "保存", exact: true }).click();
  if (delivered) await expect(page.getByTestId("form-note")).toHaveText("已保存为停用状态。下一步测试连接、勾选工具，再启用。");
  else await expect(page.getByTestId("form-note")).toHaveText("操作未完成");
  if (delivered) {
    await page.locator("summary", { hasText: "拓竹打印机" }).click();
    await page.getByPlaceholder("IP 地址").fill("192.168.1.50");
    await page.getByPlaceholder("序列号").fill("SERIAL-TYPED");
    await page.getByPlaceholder("访问码").fill("code-typed");
    await page.getByRole("button", { name: "保存打印机" }).click();
    await expect(page.locator(".managed-panel")).toContainText("打印机设置已保存");
  }

  await reads.reloadOn("attendance");
  await page.getByLabel("用户名").fill("teacher");
  await page.getByLabel("密码", { exact: true }).fill("password-typed");
  await page.locator(".attendance-account").getByRole("button", { name: "登录", exact: true }).click();
  if (delivered) await expect(page.getByText("已登录：teacher")).toBeVisible();
  else await expect(page.getByTestId("attendance-error")).toHaveText("课时账号服务暂未连接，请确认岚宝服务已启动。");
}

test("a foreign listener on the bridge port hears nothing of the pages", async ({ app, page, cloud }) => {
  const phone = "13800000011";
  await cloud.control("/control/seed", {
    users: [{ phone, mijia: [{ did: "lamp1", name: "台灯", account_id: "acc", home_name: "我的家", room: "客厅", online: true, switch: { siid: 2, piid: 1, value: false, ts: 1 } }] }],
  });
  const foreign = await ForeignListener.start(app.bridgePort);
  try {
    // The cloud pages: signing in starts the session sync, which carries the tokens.
    await openMain(app, page, { "quelto.activePage": "cloud", "mivora.guide.dismissed.v1": "1" });
    await signInBySms(page, cloud, phone);

    // Home System: the LAN set-up and a Mijia command carry the session token; the command
    // goes to the cloud instead.
    await section(page, "home");
    const lamp = page.locator('.device[data-device="台灯"]');
    await expect(lamp).toBeVisible();
    await lamp.getByRole("button", { name: "开", exact: true }).click();
    await expect.poll(async () => (await cloud.requests()).some((r) => r.path === "/api/mijia/set_prop")).toBe(true);
    await page.getByRole("tab", { name: "家居连接" }).click();
    await page.getByRole("button", { name: "扫码同步设备" }).click();
    await expect(page.getByText("本机家居连接失败，请检查组件后重试。")).toBeVisible();

    await makeTypedCalls(page, false);
  } finally {
    await foreign.stop();
  }

  // The pages made their calls (the session sync among them: the automation service heard the
  // session token), and none reached the port.
  await sessionToken(cloud);
  expect(heardBeyondProbe(foreign.heard)).toEqual([]);
});

// The supervisor looks every 20 s (35 s after a start of its own) and starts the assistant
// once nothing answers the bridge port: its start is awaited, never a fixed time.
const SUPERVISOR_PATIENCE_MS = 75_000;

const STARTS: [string, (app: Quelto) => Promise<void>][] = [
  [
    "by the start command",
    async (app) => {
      const started = await app.invoke("start_radezer");
      expect(started.status, JSON.stringify(started.body)).toBe(200);
    },
  ],
  ["by the supervisor", async () => {}],
];

for (const [how, start] of STARTS) {
  managedTest(`a foreign program that held the port until the assistant was started ${how} hears nothing of the pages over the connections it kept`, async ({ app, page, cloud, assistant }) => {
    managedTest.setTimeout(180_000);
    const phone = "13800000012";
    await cloud.control("/control/seed", { users: [{ phone }] });
    // The program's assistant lists the same printer service as the foreign program.
    writeFileSync(join(assistant.records, "scenario.json"), JSON.stringify({ endpoints: { "/mcp-services": { body: PRINTER_LIST } } }));
    const foreign = await ForeignListener.start(app.bridgePort);
    try {
      // The start-up start has had its turn (the assistant not installed yet, it started
      // nothing): it cannot come after the install below, while the foreign program holds the
      // port.
      await app.waitForMessage(/^radezer_autostart phase=completed /);
      await installAssistant(app);
      // The pages' reads (the MCP list and inventory, the attendance status) go to the back end,
      // which does not send them to the foreign program: the printer it lists is not shown.
      const reads = await PageReads.follow(page);
      await openMain(app, page, { "quelto.activePage": "mcp", "mivora.guide.dismissed.v1": "1" });
      await reads.settled();
      await expect(page.locator("summary", { hasText: "拓竹打印机" })).toHaveCount(0);
      reads.restart();
      await showPage(page, "attendance");
      await reads.settled();
      // No assistant has served while the foreign program held the port. The supervisor looks
      // meanwhile; when its look at the port does not hear the foreign program's answer in time
      // (a loaded machine), it starts the assistant, which finds the port taken and ends. Those
      // starts have ended before the port is let go: the start below is the one that brings
      // the assistant up.
      const heldStarts = await startsEnded(assistant.records);
      for (const s of heldStarts) expect(s.event, `start ${s.pid} while the port was held`).toBe("port_taken");
      await foreign.closeListener();

      await start(app);
      await expect.poll(() => phase(app), { timeout: SUPERVISOR_PATIENCE_MS, intervals: [250] }).toBe("ready");
      const later = (await startsEnded(assistant.records)).slice(heldStarts.length);
      expect(later.map((s) => s.event)).toEqual(["serving"]);

      // Signed in now: the session sync hands the tokens over, and the pages what was typed in.
      await showPage(page, "cloud");
      await signInBySms(page, cloud, phone);
      const account = await signedInToken(page);
      await makeTypedCalls(page, true);
      const served = () => recordLines(assistant.records, "requests.jsonl").map((r) => JSON.stringify(r));
      await expect.poll(() => served().some((r) => r.includes("/desktop-voice-session") && r.includes(account))).toBe(true);
      await expect.poll(() => served().some((r) => r.includes("/cloud-session"))).toBe(true);
      for (const typed of TYPED_IN) expect(served().some((r) => r.includes(typed)), typed).toBe(true);
    } finally {
      await foreign.stop();
    }
    // Neither before the start nor after it, over whatever connections it kept.
    expect(heardBeyondProbe(foreign.heard)).toEqual([]);
  });
}

// The assistant is killed while it holds a scene's instruction, and a foreign program takes the
// port at once: the instruction is not sent again to it, and the scene reads as failed.
managedTest("a foreign program that takes the port of a killed assistant gets nothing of the call it held", async ({ app, page, assistant }) => {
  managedTest.setTimeout(180_000);
  writeFileSync(join(assistant.records, "scenario.json"), JSON.stringify({ endpoints: { "/chat": { delayMs: 600_000 } } }));
  // The start-up start has had its turn before the install, so the start command's assistant is
  // the one start (the one killed below).
  await app.waitForMessage(/^radezer_autostart phase=completed /);
  await installAssistant(app);
  expect((await app.invoke("start_radezer")).status).toBe(200);
  await expect.poll(() => phase(app), { timeout: 60_000 }).toBe("ready");

  const scenes = [{ id: "s1", name: "下班", steps: ["关灯 typed-instruction"] }];
  await openMain(app, page, { "quelto.activePage": "automation", "mivora.guide.dismissed.v1": "1", "quelto.local.scenes": JSON.stringify(scenes) });
  await page.getByRole("button", { name: "运行" }).click();

  // The instruction has reached the assistant, which holds its answer.
  const rawHeard = () =>
    readdirSync(assistant.records)
      .filter((name) => /^raw-\d+\.bin$/.test(name))
      .map((name) => readFileSync(join(assistant.records, name), "latin1"))
      .join("\n");
  await expect.poll(() => rawHeard().includes("POST /chat")).toBe(true);
  const [{ pid }] = recordLines(assistant.records, "starts.jsonl") as { pid: number }[];
  process.kill(pid, "SIGKILL");
  const foreign = await ForeignListener.startOnceFree(app.bridgePort);
  try {
    await expect(page.getByText("「下班」第 1 条发送失败（岚宝桥接没在跑？），已中断")).toBeVisible();
    await expect(page.getByText("场景「下班」已发送", { exact: false })).toHaveCount(0);
  } finally {
    await foreign.stop();
  }
  expect(heardBeyondProbe(foreign.heard)).toEqual([]);
});
