import { expect, test } from "./fixtures";

import { Quelto } from "./quelto";

// The shell's own bridge object, as a page sees it (the front end's adapter sits beside it).
type ShellBridge = {
  invoke(command: string, args?: unknown): Promise<unknown>;
  listen(event: string, callback: (e: { event: string; payload: unknown }) => void): Promise<() => void>;
};
type TestWindow = { __QUELTO__?: ShellBridge; __received?: Array<{ event: string; payload: unknown }> };

let app: Quelto;

test.beforeEach(async () => {
  app = new Quelto();
  await app.waitForMessage(/^app_lifecycle event=desktop_shell_setup phase=completed terminal_result=passed /);
});

test.afterEach(async () => {
  const code = await app.quit();
  app.dispose();
  expect(code).toBe(0);
});

test("the main window loads in Chromium and hears the back end", async ({ page }) => {
  const opened = await app.controlOp({ op: "shell.open_url", label: "main" });
  expect(opened.ok).toBe(true);
  await page.goto(String(opened.url));

  // The one-time URL hands over the token and leads on to the page, which reports its load.
  await page.waitForFunction(() => (window as unknown as TestWindow).__QUELTO__ !== undefined);
  await app.waitForMessage(/^webview event=document_load phase=started embedded=(true|false) custom_protocol=true main_window=true$/);
  await app.waitForMessage(/^webview event=document_load phase=finished embedded=(true|false) custom_protocol=true main_window=true$/);
  const origin = (await app.endpoint()).origin;
  expect(new URL(page.url()).origin).toBe(origin);

  await page.evaluate(async () => {
    (window as unknown as TestWindow).__received = [];
    const bridge = (window as unknown as TestWindow).__QUELTO__!;
    await bridge.listen("theme-changed", (e) => (window as unknown as TestWindow).__received!.push(e));
    await bridge.listen("blackbox-ping", (e) => (window as unknown as TestWindow).__received!.push(e));
  });

  // An event the back end raises itself: the app theme changes, every window hears it.
  const themed = await app.invoke("plugin:app|set_app_theme", { theme: "dark" });
  expect(themed.status).toBe(200);
  await expect.poll(() => page.evaluate(() => (window as unknown as TestWindow).__received)).toEqual([{ event: "theme-changed", payload: "dark" }]);

  // A call from the page, answered on its event stream, and an event it emits coming back.
  expect(await page.evaluate(() => (window as unknown as TestWindow).__QUELTO__!.invoke("plugin:app|version"))).toBe("0.4.130");
  await page.evaluate(() => (window as unknown as TestWindow).__QUELTO__!.invoke("plugin:event|emit", { event: "blackbox-ping", payload: { n: 1 } }));
  await expect
    .poll(() => page.evaluate(() => (window as unknown as TestWindow).__received))
    .toEqual([
      { event: "theme-changed", payload: "dark" },
      { event: "blackbox-ping", payload: { n: 1 } },
    ]);

  // The page's token does not open a refused command.
  const refused = await page.evaluate(() =>
    (window as unknown as TestWindow).__QUELTO__!.invoke("plugin:window|set_title", { title: "x" }).then(
      () => "allowed",
      (e: unknown) => String(e),
    ),
  );
  expect(refused).toContain("plugin:window|set_title");

  // A one-time URL works once.
  const again = await page.request.get(String(opened.url), { failOnStatusCode: false });
  expect(again.status()).toBe(404);
});
