// Waiting until a page's reads have settled, instead of waiting a fixed time before looking at
// what it shows.
//
// A read counts from the moment the page asks until its answer is in: a request of the page
// (a script chunk, a call to the assistant bridge, the cloud or a local service) until its
// response or failure, as Playwright sees it; a command to the shell until its reply arrives
// on the window's event stream (the command's own request is answered at once with 202), which
// is followed from inside the page. Polls do not hold the wait up: a request the page already
// made since the load (same method, address and body) is not counted again. The reads have
// settled when none is outstanding and none started or ended for a quiet period.

import { expect, type Page, type Request } from "@playwright/test";

interface InPageReads {
  outstanding(): string[];
  idleMs(): number;
}

declare global {
  interface Window {
    queltoShellReads?: InPageReads;
  }
}

// Runs in the page before its own scripts: wraps fetch to follow the shell commands the page
// sends, by the call id of their 202 answer, until their reply comes on the event stream.
function followShellReplies(): void {
  if (window.queltoShellReads) return;
  const seen = new Set<string>();
  const waiting = new Map<object, string>();
  const byCall = new Map<string, object>();
  const replied = new Set<string>();
  let last = performance.now();
  const finish = (read: object) => {
    if (waiting.delete(read)) last = performance.now();
  };
  const onReply = (callId: string) => {
    replied.add(callId);
    const read = byCall.get(callId);
    if (read === undefined) return;
    byCall.delete(callId);
    finish(read);
  };
  const readReplies = async (stream: ReadableStream<Uint8Array>) => {
    const reader = stream.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return;
      buffer = (buffer + decoder.decode(value, { stream: true })).replace(/\r\n?/g, "\n");
      let end: number;
      while ((end = buffer.indexOf("\n\n")) >= 0) {
        const lines = buffer.slice(0, end).split("\n");
        buffer = buffer.slice(end + 2);
        const field = (name: string) => lines.filter((l) => l.startsWith(name + ":")).map((l) => l.slice(name.length + 1).replace(/^ /, ""));
        if (field("event").at(-1) !== "ipc-reply") continue;
        const data = field("data");
        try {
          const callId = (JSON.parse(data.join("\n")) as { callId?: unknown }).callId;
          if (typeof callId === "string") onReply(callId);
        } catch {
          // not a reply this follower can read; the page's own transport decides
        }
      }
    }
  };
  const original = window.fetch;
  window.fetch = function (input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
    const result = original.call(window, input, init);
    const address = typeof input === "string" ? input : input instanceof Request ? input.url : String(input);
    const url = new URL(address, location.href);
    if (url.origin !== location.origin) return result;
    // This reaction is registered before the page's own, so the copy is taken before the page
    // reads the body.
    if (url.pathname === "/ipc/events") {
      result.then(
        (res) => {
          if (res.ok && res.body) void readReplies(res.clone().body!).catch(() => undefined);
        },
        () => undefined,
      );
      return result;
    }
    if (!url.pathname.startsWith("/ipc/invoke/")) return result;
    const key = `${url.pathname} ${typeof init?.body === "string" ? init.body : ""}`;
    if (seen.has(key)) return result;
    seen.add(key);
    const read = {};
    waiting.set(read, key);
    last = performance.now();
    result.then(
      async (res) => {
        if (res.status !== 202) return finish(read);
        const callId = ((await res.clone().json().catch(() => null)) as { callId?: unknown } | null)?.callId;
        if (typeof callId !== "string" || replied.has(callId)) return finish(read);
        byCall.set(callId, read);
      },
      () => finish(read),
    );
    return result;
  };
  window.queltoShellReads = {
    outstanding: () => [...waiting.values()].map((key) => `shell ${key}`),
    idleMs: () => performance.now() - last,
  };
}

export class PageReads {
  private readonly seen = new Set<string>();
  private readonly pending = new Map<Request, string>();
  private last = Date.now();

  private constructor(private readonly page: Page) {
    page.on("request", (r) => {
      // The window's event stream stays open as long as the page.
      if (new URL(r.url()).pathname === "/ipc/events") return;
      const key = `${r.method()} ${r.url()} ${r.postData() ?? ""}`;
      if (this.seen.has(key)) return;
      this.seen.add(key);
      this.pending.set(r, key);
      this.last = Date.now();
    });
    const done = (r: Request) => {
      if (this.pending.delete(r)) this.last = Date.now();
    };
    page.on("requestfinished", done);
    page.on("requestfailed", done);
    // A new document: what the one before asked (on its way out, too) is not its read, and
    // may never be reported as ended.
    page.on("framenavigated", (frame) => {
      if (frame === page.mainFrame()) this.pending.clear();
    });
  }

  // Follows the reads of every page load from now on (before the first navigation).
  static async follow(page: Page): Promise<PageReads> {
    await page.addInitScript(followShellReplies);
    return new PageReads(page);
  }

  // Before a reload: what the next load asks counts as new again.
  restart(): void {
    this.seen.clear();
    this.pending.clear();
    this.last = Date.now();
  }

  // Opens the main window's page `id` afresh (as its navigation does on the next load) and
  // waits until its first reads have settled.
  async reloadOn(id: string): Promise<void> {
    await this.page.evaluate((p) => localStorage.setItem("quelto.activePage", p), id);
    this.restart();
    await this.page.reload();
    await expect(this.page.locator(".breadcrumb")).toBeVisible();
    await this.settled();
  }

  // Waits (bounded) until no read is outstanding and none started or ended for `quietMs`.
  async settled(quietMs = 1000, timeout = 45_000): Promise<void> {
    await expect
      .poll(
        async () => {
          const inside = await this.page.evaluate(() =>
            window.queltoShellReads ? { outstanding: window.queltoShellReads.outstanding(), idleMs: window.queltoShellReads.idleMs() } : null,
          );
          const outstanding = [...this.pending.values(), ...(inside?.outstanding ?? ["(the page has not started)"])];
          const idleMs = Math.min(Date.now() - this.last, inside?.idleMs ?? 0);
          return { outstanding, quiet: idleMs >= quietMs };
        },
        { timeout, intervals: [100], message: "the page's reads settle" },
      )
      .toEqual({ outstanding: [], quiet: true });
  }
}
