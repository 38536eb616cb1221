// The front end's browser tests: each test gets its own quelto run and opens the main window
// through the shell's one-time URL, with browser storage seeded before any script runs.

import { test as base, expect, type Page } from "@playwright/test";
import { mkdirSync, mkdtempSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { keepUntilTestEnd, settleKept } from "./kept";
import { Quelto, type LaunchOptions } from "./quelto";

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
  // QUELTO_LOCAL_DIST: the pages come from a local Vite build instead of the binary's own
  // copy, so page work can be tried without rebuilding the binary.
  const local = process.env.QUELTO_LOCAL_DIST;
  if (local) {
    await page.route(/^http:\/\/127\.0\.0\.1:\d+\/(index\.html|assets\/.*|[\w-]+\.svg)$/, (route) =>
      route.fulfill({ path: join(local, new URL(route.request().url()).pathname) }),
    );
  }
  const opened = await app.controlOp({ op: "shell.open_url", label: "main" });
  expect(opened.ok).toBe(true);
  await page.goto(String(opened.url), { waitUntil });
  await page.waitForURL(/\/index\.html$/, { waitUntil });
}

// The default world's RC001 as the program's saved remote: linked up at start.
const RC1_ID = "BluetoothLE#BluetoothLEc0:3c:59:00:00:01-e4:aa:ec:12:34:56";
export const SAVED_RC1 = { "settings.json": JSON.stringify({ schema_version: 3, selected_remote_id: RC1_ID }) };

// Notepad as the simulated world's foreground window (`foreground.set`, a scenario's `foreground`).
export const NOTEPAD = { exe: "C:\\Windows\\notepad.exe", title: "无标题 - 记事本", class: "Notepad" };

// A run of its own, started from `options`, ready for the page; quit and cleaned up after `body`.
export async function withQuelto(options: LaunchOptions, body: (app: Quelto) => Promise<void>): Promise<void> {
  const app = new Quelto(options);
  try {
    await app.waitForMessage(/^app_lifecycle event=desktop_shell_setup phase=completed terminal_result=passed /);
    await body(app);
    expect(await app.quit()).toBe(0);
  } finally {
    app.dispose();
  }
}

// A home folder of the test's own (HOME and USERPROFILE of its run, see homeEnv), holding
// `files` (paths relative to it). Made when the test asks for it, never when its file is
// loaded, and removed with the test's other kept folders once the test has ended.
export function homeFolder(files: Record<string, string> = {}): string {
  const home = mkdtempSync(join(tmpdir(), "quelto-home-"));
  for (const [name, text] of Object.entries(files)) {
    mkdirSync(dirname(join(home, name)), { recursive: true });
    writeFileSync(join(home, name), text);
  }
  keepUntilTestEnd("home", home, (file) => /\.(json|log)$/.test(file));
  return home;
}

export const homeEnv = (home: string) => ({ HOME: home, USERPROFILE: home });

export const test = base.extend<{ app: Quelto; launch: LaunchOptions; kept: void; homeFiles: Record<string, string>; home: string }>({
  // Set up before and ended after every other fixture of the test: what the runs and the
  // stand-ins kept (kept.ts) is attached when the test failed, then removed.
  kept: [async ({}, use, testInfo) => settleKept(use, testInfo), { auto: true }],
  // A file's tests set what their runs start from with test.use({ launch: ... }).
  launch: [{}, { option: true }],
  // A file's tests whose run needs a home of its own set what it holds with
  // test.use({ homeFiles: ... }) and take `home` into their launch options.
  homeFiles: [{}, { option: true }],
  home: async ({ homeFiles }, use) => {
    await use(homeFolder(homeFiles));
  },
  app: async ({ launch }, use) => {
    await withQuelto(launch, use);
  },
});
