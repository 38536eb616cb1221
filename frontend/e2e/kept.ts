// What a failed browser test leaves for whoever reads its output: the program's log and
// stderr, and the stand-in assistant's records. A helper that made such a folder hands it to
// keepUntilTestEnd instead of removing it; the shared fixtures' `kept` settles them once the
// test has ended (and after every other fixture): attached when the test failed, then removed.
// A failure is often only visible later than the helper's own end (the stand-in's records
// explain a page that fails after the stand-in stopped), hence the wait.

import { test, type TestInfo } from "@playwright/test";
import { readdirSync, rmSync, statSync } from "node:fs";
import { extname, join, relative } from "node:path";

interface Kept {
  label: string;
  folder: string;
  // Which files of the folder (paths relative to it) are worth attaching.
  pick: (file: string) => boolean;
}

const keptByTest = new WeakMap<TestInfo, Kept[]>();

// A file larger than this is left out of the attachments (its name and size are listed).
const MAX_ATTACHED_BYTES = 8 * 1024 * 1024;

function currentTest(): TestInfo | null {
  try {
    return test.info();
  } catch {
    return null; // outside a test (a worker-scoped helper): nothing to attach to
  }
}

export function keepUntilTestEnd(label: string, folder: string, pick: (file: string) => boolean = () => true): void {
  const info = currentTest();
  const list = info ? keptByTest.get(info) : undefined;
  if (!list) {
    rmSync(folder, { recursive: true, force: true });
    return;
  }
  list.push({ label, folder, pick });
}

function filesUnder(folder: string): string[] {
  let entries;
  try {
    entries = readdirSync(folder, { withFileTypes: true, recursive: true });
  } catch {
    return [];
  }
  return entries.filter((e) => e.isFile()).map((e) => relative(folder, join(e.parentPath, e.name)));
}

const CONTENT_TYPES: Record<string, string> = {
  ".log": "text/plain",
  ".txt": "text/plain",
  ".jsonl": "text/plain",
  ".json": "application/json",
};

async function attachFolder(info: TestInfo, kept: Kept, index: number): Promise<void> {
  const skipped: string[] = [];
  for (const file of filesUnder(kept.folder).filter(kept.pick).sort()) {
    const path = join(kept.folder, file);
    let size: number;
    try {
      size = statSync(path).size;
    } catch {
      continue;
    }
    if (size > MAX_ATTACHED_BYTES) {
      skipped.push(`${file} (${size} bytes)`);
      continue;
    }
    const name = `${kept.label}-${index}/${file}`;
    await info.attach(name, { path, contentType: CONTENT_TYPES[extname(file)] ?? "application/octet-stream" });
  }
  if (skipped.length > 0) await info.attach(`${kept.label}-${index}/left-out.txt`, { body: skipped.join("\n") + "\n" });
}

// The fixture body: opens the test's list, and once the test has ended attaches (on failure)
// and removes what was kept.
export async function settleKept(use: () => Promise<void>, info: TestInfo): Promise<void> {
  const list: Kept[] = [];
  keptByTest.set(info, list);
  try {
    await use();
  } finally {
    keptByTest.delete(info);
    const failed = info.status !== info.expectedStatus;
    for (const [i, kept] of list.entries()) {
      try {
        if (failed) await attachFolder(info, kept, i + 1);
      } finally {
        rmSync(kept.folder, { recursive: true, force: true });
      }
    }
  }
}
