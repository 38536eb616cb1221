// The stand-in assistant on the run's bridge port for one browser test, allowing the run's
// shell origin (the stand-in reads it from the run's endpoint file). The program did not start
// it, so to the program it is a foreign listener.

import { spawn, type ChildProcess } from "node:child_process";
import { closeSync, existsSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { expect } from "@playwright/test";
import { keepUntilTestEnd } from "./kept";
import { buildDir, type Quelto } from "./quelto";

// A fresh record folder for a stand-in assistant (QUELTO_STAND_IN_RECORD_DIR), kept until the
// test has ended and attached to a failed test's output.
export function standInRecords(): string {
  const records = mkdtempSync(join(tmpdir(), "quelto-stand-in-"));
  keepUntilTestEnd("stand-in", records);
  return records;
}

// `body` gets the stand-in's record folder (requests.jsonl and the endpoints' own records).
export async function withStandIn(app: Quelto, scenario: Record<string, unknown>, body: (records: string) => Promise<void>) {
  const records = standInRecords();
  writeFileSync(join(records, "scenario.json"), JSON.stringify(scenario));
  const events = () => (existsSync(join(records, "events.jsonl")) ? readFileSync(join(records, "events.jsonl"), "utf8") : "");
  let child: ChildProcess | null = null;
  try {
    for (let attempt = 0; attempt < 60 && !events().includes("serving"); attempt++) {
      rmSync(join(records, "events.jsonl"), { force: true });
      // Its stderr (a sanitizer's report) goes with the records.
      const stderr = openSync(join(records, "stderr.txt"), "a", 0o600);
      try {
        child = spawn(join(buildDir(), "tools", "stand-in-assistant", "quelto-stand-in-assistant"), [], {
          env: { ...process.env, QUELTO_STAND_IN_RECORD_DIR: records, LOCALAPPDATA: join(app.dir, "local"), QUELTO_TEST_BRIDGE_PORT: String(app.bridgePort) },
          stdio: ["ignore", "ignore", stderr],
        });
      } finally {
        closeSync(stderr);
      }
      await expect.poll(events).toMatch(/serving|port_taken/);
      if (!events().includes("serving")) await new Promise((done) => setTimeout(done, 500));
    }
    expect(events()).toContain("serving");
    await body(records);
  } finally {
    child?.kill("SIGTERM");
  }
}

// The JSON lines an endpoint appended to `name` in the record folder.
export function recordLines(records: string, name: string): Record<string, unknown>[] {
  const path = join(records, name);
  if (!existsSync(path)) return [];
  return readFileSync(path, "utf8")
    .split("\n")
    .filter((line) => line.trim() !== "")
    .map((line) => JSON.parse(line) as Record<string, unknown>);
}
