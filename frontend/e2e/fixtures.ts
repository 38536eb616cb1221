// The front end's browser tests: each test gets its own quelto run and opens the main window
// through the shell's one-time URL, with browser storage seeded before any script runs.

import { test as base, expect, type Page } from "@playwright/test";
import { Quelto } from "./quelto";

export { expect };

// Storage that makes a returning user: the onboarding does not cover the page.
export const RETURNING_USER: Record<string, string> = {
  "quelto.activePage": "connection",
  "mivora.guide.dismissed.v1": "1",
};

export async function openMain(
  app: Quelto,
  page: Page,
  storage: Record<string, string> = RETURNING_USER,
  waitUntil: "load" | "commit" = "load",
): Promise<void> {
  await page.addInitScript((seed: Record<string, string>) => {
    try {
      if (sessionStorage.getItem("e2e.seeded")) return;
      sessionStorage.setItem("e2e.seeded", "1");
      for (const [k, v] of Object.entries(seed)) localStorage.setItem(k, v);
    } catch {
      // the one-time open page has storage too; nothing else to seed
    }
  }, storage);
  const opened = await app.controlOp({ op: "shell.open_url", label: "main" });
  expect(opened.ok).toBe(true);
  await page.goto(String(opened.url), { waitUntil });
  await page.waitForURL(/\/index\.html$/, { waitUntil });
}

export const test = base.extend<{ app: Quelto }>({
  app: async ({}, use) => {
    const app = new Quelto();
    await app.waitForMessage(/^app_lifecycle event=desktop_shell_setup phase=completed terminal_result=passed /);
    await use(app);
    const code = await app.quit();
    app.dispose();
    expect(code).toBe(0);
  },
});
