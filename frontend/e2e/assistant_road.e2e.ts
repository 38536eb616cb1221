// One road to the assistant: the pages that talk to it make no request to the bridge port,
// neither while a foreign program listens there nor while the program's own assistant serves
// it. Every call goes through the back end (send_radezer_bridge_request), which sends only over
// a connection whose server end the managed assistant child holds. Watched from both sides: the
// browser's requests of every page, frame, window and worker of the context, and the listener
// on the port, which heard no request a browser made.

import { existsSync, readdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import type { BrowserContext, Page } from "@playwright/test";
import { expect, openMain, test } from "./fixtures";
import { ForeignListener, PRINTER_LIST, type Heard } from "./foreign_listener";
import { withManagedAssistant } from "./managed_assistant";
import { PageReads } from "./page_reads";
import type { Quelto } from "./quelto";
import { recordLines, standInRecords } from "./stand_in";

const MODULES = JSON.stringify({
  input_controls: true,
  radezer: true,
  wechat: true,
  mcp: true,
  cloud: true,
  home: true,
  automation: true,
  attendance: true,
});

// The pages that talk to the assistant, each with the tabs that hold more of its calls: the
// assistant's own pages, the work bench, MCP with the printer, the WeChat page's popup switch,
// attendance, the scenes, alarms, lesson reminders and linked rules of the automation page, the
// smart home with its home LAN, and the daily feedback on the "my" page; then the capsule.
const WALK: [string, string[]][] = [
  ["radezer", []],
  ["radezer-display", []],
  ["radezer-advanced", []],
  ["ai-work", []],
  ["mcp", []],
  ["mcp-modules", []],
  ["mcp-diagnostics", []],
  ["wechat", []],
  ["attendance", []],
  ["automation", ["定时与提醒", "条件联动"]],
  ["home", ["家居连接"]],
  ["about", []],
];

// The assistant lists a printer, so that the MCP page reads its state too.
const SCENARIO = { endpoints: { "/mcp-services": { body: PRINTER_LIST } } };

// Every request any page, frame, window or worker of the context makes to `port`, and every
// WebSocket a page opens there.
function watchPort(context: BrowserContext, port: number): string[] {
  const made: string[] = [];
  const onPort = (url: string) => {
    try {
      return new URL(url).port === String(port);
    } catch {
      return false;
    }
  };
  context.on("request", (r) => {
    if (onPort(r.url())) made.push(`${r.method()} ${r.url()}${r.serviceWorker() ? " (service worker)" : ""}`);
  });
  const watchSockets = (p: Page) => p.on("websocket", (ws) => onPort(ws.url()) && made.push(`websocket ${ws.url()}`));
  context.pages().forEach(watchSockets);
  context.on("page", watchSockets);
  return made;
}

// Each page in turn, loaded afresh and then through its tabs, every read settled; then, when
// the capsule window is the program's own (no assistant of its own runs), the capsule in a
// window of its own until its reads have settled.
async function walk(app: Quelto, page: Page, withCapsule: boolean): Promise<void> {
  const reads = await PageReads.follow(page);
  await openMain(app, page, { "quelto.activePage": "connection", "mivora.guide.dismissed.v1": "1" });
  for (const [id, tabs] of WALK) {
    await test.step(id, async () => {
      await reads.reloadOn(id);
      for (const tab of tabs) {
        await page.getByRole("tab", { name: tab, exact: true }).click();
        await reads.settled();
      }
    });
  }
  if (!withCapsule) return;
  await test.step("capsule", async () => {
    const on = await app.invoke("set_ai_capsule_settings", { settings: { enabled: true } });
    expect(on.status, JSON.stringify(on.body)).toBe(200);
    const capsule = await page.context().newPage();
    const capsuleReads = await PageReads.follow(capsule);
    const opened = await app.controlOp({ op: "shell.open_url", label: "ai-capsule" });
    expect(opened.ok, JSON.stringify(opened)).toBe(true);
    await capsule.goto(String(opened.url));
    await expect(capsule.getByRole("region", { name: "岚宝字幕" })).toBeVisible();
    await capsuleReads.settled();
  });
}

// A request as a browser sends it; the back end's own carry none of these headers.
const BROWSER_MADE = /^(user-agent: mozilla|sec-fetch-[a-z]+:|sec-ch-ua)/im;
const browserMade = (h: Heard) => Object.entries(h.headers).some(([name, value]) => BROWSER_MADE.test(`${name}: ${String(value)}`));

function rawRequests(records: string): string[] {
  if (!existsSync(records)) return [];
  return readdirSync(records)
    .filter((name) => /^raw-\d+\.bin$/.test(name))
    .map((name) => readFileSync(join(records, name), "latin1"));
}

test.describe("the pages make no request to the bridge port", () => {
  test.use({ launch: { config: { "feature-modules.json": MODULES } } });

  test("while a foreign program listens there", async ({ app, page }) => {
    test.setTimeout(300_000);
    const made = watchPort(page.context(), app.bridgePort);
    const foreign = await ForeignListener.start(app.bridgePort);
    try {
      await walk(app, page, true);
    } finally {
      await foreign.stop();
    }
    expect(made).toEqual([]);
    expect(foreign.heard.filter(browserMade)).toEqual([]);
  });

  test("while the program's own assistant serves it", async ({ page }) => {
    test.setTimeout(300_000);
    const records = standInRecords();
    writeFileSync(join(records, "scenario.json"), JSON.stringify(SCENARIO));
    await withManagedAssistant({ config: { "feature-modules.json": MODULES }, env: { QUELTO_STAND_IN_RECORD_DIR: records } }, async (app) => {
      const made = watchPort(page.context(), app.bridgePort);
      await walk(app, page, false);
      expect(made).toEqual([]);
    });
    // The assistant served the pages' calls, each one made by the back end.
    const served = recordLines(records, "requests.jsonl").map((r) => `${r.method} ${r.path}`);
    expect(served).toContain("GET /mcp-services");
    expect(rawRequests(records).filter((raw) => BROWSER_MADE.test(raw))).toEqual([]);
  });
});
