#pragma once
// The loopback HTTP server of the shell: the routes, on the shell's own HTTP/1.1 engine
// (shell/http_engine.h: one I/O thread, deadlines, a bound on connections):
//
//   GET  /open/<code>          one-time: puts the window's token into the page's
//                              sessionStorage and sends it on to the window's page
//   POST /ipc/invoke/<command> a call (202 {"callId"}, answered on the event stream as
//                              "ipc-reply"; with ?wait=1, 200/422 with the answer)
//   GET  /ipc/events           the window's Server-Sent Events stream
//   POST /ipc/page-load        the bridge reporting a page load
//   GET  /__quelto/bridge.js   the bridge script
//   GET  anything else         the embedded assets, without a token
//
// Bound to 127.0.0.1 only; every request's Host must name this server; a POST's Origin
// must be the shell's origin and a GET's, when present, too; /ipc needs the window's
// token, checked on the head before any body is read. No CORS headers are ever sent.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/result.h"
#include "shell/assets.h"
#include "shell/event_hub.h"
#include "shell/handlers.h"
#include "shell/ipc.h"
#include "shell/window_host.h"

namespace quelto::shell {

inline constexpr std::string_view kBridgeScriptPath = "/__quelto/bridge.js";

// What the server asks of the shell.
class ServerDelegate {
 public:
  virtual ~ServerDelegate() = default;
  virtual std::optional<std::string> label_for_token(std::string_view token) = 0;
  virtual std::optional<OpenTarget> take_open_code(std::string_view code) = 0;
  virtual void page_load(PageLoadEvent event) = 0;
  // A call from the window `label`, answered through `reply` (on any thread, once).
  virtual void invoke(std::string command, std::string label, Payload args, Reply reply) = 0;
  // A command's own bound on the call body it is sent, below the server's; none: the server's.
  virtual std::optional<CallBodyLimit> call_body_limit(std::string_view command) {
    (void)command;
    return std::nullopt;
  }
  virtual std::string bridge_script() = 0;
};

class HttpEngine;

class HttpServer {
 public:
  // `events` is shared: a call may be answered after the shell has gone.
  HttpServer(ServerDelegate& delegate, std::shared_ptr<EventHub> events, const AssetTable& assets, base::Clock& clock);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // The delegate's owner, given before start(): a handler on a worker holds the delegate
  // while it runs, so a handler that the stop lets go (left to the process exit) never
  // outlives it. Without one, the delegate must outlive every handler.
  void hold_delegate_while_handling(std::weak_ptr<ServerDelegate> owner);

  // Binds 127.0.0.1:`port` (0: any free port) and starts serving. When a fixed port is
  // taken, logs it and takes a free one.
  base::Result<void> start(std::uint16_t port);
  // Stops serving: pending ?wait=1 calls are answered 503, streams end, threads joined.
  void stop();

  std::uint16_t port() const;
  // "http://127.0.0.1:<port>"
  std::string origin() const;

 private:
  // What the routes and handlers use: shared with every handler, so a worker that the
  // engine's stop lets go still finds it after the server is gone.
  struct Impl;
  std::shared_ptr<Impl> impl_;
  std::unique_ptr<HttpEngine> engine_;
};

}  // namespace quelto::shell
