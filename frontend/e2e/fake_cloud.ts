// The build's fake cloud service for browser tests: both cloud base addresses over https on
// loopback, its control API for seeding data, reading requests and scripting faults, and the
// hash of its server key for the Chromium that must trust it.

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir } from "./quelto";

export interface CloudAddresses {
  account: string;
  automation: string;
  control: string;
}

export interface RecordedRequest {
  base: "account" | "automation";
  method: string;
  path: string;
  query: Record<string, string>;
  authorization: boolean;
  body: Record<string, unknown>;
}

export class FakeCloud {
  private readonly dir = mkdtempSync(join(tmpdir(), "quelto-fake-cloud-"));
  private readonly child: ChildProcess;
  stderr = "";

  constructor() {
    this.child = spawn(
      join(buildDir(), "tools", "fake-cloud", "quelto-fake-cloud"),
      ["--ca-file", join(this.dir, "ca.pem"), "--spki-file", join(this.dir, "spki"), "--ports-file", join(this.dir, "ports.json")],
      { stdio: ["ignore", "ignore", "pipe"] },
    );
    this.child.stderr?.on("data", (chunk) => (this.stderr += chunk.toString()));
  }

  async addresses(): Promise<CloudAddresses> {
    const file = join(this.dir, "ports.json");
    for (let i = 0; i < 500; i++) {
      if (existsSync(file)) {
        const text = readFileSync(file, "utf8").trim();
        if (text) return JSON.parse(text) as CloudAddresses;
      }
      await new Promise((done) => setTimeout(done, 20));
    }
    throw new Error(`the fake cloud wrote no ports (stderr: ${this.stderr})`);
  }

  // The Chromium switch that trusts exactly this server's key.
  async chromiumArgs(): Promise<string[]> {
    await this.addresses();
    return [`--ignore-certificate-errors-spki-list=${readFileSync(join(this.dir, "spki"), "utf8").trim()}`];
  }

  async env(): Promise<Record<string, string>> {
    const a = await this.addresses();
    return { QUELTO_CLOUD_ACCOUNT_BASE: a.account, QUELTO_CLOUD_AUTOMATION_BASE: a.automation };
  }

  async control<T = unknown>(path: string, body?: unknown, method = body === undefined ? "GET" : "POST"): Promise<T> {
    const { control } = await this.addresses();
    const res = await fetch(control + path, { method, body: body === undefined ? undefined : JSON.stringify(body) });
    if (!res.ok) throw new Error(`fake cloud control ${path}: HTTP ${res.status} ${await res.text()}`);
    return (await res.json()) as T;
  }

  requests(): Promise<RecordedRequest[]> {
    return this.control<RecordedRequest[]>("/control/requests");
  }

  async smsCode(phone: string): Promise<string | null> {
    return (await this.control<{ code: string | null }>(`/control/sms?phone=${phone}`)).code;
  }

  stop() {
    if (this.child.exitCode === null) this.child.kill("SIGTERM");
    rmSync(this.dir, { recursive: true, force: true });
  }
}
