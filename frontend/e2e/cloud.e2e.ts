import { existsSync, readFileSync } from "node:fs";
import { join } from "node:path";
import type { Page } from "@playwright/test";
import { expect, openMain, test } from "./cloud_fixtures";
import type { FakeCloud } from "./fake_cloud";
import { withStandIn } from "./stand_in";

const OPEN_CLOUD = { "quelto.activePage": "cloud", "mivora.guide.dismissed.v1": "1" };

async function signInBySms(page: Page, cloud: FakeCloud, phone: string) {
  await page.getByLabel("手机号").fill(phone);
  await page.getByRole("button", { name: "获取验证码" }).click();
  await expect(page.getByTestId("cloud-message")).toHaveText("验证码已发送，5 分钟内有效");
  await expect(page.getByRole("button", { name: /s 后重发$/ })).toBeDisabled();
  const code = await cloud.smsCode(phone);
  expect(code).toMatch(/^\d{6}$/);
  await page.getByLabel("验证码").fill(code!);
  await page.getByRole("button", { name: "登录", exact: true }).click();
}

test("signs in by SMS code, applies an account preset and backs up to the account", async ({ app, page, cloud }) => {
  const phone = "13800000001";
  await cloud.control("/control/seed", {
    users: [
      {
        phone,
        presets: [{ name: "办公预设", note: "确定键回车", payload: { enabled: true, actions: { ok: { single: { type: "shortcut", chord: { keys: ["enter"] } } } } } }],
      },
    ],
  });
  await openMain(app, page, OPEN_CLOUD);
  await signInBySms(page, cloud, phone);
  await expect(page.getByTestId("cloud-message")).toHaveText("登录成功");
  await expect(page.getByTestId("cloud-user")).toContainText(phone);
  await expect(page.getByTestId("preset-message")).toHaveText("已读取 1 份云端预设");
  await expect(page.locator(".preset")).toContainText("确定 单击:快捷键");

  await page.locator(".preset").getByRole("button", { name: "应用到本机" }).click();
  await expect(page.getByTestId("preset-message")).toHaveText("已把「办公预设」应用到本机按键配置；此旧预设不含微信联系人，本机联系人已保留");
  const mappings = (await app.invoke("get_button_mappings")).body as { actions: Record<string, unknown> };
  expect(mappings.actions.ok).toMatchObject({ single: { type: "shortcut", chord: { keys: ["enter"] } } });

  // Sign-in went anonymously, the account's own requests with the token in the header only.
  const requests = await cloud.requests();
  const sent = requests.filter((r) => r.path === "/api/auth/sms_send");
  expect(sent.at(-1)).toMatchObject({ base: "account", authorization: false, body: { phone } });
  const reads = requests.filter((r) => r.path.startsWith("/api/presets"));
  expect(reads.length).toBeGreaterThan(0);
  expect(reads.every((r) => r.authorization)).toBe(true);

  // The automatic backup runs with the cloud module: its state is shown in the panel.
  await page.getByRole("button", { name: "立即备份当前配置" }).click();
  await expect
    .poll(async () => (await cloud.requests()).some((r) => r.path.startsWith("/api/presets/automatic/") && r.method === "GET"))
    .toBe(true);
  await expect(page.getByTestId("backup-status")).not.toHaveText(/正在核对备份账号/);
});

test("refuses a redirect and a page that is not JSON with the account page's texts", async ({ app, page, cloud }) => {
  await cloud.control("/control/fault", { base: "account", path: "/api/auth/sms_send", notJson: true, times: 1 });
  await openMain(app, page, OPEN_CLOUD);
  await page.getByLabel("手机号").fill("13800000002");
  await page.getByRole("button", { name: "获取验证码" }).click();
  await expect(page.getByTestId("cloud-message")).toHaveText("云端返回的不是有效数据（HTTP 200），请核对服务地址；本机预设已保留");
  await cloud.control("/control/fault", { base: "account", path: "/api/auth/sms_send", redirect: "https://example.invalid/", times: 1 });
  await page.getByRole("button", { name: "获取验证码" }).click();
  await expect(page.getByTestId("cloud-message")).toHaveText("连不上服务器，请检查服务器地址");
});

const MIJIA = [
  { did: "lamp1", name: "台灯", account_id: "acc", home_name: "我的家", room: "客厅", online: true, model: "yeelink.light.lamp1", switch: { siid: 2, piid: 1, value: false, ts: 1 } },
  { did: "fan1", name: "风扇", account_id: "acc", home_name: "我的家", room: "客厅", online: true, switch: { siid: 2, piid: 1, value: false, ts: 1 } },
  { did: "ac1", name: "空调", account_id: "acc", home_name: "我的家", room: "卧室", online: false, switch: { siid: 3, piid: 1, value: true, ts: 1 } },
];

const TUYA = [
  {
    id: "strip1",
    name: "灯带",
    online: true,
    functions: [
      { code: "switch_led", type: "Boolean", values: "{}" },
      { code: "bright", type: "Integer", values: '{"min":10,"max":1000,"step":1}' },
      { code: "mode", type: "Enum", values: '{"range":["white","colour"]}' },
    ],
    status: [{ code: "switch_led", value: true }, { code: "bright", value: 100 }, { code: "mode", value: "white" }],
  },
];

