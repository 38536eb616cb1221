// Runs the quelto binary as the black-box tests do: its own app-data, runtime folder, log,
// control socket, a free shell port and a free assistant bridge port, headless (the test
// brings the browser).

import { execFileSync, spawn, type ChildProcess } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, readdirSync, existsSync, writeFileSync } from "node:fs";
import { createConnection } from "node:net";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { fileURLToPath } from "node:url";
import { keepUntilTestEnd } from "./kept";

const PATIENCE_MS = 40_000;

const sleep = (ms: number) => new Promise((done) => setTimeout(done, ms));

// What a run starts from: a scenario for the simulated world, files already in the
// configuration folder (a saved remote, say) and extra environment variables.
export interface LaunchOptions {
  scenario?: Record<string, unknown>;
  config?: Record<string, string>;
  env?: Record<string, string>;
}

// A loopback port that was free a moment ago (the kernel's pick), asked of a short node run
// so that a run's set-up stays synchronous.
export function freePort(): number {
  const script = "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{process.stdout.write(String(s.address().port));s.close();})";
  return Number(execFileSync(process.execPath, ["-e", script]).toString());
}

const binaryPath = () => process.env.QUELTO_BINARY || fileURLToPath(new URL("../../build/debug/app/quelto", import.meta.url));

// The build folder of the binary under test (its tools and component archives are there too).
export const buildDir = () => join(binaryPath(), "..", "..");

export interface Endpoint {
  pid: number;
  origin: string;
  tokens: Record<string, string>;
}

export class Quelto {
  readonly dir: string;
  readonly log: string;
  readonly control: string;
  readonly child: ChildProcess;
  // The run's assistant bridge port (QUELTO_TEST_BRIDGE_PORT): the program's back end, which
  // sends every call of its pages, and a stand-in assistant it starts use it, so runs side by
  // side never share the bridge. The pages themselves never open it.
  readonly bridgePort: number;
  stderr = "";
  private exited: Promise<number | null>;

  constructor(options: LaunchOptions = {}) {
    this.dir = mkdtempSync(join(tmpdir(), "quelto-browser-"));
    for (const sub of ["roaming", "local", "run", "tmp", "profile"]) mkdirSync(join(this.dir, sub), { mode: 0o700 });
    this.log = join(this.dir, "quelto.log");
    this.control = join(this.dir, "control.sock");
    const binary = binaryPath();
    if (options.config) {
      mkdirSync(this.configDir(), { recursive: true, mode: 0o700 });
      for (const [name, text] of Object.entries(options.config)) writeFileSync(join(this.configDir(), name), text, { mode: 0o600 });
    }
    const env: NodeJS.ProcessEnv = { ...process.env };
    this.bridgePort = freePort();
    for (const name of ["QUELTO_SIM_SCENARIO", "QUELTO_CLOUD_ACCOUNT_BASE", "QUELTO_CLOUD_AUTOMATION_BASE", "QUELTO_TEST_BRIDGE_PORT"]) {
      delete env[name];
    }
    Object.assign(env, {
      APPDATA: join(this.dir, "roaming"),
      LOCALAPPDATA: join(this.dir, "local"),
      XDG_RUNTIME_DIR: join(this.dir, "run"),
      TMPDIR: join(this.dir, "tmp"),
      USERPROFILE: join(this.dir, "profile"),
      QUELTO_GATT_LOG: this.log,
      QUELTO_SHELL_PORT: "0",
      QUELTO_SHELL_BROWSER: "none",
      QUELTO_SIM_CONTROL: this.control,
      QUELTO_TEST_BRIDGE_PORT: String(this.bridgePort),
    });
    if (options.scenario) {
      const scenario = join(this.dir, "scenario.json");
      writeFileSync(scenario, JSON.stringify(options.scenario), { mode: 0o600 });
      env.QUELTO_SIM_SCENARIO = scenario;
    }
    Object.assign(env, options.env ?? {});
    this.child = spawn(binary, [], { env, stdio: ["ignore", "ignore", "pipe"] });
    this.child.stderr?.on("data", (chunk) => (this.stderr += chunk.toString()));
    this.exited = new Promise((done) => {
      this.child.on("exit", (code) => done(code));
      this.child.on("error", () => done(null));
    });
  }

