// Browser tests against the fake cloud: one fake per worker, a Chromium that trusts its key,
// and runs of the program that reach it (QUELTO_CLOUD_*_BASE) with the cloud modules on.

import type { Browser } from "@playwright/test";
import { test as base } from "./fixtures";
import { FakeCloud } from "./fake_cloud";

export { expect, openMain, RETURNING_USER } from "./fixtures";

export const CLOUD_MODULES = {
  "feature-modules.json": JSON.stringify({
    input_controls: true,
    window_recognition: false,
    vox3: false,
    radezer: false,
    wechat: false,
    group_watch: false,
    automation: false,
    mcp: false,
    cloud: true,
    home: true,
    attendance: false,
    cloud_automation: false,
  }),
};

export const test = base.extend<{ cloud: FakeCloud }, { workerCloud: FakeCloud }>({
  workerCloud: [
    async ({}, use) => {
      const cloud = new FakeCloud();
      await cloud.addresses();
      await use(cloud);
      cloud.stop();
    },
    { scope: "worker" },
  ],
  browser: [
    async ({ playwright, workerCloud, launchOptions }, use) => {
      const args = [...(launchOptions.args ?? []), ...(await workerCloud.chromiumArgs())];
      const browser: Browser = await playwright.chromium.launch({ ...launchOptions, args });
      await use(browser);
      await browser.close();
    },
    { scope: "worker" },
  ],
  // The worker's tests take the fake one after another: each starts with an empty request
  // log, so what it reads there was asked during it. (The run it launches depends on this,
  // so the log is emptied before the program starts.)
  cloud: async ({ workerCloud }, use) => {
    await workerCloud.control("/control/requests", undefined, "DELETE");
    await use(workerCloud);
  },
  launch: async ({ cloud }, use) => {
    await use({ env: await cloud.env(), config: CLOUD_MODULES });
  },
});
