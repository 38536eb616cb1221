// Every page with every offered module on and the stand-in assistant, the program's own,
// serving the bridge: none shows an error-styled message once it has loaded. A page whose
// bridge call the stand-in does not serve (a 404) or whose failure text is raw shows up here.

import { join } from "node:path";
import { expect, homeEnv, openMain, test } from "./fixtures";
import { withManagedAssistant } from "./managed_assistant";
import { PageReads } from "./page_reads";
import { recordLines, standInRecords } from "./stand_in";

const MODULES = JSON.stringify({ input_controls: true, radezer: true, wechat: true, mcp: true, cloud: true, home: true, automation: true });
// The computer-control module comes with its client: installed here with no services yet.
const CLIENT = "radezer_mcp_desktop_client";
test.use({
  homeFiles: {
    [`${CLIENT}/client_config.json`]: JSON.stringify({ MCP_WSS: "wss://mcp.example/ws" }),
    [`${CLIENT}/mcp_config.json`]: JSON.stringify({ mcpServers: {} }, null, 2),
  },
});

// The pages of the offered modules (group watch, attendance and the cloud automations are not
// offered in this edition, so their pages are never shown).
const PAGES = [
  "connection", "voice-input", "ai-work", "buttons", "input-presets",
  "radezer", "radezer-display", "radezer-advanced", "keyboard-shortcuts",
  "mcp", "mcp-modules", "mcp-diagnostics", "wechat",
  "automation", "home", "modules",
  "about", "cloud", "appearance", "permissions", "backup", "feedback",
];
const ERROR_STYLED = ".error, .tone-error, .snapshot-error, .startup-fallback";

test("no page shows an error on load while the assistant serves its bridge", async ({ page, home }) => {
  // A bound for 22 loads on a busy machine, each waited for until its reads have settled.
  test.setTimeout(600_000);
  const records = standInRecords();
  await withManagedAssistant({ config: { "feature-modules.json": MODULES }, env: { ...homeEnv(home), QUELTO_TEST_MCP_CLIENT_DIR: join(home, CLIENT), QUELTO_STAND_IN_RECORD_DIR: records } }, async (app) => {
    const reads = await PageReads.follow(page);
    await openMain(app, page, { "quelto.activePage": "connection", "mivora.guide.dismissed.v1": "1" });
    for (const id of PAGES) {
      await test.step(id, async () => {
        // Every first read of the page has answered (or failed, up to its own time limit) and
        // what it shows has been drawn.
        await reads.reloadOn(id);
        const shown = await page.locator(ERROR_STYLED).filter({ hasText: /\S/ }).allInnerTexts();
        expect.soft(shown, `error-styled messages on ${id}`).toEqual([]);
      });
    }
  });
  const missing = recordLines(records, "requests.jsonl")
    .filter((r) => r.status === 404)
    .map((r) => `${r.method} ${r.path}`);
  expect(missing, "bridge paths the stand-in does not serve").toEqual([]);
});
