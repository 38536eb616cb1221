import { defineConfig } from "@playwright/test";

// Debian's Chromium, never a downloaded browser. Its sandbox needs a non-root user; as
// root (CI, containers) it has to go.
const asRoot = typeof process.getuid === "function" && process.getuid() === 0;

export default defineConfig({
  testDir: ".",
  testMatch: "*.spec.ts",
  timeout: 90_000,
  expect: { timeout: 20_000 },
  reporter: process.env.CI ? "line" : "list",
  retries: 0,
  use: {
    browserName: "chromium",
    headless: true,
    launchOptions: {
      executablePath: process.env.QUELTO_CHROMIUM || "/usr/bin/chromium",
      chromiumSandbox: !asRoot,
    },
  },
});
