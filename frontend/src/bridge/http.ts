// JSON over HTTP for the outside services (discovery service, cloud):
// a time limit per request and redirects treated as errors.

export class HttpError extends Error {
  readonly status: number;
  readonly body: unknown;
  constructor(message: string, status: number, body: unknown) {
    super(message);
    this.name = 'HttpError';
    this.status = status;
    this.body = body;
  }
}

// The request never reached a server, or no answer came in time.
export class NetworkError extends Error {
  readonly timedOut: boolean;
  constructor(message: string, timedOut: boolean) {
    super(message);
    this.name = 'NetworkError';
    this.timedOut = timedOut;
  }
}

export interface JsonRequest {
  method?: 'GET' | 'POST' | 'PUT' | 'DELETE';
  body?: unknown;
  headers?: Record<string, string>;
  timeoutMs?: number;
  fetch?: typeof fetch;
  // An outside abort (a page that closed); the request ends as a NetworkError, not timed out.
  signal?: AbortSignal;
}

export interface JsonReply<T = unknown> {
  status: number;
  body: T;
  // False when the reply text was empty or not JSON (body is then null).
  isJson: boolean;
}

export async function requestJson<T = unknown>(url: string, request: JsonRequest = {}): Promise<JsonReply<T>> {
  const fetchFn = request.fetch ?? ((...args: Parameters<typeof fetch>) => fetch(...args));
  const controller = new AbortController();
  let timedOut = false;
  const timer =
    request.timeoutMs !== undefined
      ? setTimeout(() => {
          timedOut = true;
          controller.abort();
        }, request.timeoutMs)
      : null;
  const outside = request.signal;
  const onOutsideAbort = () => controller.abort();
  if (outside) {
    if (outside.aborted) controller.abort();
    else outside.addEventListener('abort', onOutsideAbort, { once: true });
  }
  const headers: Record<string, string> = { Accept: 'application/json', ...request.headers };
  let body: string | undefined;
  if (request.body !== undefined) {
    headers['Content-Type'] = 'application/json';
    body = JSON.stringify(request.body);
  }
  try {
    let res: Response;
    try {
      res = await fetchFn(url, {
        method: request.method ?? 'GET',
        headers,
        body,
        redirect: 'error',
        credentials: 'omit',
        cache: 'no-store',
        signal: controller.signal,
      });
    } catch (e) {
      throw new NetworkError(timedOut ? 'timeout' : e instanceof Error ? e.message : String(e), timedOut);
    }
    let text: string;
    try {
      text = await res.text();
    } catch (e) {
      throw new NetworkError(timedOut ? 'timeout' : e instanceof Error ? e.message : String(e), timedOut);
    }
    let parsed: unknown = null;
    let isJson = false;
    if (text.trim() !== '') {
      try {
        parsed = JSON.parse(text);
        isJson = true;
      } catch {
        parsed = null;
      }
    }
    return { status: res.status, body: parsed as T, isJson };
  } finally {
    if (timer) clearTimeout(timer);
    outside?.removeEventListener('abort', onOutsideAbort);
  }
}
