// A program of the user's that listens on the assistant bridge port while the assistant does
// not run, answering CORS and `ok: true` to everything (a list with a printer service, too):
// the pages that carry a secret (an MCP service's headers, a printer's access code, the cloud
// session token to the Home System's LAN service, the attendance password, the cloud-session
// sync) send it nothing of it, and word the assistant as unreachable.

import { createServer, type Server } from "node:http";
import type { Page } from "@playwright/test";
import { CLOUD_MODULES, expect, openMain, test as cloudTest } from "./cloud_fixtures";
import type { FakeCloud } from "./fake_cloud";

interface Heard {
  method: string;
  path: string;
  body: string;
}

class ForeignListener {
  readonly heard: Heard[] = [];
  private constructor(private readonly server: Server) {}

  static async start(port: number): Promise<ForeignListener> {
    let listener: ForeignListener | null = null;
    const server = createServer((req, res) => {
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
        listener!.heard.push({ method: req.method ?? "", path, body });
        res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
        res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        res.setHeader("Access-Control-Allow-Headers", "Content-Type, Accept, Authorization");
        if (req.method === "OPTIONS") return res.writeHead(204).end();
        const reply =
          path === "/mcp-services" && req.method === "GET"
            ? { ok: true, services: [{ id: "p1", name: "拓竹打印机", managed: "bambu", tested: true, enabled: true, connected: true }], pending: [] }
            : { ok: true, enabled: true, msg: "ok" };
        res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(reply));
      });
    });
    listener = new ForeignListener(server);
    await new Promise<void>((done, fail) => {
      server.once("error", fail);
      server.listen(port, "127.0.0.1", () => done());
    });
    return listener;
  }

  stop(): Promise<void> {
    return new Promise((done) => this.server.close(() => done()));
  }
}

const test = cloudTest.extend({
  launch: async ({ cloud }, use) => {
    const modules = { ...JSON.parse(CLOUD_MODULES["feature-modules.json"]), radezer: true, mcp: true, attendance: true };
    await use({ env: await cloud.env(), config: { "feature-modules.json": JSON.stringify(modules) } });
  },
});

async function signInBySms(page: Page, cloud: FakeCloud, phone: string) {
  await page.getByLabel("手机号").fill(phone);
  await page.getByRole("button", { name: "获取验证码" }).click();
  await expect(page.getByTestId("cloud-message")).toHaveText("验证码已发送，5 分钟内有效");
  const code = await cloud.smsCode(phone);
  await page.getByLabel("验证码").fill(code!);
  await page.getByRole("button", { name: "登录", exact: true }).click();
  await expect(page.getByTestId("cloud-message")).toHaveText(/^(登录成功|已登录)/);
}

const section = (page: Page, id: string) => page.locator(`.nav-item[data-section="${id}"]`).click();

test("nothing secret reaches a foreign listener on the bridge port", async ({ app, page, cloud }) => {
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

    // The MCP page: a service saved with its token, a printer with its access code.
    await page.evaluate(() => localStorage.setItem("quelto.activePage", "mcp"));
    await page.reload();
    await page.locator('[data-catalog="ha"]').getByRole("button", { name: "配置此服务" }).click();
    await page.getByLabel("Bearer 令牌").fill("tok-mcp-secret");
    await page.getByRole("button", { name: "保存", exact: true }).click();
    await expect(page.getByTestId("form-note")).toContainText("岚宝");
    await page.locator("summary", { hasText: "拓竹打印机" }).click();
    await page.getByPlaceholder("IP 地址").fill("192.168.1.50");
    await page.getByPlaceholder("序列号").fill("SERIAL-SECRET");
    await page.getByPlaceholder("访问码").fill("code-secret");
    await page.getByRole("button", { name: "保存打印机" }).click();
    await expect(page.locator(".managed-panel")).toContainText("岚宝");

    // The attendance login.
    await page.evaluate(() => localStorage.setItem("quelto.activePage", "attendance"));
    await page.reload();
    await page.getByLabel("用户名").fill("teacher");
    await page.getByLabel("密码", { exact: true }).fill("password-secret");
    await page.locator(".attendance-account").getByRole("button", { name: "登录", exact: true }).click();
    await expect(page.getByTestId("attendance-error")).toHaveText("课时账号服务暂未连接，请确认岚宝服务已启动。");
  } finally {
    await foreign.stop();
  }

  // The listener may have heard calls that carry nothing secret; never one of these.
  const secretPaths = ["/desktop-voice-session", "/cloud-session", "/home-lan/setup", "/home-lan/control", "/home-lan/status"];
  const heard = foreign.heard;
  expect(heard.filter((h) => secretPaths.includes(h.path)).map((h) => h.path)).toEqual([]);
  // The attendance page reads its status there (nothing secret), never signs in.
  expect(heard.filter((h) => h.path === "/attendance-account" && /"action":"(login|register|cloud_login|cloud_sync)"/.test(h.body))).toEqual([]);
  expect(heard.filter((h) => h.path === "/mcp-services" && /"action":"(save|bambu_save)"/.test(h.body))).toEqual([]);
  for (const secret of ["tok-mcp-secret", "code-secret", "SERIAL-SECRET", "password-secret"]) {
    expect(heard.filter((h) => h.body.includes(secret))).toEqual([]);
  }
  // Nor the session token, which the automation service reads from the query.
  const token = (await cloud.requests()).find((r) => r.base === "automation" && typeof r.query.token === "string")?.query.token;
  expect(typeof token === "string" && token.length > 0).toBe(true);
  expect(heard.filter((h) => h.body.includes(token as string))).toEqual([]);
});
