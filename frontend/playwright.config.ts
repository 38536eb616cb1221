import { defineConfig } from "@playwright/test";

// Debian's Chromium, never a downloaded browser. Its sandbox needs a non-root user; as root
// (CI, containers) it has to go.
const asRoot = typeof process.getuid === "function" && process.getuid() === 0;

export default defineConfig({
  testDir: "e2e",
  testMatch: "*.e2e.ts",
  // Screenshots are made on demand only (npm run screenshots).
  testIgnore: process.env.QUELTO_SCREENSHOTS ? [] : ["screenshots.e2e.ts"],
  timeout: 90_000,
  expect: { timeout: 20_000 },
  fullyParallel: true,
  workers: process.env.CI ? 2 : undefined,
  reporter: process.env.CI ? "line" : "list",
  retries: 0,
  use: {
    browserName: "chromium",
    headless: true,
    locale: "zh-CN",
    viewport: { width: 1200, height: 800 },
    launchOptions: {
      executablePath: process.env.QUELTO_CHROMIUM || "/usr/bin/chromium",
      chromiumSandbox: !asRoot,
    },
  },
});
