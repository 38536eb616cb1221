// Screenshots of the signed-in cloud account page and the Home System device list for
// docs/screenshots/, against the fake cloud, made on demand (QUELTO_SCREENSHOTS=1).

import { fileURLToPath } from "node:url";
import { expect, openMain, test } from "./cloud_fixtures";

test.skip(!process.env.QUELTO_SCREENSHOTS, "screenshots are made on demand");

const shots = fileURLToPath(new URL("../../docs/screenshots/", import.meta.url));

test("cloud account and home devices", async ({ app, page, cloud }) => {
  const phone = "13800000009";
  await cloud.control("/control/seed", {
    users: [
      {
        phone,
        password: "secret1",
        nickname: "小岚",
        presets: [
          { name: "办公预设", note: "确定键回车，返回键退出", is_default: true, payload: { enabled: true, actions: { ok: { single: { type: "shortcut", chord: { keys: ["enter"] } } }, back: { single: { type: "shortcut", chord: { keys: ["escape"] } }, long: { type: "open_app", target: "notepad" } } } } },
          { name: "影音控制", note: "播放暂停与音量", payload: { enabled: true, actions: { play_pause: { single: { type: "shortcut", chord: { keys: ["media_play_pause"] } } }, up: { single: { type: "scroll", direction: "up", steps: 3 } } } } },
        ],
        mijia: [
          { did: "lamp1", name: "书桌台灯", account_id: "acc", home_name: "我的家", room: "书房", online: true, model: "yeelink.light.lamp1", switch: { siid: 2, piid: 1, value: true, ts: 1 } },
          { did: "plug1", name: "智能插座", account_id: "acc", home_name: "我的家", room: "客厅", online: true, model: "chuangmi.plug.m3", switch: { siid: 2, piid: 1, value: false, ts: 1 }, props: [{ siid: 5, piid: 6, name: "electric-power", service: "power-consumption", format: "float", access: ["read"], value: 12.5 }] },
          { did: "th1", name: "温湿度计", account_id: "acc", home_name: "我的家", room: "卧室", online: false, model: "miaomiaoce.sensor_ht.t2", props: [{ siid: 3, piid: 1001, name: "temperature", service: "sensor", format: "float", access: ["read"], value: 23.4 }, { siid: 3, piid: 1002, name: "humidity", service: "sensor", format: "uint8", access: ["read"], value: 48 }] },
        ],
      },
    ],
  });
  await openMain(app, page, { "quelto.activePage": "cloud", "mivora.guide.dismissed.v1": "1" });
  await page.getByRole("tab", { name: "密码登录" }).click();
  await page.getByLabel("手机号").fill(phone);
  await page.getByLabel("密码", { exact: true }).fill("secret1");
  await page.getByRole("button", { name: "登录", exact: true }).click();
  await expect(page.getByTestId("preset-message")).toHaveText("已读取 2 份云端预设");
  await page.waitForTimeout(300);
  await page.screenshot({ path: shots + "cloud-signed-in.png", fullPage: true });

  await page.locator('.nav-item[data-section="home"]').click();
  await expect(page.locator('.device[data-device="书桌台灯"]')).toBeVisible();
  await page.waitForTimeout(300);
  await page.screenshot({ path: shots + "home-devices.png", fullPage: true });
});
