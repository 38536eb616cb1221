// The MCP tool list and the WeChat presets against the real binary and its files: the client
// folder of the MCP desktop client (with the stub interpreter) and the user's home folder.

import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { expect, homeEnv, openMain, test as base } from "./fixtures";
import { buildDir } from "./quelto";

const MODULES = JSON.stringify({ input_controls: true, radezer: true, mcp: true, wechat: true });
const at = (page: string) => ({ "quelto.activePage": page, "mivora.guide.dismissed.v1": "1" });

// The runs get a home of their own; those of the MCP tool list have the client folder in it.
const test = base.extend<{ client: string }>({
  // The bridge outlives the program by design, and a start the program had under way may land
  // after a test's own stop: once the test's program has ended (its run is set up after this
  // folder, so it ends before), every stub the client folder's log names ends too.
  client: async ({ home }, use) => {
    const client = join(home, "radezer_mcp_desktop_client");
    await use(client);
    const runs = join(client, "runs.log");
    if (!existsSync(runs)) return;
    for (const line of readFileSync(runs, "utf8").split("\n")) {
      const pid = Number(line.split(" ")[0]);
      if (!Number.isInteger(pid) || pid <= 0) continue;
      try {
        // Only while that id is still the stub started from this client folder.
        if (!readFileSync(`/proc/${pid}/cmdline`, "utf8").includes(client)) continue;
        process.kill(pid, "SIGKILL");
      } catch {
        // Ended already.
      }
    }
  },
});

test.describe("the MCP tool list", () => {
  test.use({
    launch: async ({ home, client }, use) =>
      use({ config: { "feature-modules.json": MODULES }, env: { ...homeEnv(home), QUELTO_TEST_MCP_CLIENT_DIR: client } }),
  });

  test("adding a tool rewrites mcp_config.json and starts the bridge again", async ({ app, page, client }) => {
    mkdirSync(join(client, "mcp_mini_venv", "Scripts"), { recursive: true });
    copyFileSync(join(buildDir(), "tools", "mcp-client-stub", "quelto-mcp-client-stub"), join(client, "mcp_mini_venv", "Scripts", "pythonw.exe"));
    writeFileSync(join(client, "client_config.json"), JSON.stringify({ MCP_WSS: "wss://mcp.example/ws" }));
    const config = {
      mcpServers: {
        web: { type: "sse", url: "http://127.0.0.1:9/sse" },
        files: { type: "stdio", command: "python", args: ["files.py"], description: "文件", disabled: true },
      },
    };
    writeFileSync(join(client, "mcp_config.json"), JSON.stringify(config, null, 2));
    // The bridge reported a moment ago: the page takes it as running.
    const now = Math.floor(Date.now() / 1000);
    writeFileSync(join(client, "mcp_status.json"), JSON.stringify([{ target: "web", status: "online", last_update_ts: now + 60, last_online_ts: now }]));

    await openMain(app, page, at("mcp"));
    await expect(page.getByTestId("bridge-running")).toHaveText("桥接运行中");
    await expect(page.locator('.status-tags [data-tool="web"]')).toContainText("已桥接");
    await page.getByRole("tab", { name: "可添加工具（1）" }).click();
    await page.locator('.tool-row[data-tool="files"]').getByRole("button", { name: "添加" }).click();
    await expect(page.getByTestId("tool-note")).toHaveText("已添加「files」，配置已保留；桥接正在重新连接");

    const written = readFileSync(join(client, "mcp_config.json"), "utf8");
    expect(JSON.parse(written)).toEqual({
      mcpServers: { web: config.mcpServers.web, files: { ...config.mcpServers.files, disabled: false } },
    });
    expect(written).toBe(JSON.stringify(JSON.parse(written), null, 2));
    await expect.poll(() => (existsSync(join(client, "runs.log")) ? readFileSync(join(client, "runs.log"), "utf8") : "")).toContain("mcp_pipe.py");
    await expect(page.getByRole("tab", { name: "已添加（2）" })).toBeVisible();
    // The bridge outlives the program by design: stop it, so no stub stays behind the test.
    expect((await app.invoke("mcp_pipe_stop")).status).toBe(200);
  });

  test("the configuration file is opened and shown in its folder by its path in the client folder", async ({ app, page, client }) => {
    const path = join(client, "mcp_config.json");
    await openMain(app, page, at("mcp"));
    const carried = await page.evaluate(
      () => (window as unknown as { __QUELTO__?: { config: { mcpConfigPath?: string } } }).__QUELTO__?.config.mcpConfigPath,
    );
    expect(carried).toBe(path);

    await page.getByRole("button", { name: "打开配置文件" }).click();
    await expect(page.getByText("已打开 mcp_config.json", { exact: true })).toBeVisible();
    await expect.poll(() => app.stderr).toContain(`shell opener: open_path ${path}\n`);

    await page.getByRole("button", { name: "定位配置文件" }).click();
    await expect(page.getByText("已在文件资源管理器中定位配置文件", { exact: true })).toBeVisible();
    await expect.poll(() => app.stderr).toContain(`shell opener: reveal_item_in_dir ${path}\n`);
  });
});

test.describe("the WeChat presets", () => {
  test.use({ launch: async ({ home }, use) => use({ config: { "feature-modules.json": MODULES }, env: homeEnv(home) }) });

  test("presets are saved to the home folder and read back; an alias of someone else is refused", async ({ app, page, home }) => {
    writeFileSync(join(home, ".radezer_wechat_contacts.json"), "\ufeff" + JSON.stringify({ 老王: { exact: "王小明", kind: "联系人" } }));
    await openMain(app, page, at("wechat"));
    await expect(page.locator('.contact-card[data-exact="王小明"]')).toContainText("老王");

    await page.getByLabel("微信里的准确名字").fill("相亲相爱一家人");
    await page.getByLabel("类型").selectOption("群聊");
    await page.getByLabel("叫法").fill("家人群，家里");
    await page.getByRole("button", { name: "添加", exact: true }).click();
    await expect(page.getByTestId("wechat-note")).toHaveText("已保存“相亲相爱一家人”的叫法");

    await page.getByLabel("微信里的准确名字").fill("李四");
    await page.getByLabel("叫法").fill("老王");
    await page.getByRole("button", { name: "添加", exact: true }).click();
    await expect(page.getByTestId("wechat-note")).toHaveText("叫法“老王”已用于“王小明”，请换一个叫法");

    const saved = JSON.parse(readFileSync(join(home, ".radezer_wechat_contacts.json"), "utf8"));
    expect(saved).toEqual({
      老王: { exact: "王小明", kind: "联系人" },
      家人群: { exact: "相亲相爱一家人", kind: "群聊" },
      家里: { exact: "相亲相爱一家人", kind: "群聊" },
    });

    await page.getByRole("radio", { name: /自动模式（完全控制）/ }).check();
    await expect(page.getByTestId("mode-note")).toHaveText("已保存，下次发送立即生效。");

    await page.reload();
    await expect(page.locator('.contact-card[data-exact="相亲相爱一家人"]')).toContainText("家人群、家里");
    await expect(page.getByRole("radio", { name: /自动模式（完全控制）/ })).toBeChecked();
  });
});