  // The messages of the log (the text after the build information), in order.
  messages(): string[] {
    if (!existsSync(this.log)) return [];
    return readFileSync(this.log, "utf8")
      .split("\n")
      .filter((line) => line.includes(` pid=${this.child.pid} `))
      .map((line) => line.replace(/^.*? release_tag=\S+ /, ""));
  }

  async waitForMessage(pattern: RegExp): Promise<string> {
    const deadline = Date.now() + PATIENCE_MS;
    for (;;) {
      const found = this.messages().find((m) => pattern.test(m));
      if (found !== undefined) return found;
      if (Date.now() > deadline) throw new Error(`no log line ${pattern} (stderr: ${this.stderr})`);
      await sleep(20);
    }
  }

  async endpoint(): Promise<Endpoint> {
    const file = join(this.dir, "local", "Quelto", "shell-endpoint.json");
    const deadline = Date.now() + PATIENCE_MS;
    for (;;) {
      try {
        const doc = JSON.parse(readFileSync(file, "utf8")) as Endpoint;
        if (doc.pid === this.child.pid && doc.tokens?.main) return doc;
      } catch {
        // not written yet
      }
      if (Date.now() > deadline) throw new Error(`no endpoint file (stderr: ${this.stderr})`);
      await sleep(20);
    }
  }

  // One JSON line to the simulated world's control socket, one line back.
  controlOp(request: Record<string, unknown>): Promise<Record<string, unknown>> {
    return new Promise((done, fail) => {
      const socket = createConnection({ path: this.control });
      let answer = "";
      socket.setEncoding("utf8");
      socket.on("connect", () => socket.write(JSON.stringify(request) + "\n"));
      socket.on("data", (data) => {
        answer += data;
        const end = answer.indexOf("\n");
        if (end >= 0) {
          socket.end();
          done(JSON.parse(answer.slice(0, end)));
        }
      });
      socket.on("error", fail);
      // A quit can end the process before it answers: a closed socket settles the call too.
      socket.on("close", () => fail(new Error("control socket closed without an answer")));
      socket.setTimeout(PATIENCE_MS, () => {
        socket.destroy();
        fail(new Error("control socket timed out"));
      });
    });
  }

  // A command as the main window's page sends it, answered directly (?wait=1).
  async invoke(command: string, args: unknown = {}): Promise<{ status: number; body: unknown }> {
    const e = await this.endpoint();
    const res = await fetch(`${e.origin}/ipc/invoke/${encodeURIComponent(command)}?wait=1`, {
      method: "POST",
      headers: {
        Authorization: `Bearer ${e.tokens.main}`,
        Origin: e.origin,
        "Content-Type": "application/json",
      },
      body: JSON.stringify(args),
    });
    return { status: res.status, body: await res.json().catch(() => undefined) };
  }

  // The folder of settings.json and the profile document.
  configDir(): string {
    return join(this.dir, "roaming", "app.tolvenard.narvelo.windows.standalone");
  }

  // The first file of that name under the roaming app-data folder (the settings folder).
  findSetting(name: string): string | null {
    const walk = (dir: string): string | null => {
      for (const entry of readdirSync(dir, { withFileTypes: true })) {
        const path = join(dir, entry.name);
        if (entry.isFile() && entry.name === name) return path;
        if (entry.isDirectory()) {
          const found = walk(path);
          if (found) return found;
        }
      }
      return null;
    };
    return walk(join(this.dir, "roaming"));
  }

  // Quits through the tray and gives the exit status; kills the run if it does not end.
  async quit(): Promise<number | null> {
    if (this.child.exitCode !== null) return this.child.exitCode;
    await this.controlOp({ op: "shell.menu", id: "tray-quit" }).catch(() => undefined);
    const code = await Promise.race([this.exited, sleep(PATIENCE_MS).then(() => undefined)]);
    if (code === undefined) {
      this.child.kill("SIGKILL");
      await this.exited;
      return null;
    }
    return code;
  }

  // The run's folder stays until the test has ended: a failed test gets the program's log and
  // its stderr (where a sanitizer reports) attached.
  dispose() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill("SIGKILL");
    try {
      writeFileSync(join(this.dir, "stderr.txt"), this.stderr, { mode: 0o600 });
    } catch {
      // the folder is gone already: nothing to keep
    }
    keepUntilTestEnd("quelto", this.dir, (file) => file === "quelto.log" || file === "stderr.txt" || /^local\/.*\.log$/.test(file));
  }
}
