// The assistant bridge (127.0.0.1 at the run's bridge port) as a page sees it, served inside
// the test's own browser context. Each handler answers one path; every request is kept with
// its parsed body.

import type { Page } from "@playwright/test";

export interface BridgeRequest {
  method: string;
  path: string;
  query: URLSearchParams;
  body: Record<string, unknown> | null;
}

export type BridgeHandler = (req: BridgeRequest) => { status?: number; body: unknown } | unknown;

export interface BridgeFake {
  requests: BridgeRequest[];
  posted(path: string): Record<string, unknown>[];
}

export async function fakeBridge(page: Page, port: number, handlers: Record<string, BridgeHandler>): Promise<BridgeFake> {
  const requests: BridgeRequest[] = [];
  await page.route(new RegExp(`^http://127\\.0\\.0\\.1:${port}/`), async (route) => {
    const request = route.request();
    const origin = (await request.headerValue("origin")) ?? "*";
    const cors = {
      "Access-Control-Allow-Origin": origin,
      "Access-Control-Allow-Methods": "GET, POST",
      "Access-Control-Allow-Headers": "Content-Type, Accept",
    };
    if (request.method() === "OPTIONS") return route.fulfill({ status: 204, headers: cors });
    const url = new URL(request.url());
    let body: Record<string, unknown> | null = null;
    try {
      body = request.postData() ? (JSON.parse(request.postData()!) as Record<string, unknown>) : null;
    } catch {
      body = null;
    }
    const req = { method: request.method(), path: url.pathname, query: url.searchParams, body };
    requests.push(req);
    const handler = handlers[url.pathname];
    if (!handler) return route.abort("connectionrefused");
    const out = handler(req) as { status?: number; body?: unknown } | undefined;
    const wrapped = out && typeof out === "object" && "body" in out ? out : { body: out };
    return route.fulfill({ status: wrapped.status ?? 200, headers: cors, contentType: "application/json", body: JSON.stringify(wrapped.body) });
  });
  return {
    requests,
    posted: (path) => requests.filter((r) => r.method === "POST" && r.path === path).map((r) => r.body ?? {}),
  };
}
