// The stand-in assistant as the program's own managed child, for the pages that talk to the
// assistant (the back end sends their calls only to that child): the "ai" component installed
// from the build's component server (its interpreter is the stand-in), then started on the
// run's bridge port until the back end reports it ready.

import { expect } from "@playwright/test";
import { ComponentServer } from "./component_server";
import { withQuelto } from "./fixtures";
import type { LaunchOptions, Quelto } from "./quelto";

export async function withManagedAssistant(options: LaunchOptions, body: (app: Quelto) => Promise<void>): Promise<void> {
  const server = new ComponentServer();
  try {
    const env = { ...(options.env ?? {}), QUELTO_COMPONENT_BASE: await server.base() };
    await withQuelto({ ...options, env }, async (app) => {
      const installed = await app.invoke("install_download_component", { id: "ai" });
      expect(installed.status, JSON.stringify(installed.body)).toBe(200);
      await app.invoke("start_radezer");
      await expect
        .poll(async () => ((await app.invoke("get_radezer_status")).body as { phase?: string } | undefined)?.phase, { timeout: 60_000 })
        .toBe("ready");
      await body(app);
    });
  } finally {
    server.stop();
  }
}
