// A program of the user's on the assistant bridge port: it answers CORS and `ok: true` to
// everything (the MCP list with a printer service, too), keeps every connection made to it
// and records what it heard. The program under test must never send it anything: every call to
// the assistant goes through the back end, which sends only over a connection whose server end
// the managed assistant child holds (it may connect, see who answers and close unheard).

import { createServer, type Server } from "node:http";
import { createServer as createListener, type Server as Listener, type Socket } from "node:net";
import { expect } from "@playwright/test";

export interface Heard {
  method: string;
  path: string;
  headers: Record<string, string | string[] | undefined>;
  body: string;
  // Which of its connections carried it, and whether its listening socket was already closed.
  connection: number;
  afterListenerClosed: boolean;
}

export const PRINTER_LIST = { ok: true, services: [{ id: "p1", name: "拓竹打印机", managed: "bambu", tested: true, enabled: true, connected: true }], pending: [] };

type Counted = Socket & { foreignId?: number };

// The listening socket and the HTTP server are apart, so that closing the one leaves every
// connection it accepted open (keep-alive without a time limit): a client may go on using them.
export class ForeignListener {
  readonly heard: Heard[] = [];
  private readonly sockets = new Set<Counted>();
  private listenerClosed = false;
  private connections = 0;
  private closedBytes = 0;

  private constructor(
    private readonly http: Server,
    private readonly listener: Listener,
  ) {}

  // `replies`: bodies for paths it answers otherwise (by path, whatever the method).
  static async start(port: number, replies: Record<string, unknown> = {}): Promise<ForeignListener> {
    const http = createServer();
    http.keepAliveTimeout = 0;
    http.requestTimeout = 0;
    http.headersTimeout = 0;
    const foreign = new ForeignListener(
      http,
      createListener((socket: Counted) => {
        foreign.sockets.add(socket);
        socket.foreignId = ++foreign.connections;
        socket.on("close", () => {
          foreign.closedBytes += socket.bytesRead;
          foreign.sockets.delete(socket);
        });
        http.emit("connection", socket);
      }),
    );
    http.on("request", (req, res) => {
      let body = "";
      req.on("data", (chunk) => (body += chunk));
      req.on("end", () => {
        const path = new URL(req.url ?? "/", "http://127.0.0.1").pathname;
        const connection = (req.socket as Counted).foreignId ?? 0;
        foreign.heard.push({ method: req.method ?? "", path, headers: req.headers, body, connection, afterListenerClosed: foreign.listenerClosed });
        res.setHeader("Access-Control-Allow-Origin", req.headers.origin ?? "*");
        res.setHeader("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
        res.setHeader("Access-Control-Allow-Headers", "Content-Type, Accept, Authorization");
        if (req.method === "OPTIONS") return res.writeHead(204).end();
        const reply = path in replies ? replies[path] : path === "/mcp-services" && req.method === "GET" ? PRINTER_LIST : { ok: true, enabled: true, msg: "ok" };
        res.writeHead(200, { "Content-Type": "application/json" }).end(JSON.stringify(reply));
      });
    });
    await new Promise<void>((done, fail) => {
      foreign.listener.once("error", fail);
      foreign.listener.listen(port, "127.0.0.1", () => done());
    });
    return foreign;
  }

  // Binds as soon as the port is free (a killed owner's socket goes a moment after the kill).
  static async startOnceFree(port: number): Promise<ForeignListener> {
    let foreign: ForeignListener | null = null;
    await expect
      .poll(
        async () => {
          foreign = await ForeignListener.start(port).catch(() => null);
          return foreign !== null;
        },
        { intervals: [5, 10, 20, 50] },
      )
      .toBe(true);
    return foreign!;
  }

  openConnections(): number {
    return this.sockets.size;
  }

  // Every byte any client sent on any connection, whether it made a request or not.
  bytesHeard(): number {
    let open = 0;
    for (const socket of this.sockets) open += socket.bytesRead;
    return this.closedBytes + open;
  }

  // Closes the listening socket only; the connections stay. (The close's callback would wait
  // for every connection to end: the port is free as soon as close() returns.)
  async closeListener(): Promise<void> {
    if (this.listenerClosed) return;
    this.listenerClosed = true;
    this.listener.close();
  }

  async stop(): Promise<void> {
    if (!this.listenerClosed) await this.closeListener();
    for (const socket of this.sockets) socket.destroy();
    this.http.close();
  }
}
