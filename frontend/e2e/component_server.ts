// The loopback component server of the build, serving the build's component archives, for
// runs that download a component (the remote component on the first connect).

import { spawn, type ChildProcess } from "node:child_process";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { buildDir } from "./quelto";

export class ComponentServer {
  private readonly dir = mkdtempSync(join(tmpdir(), "quelto-components-"));
  private readonly child: ChildProcess;

  // chunkDelayMs: the archive goes out in twenty pieces with that pause between them, so a
  // download lasts long enough to be watched.
  constructor(chunkDelayMs = 0) {
    const build = buildDir();
    this.child = spawn(
      join(build, "tools", "component-server", "quelto-component-server"),
      ["--dir", join(build, "components"), "--port-file", join(this.dir, "port"), "--chunk-delay-ms", String(chunkDelayMs)],
      { stdio: "ignore" },
    );
  }

  async base(): Promise<string> {
    const file = join(this.dir, "port");
    for (let i = 0; i < 500; i++) {
      const port = existsSync(file) ? readFileSync(file, "utf8").trim() : "";
      if (port) return `http://127.0.0.1:${port}`;
      await new Promise((done) => setTimeout(done, 20));
    }
    throw new Error("the component server wrote no port");
  }

  stop() {
    if (this.child.exitCode === null) this.child.kill("SIGTERM");
    rmSync(this.dir, { recursive: true, force: true });
  }
}