// The Mijia LAN service is offered by a bridge the program did not start: the session token
// never goes there, and the command goes to the cloud, which confirms it by a later report.
test("lists home devices, confirms a command by a later report and keeps order within a room", async ({ app, page, cloud }) => {
  const phone = "13800000003";
  await cloud.control("/control/seed", { users: [{ phone, mijia: MIJIA, tuya: TUYA, mijiaDeferred: true }] });
  await openMain(app, page, OPEN_CLOUD);
  await signInBySms(page, cloud, phone);
  await expect(page.getByTestId("cloud-message")).toHaveText("登录成功");

  // The stand-in's Mijia LAN service is synced.
  await withStandIn(app, { homeLan: { enabled: true } }, async (records) => {
    await page.locator('.nav-item[data-section="home"]').click();
    const lamp = page.locator('.device[data-device="台灯"]');
    await expect(lamp).toBeVisible();
    await expect(page.locator(".home-room")).toHaveCount(2);
    await expect(page.locator('.device[data-device="空调"]')).toContainText("离线");
    await expect(lamp.getByTestId("cell")).toHaveText("回报：关");

    await lamp.getByRole("button", { name: "开", exact: true }).click();
    await expect(lamp.getByTestId("cell")).toHaveText("开启待确认");
    const heard = existsSync(join(records, "requests.jsonl")) ? readFileSync(join(records, "requests.jsonl"), "utf8") : "";
    expect(heard).not.toContain("/home-lan/");
    expect((await cloud.requests()).some((r) => r.path === "/api/mijia/set_prop")).toBe(true);

    // The device reports the new state; the next refresh confirms the command.
    await cloud.control("/control/mijia/report", { phone, did: "lamp1", siid: 2, piid: 1, value: true });
    await expect(lamp.getByTestId("cell")).toHaveText("回报：开");
    await expect(page.getByTestId("home-message")).toHaveText("设备状态已确认");

    // The session token goes where the automation service reads it: the query on GET.
    const reads = (await cloud.requests()).filter((r) => r.base === "automation" && r.method === "GET");
    expect(reads.length).toBeGreaterThan(0);
    expect(reads.every((r) => typeof r.query.token === "string")).toBe(true);

    await lamp.dragTo(page.locator('.device[data-device="空调"]'), { sourcePosition: { x: 8, y: 8 }, targetPosition: { x: 8, y: 8 } });
    await expect(page.getByTestId("home-message")).toHaveText("只能在同一房间内调整顺序，不会修改米家的房间归属");
  });

  // Tuya: an Integer function is a slider, a range list a choice; each change is one command.
  await page.getByRole("button", { name: "涂鸦", exact: true }).click();
  const strip = page.locator('.device[data-device="灯带"]');
  await expect(strip).toBeVisible();
  await strip.getByLabel("mode").selectOption("colour");
  await expect.poll(async () => (await cloud.requests()).filter((r) => r.path === "/api/tuya/set").map((r) => r.body)).toEqual([
    expect.objectContaining({ device_id: "strip1", code: "mode", value: "colour" }),
  ]);
  await strip.getByLabel("bright").fill("500");
  await strip.getByLabel("bright").dispatchEvent("change");
  await expect
    .poll(async () => (await cloud.requests()).filter((r) => r.path === "/api/tuya/set").map((r) => r.body))
    .toContainEqual(expect.objectContaining({ device_id: "strip1", code: "bright", value: 500 }));
});

// Uploading and backing up read the WeChat presets (read_wechat_contacts) from the back end.
test("uploads the local presets and backs them up once, seen by the service", async ({ page, cloud, app }) => {
  const phone = "13800000004";
  await openMain(app, page, OPEN_CLOUD);
  await signInBySms(page, cloud, phone);
  await expect(page.getByTestId("cloud-message")).toHaveText("已登录（首次使用，已自动开通账号）");
  await expect(page.getByTestId("preset-message")).toHaveText("尚未保存云端预设，本机预设不受影响");

  await page.getByRole("button", { name: "↑ 上传按键与微信预设" }).click();
  await expect(page.getByTestId("preset-message")).toHaveText("本机按键和微信预设已上传到云端");
  await expect(page.locator(".preset")).toHaveCount(1);
  await expect(page.locator(".preset .badge")).toHaveText("默认");
  await page.locator(".preset").getByRole("button", { name: "应用到本机" }).click();
  await expect(page.getByTestId("preset-message")).toHaveText(/^已把「本机配置 \d\d\/\d\d \d\d:\d\d」的按键和微信预设应用到本机$/);

  await page.getByRole("button", { name: "立即备份当前配置" }).click();
  await expect(page.getByTestId("backup-status")).toContainText(/自动备份成功|自动备份已确认/);
  // This installation's backups only: however the log is kept, another test's installation
  // counts its own revisions (an automatic run and the button's can take one to 1 or more).
  const instance = await page.evaluate(() => localStorage.getItem("mivora.automaticBackup.instance.v1"));
  expect(instance).toBeTruthy();
  const path = `/api/presets/automatic/${encodeURIComponent(instance!)}`;
  const puts = (await cloud.requests()).filter((r) => r.method === "PUT" && r.path === path);
  // The sign-in itself may have started a run; each PUT builds on a revision the service
  // confirmed (one whose reply was lost is sent again over the same revision), starting from
  // the first.
  expect(puts.length).toBeGreaterThanOrEqual(1);
  const revisions = puts.map((put) => put.body.expectedRevision as number);
  expect(revisions[0]).toBe(0);
  revisions.forEach((r, i) => expect(i === 0 || r === revisions[i - 1] || r === revisions[i - 1] + 1).toBe(true));
  puts.forEach((put) => expect(put.body).toMatchObject({ payload: { enabled: true } }));
});
