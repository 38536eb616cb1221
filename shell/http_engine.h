#pragma once
// The shell's HTTP/1.1 server on loopback, built so that no local process can freeze it:
//
// - One I/O thread does every accept, read and write, without blocking; a request head must
//   arrive whole within `head_timeout` of its connection starting to wait for it, and a body
//   within `transfer_timeout` plus its size at `transfer_rate` (a client slower than that
//   is answered 408 and closed). A quiet kept-alive connection ends at the same head deadline.
// - Event streams are written by the I/O thread as their events arrive: a stream takes no
//   thread.
// - Requests whose route needs work (parsing a body, a command, inflating an asset) run on a
//   small worker pool, or on the I/O thread when the route says the work is cheap for a small
//   body; either way they may be answered later, from any thread.
// - At most `max_connections` are open. A new one past that closes the oldest connection
//   that carries no window token at the moment (waiting for a head, being refused, being
//   sent an asset); when every open connection carries one, the new one is closed at once.
//
// Deadlines and the streams' keep-alive comments go through the given clock (a thread of
// the engine waits on it), so tests drive them with a manual clock. Sockets are opened
// close-on-exec, so a child process never holds the port. Keep asio out of this header.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/log_sink.h"
#include "base/result.h"
#include "base/thread.h"
#include "shell/event_hub.h"
#include "shell/http_head.h"

namespace quelto::shell {

struct HttpLimits {
  HeadLimits head;
  base::Clock::Duration head_timeout = std::chrono::seconds(5);
  // A body, or an answer's write, may take this plus its size at `transfer_rate`.
  base::Clock::Duration transfer_timeout = std::chrono::seconds(10);
  std::size_t transfer_rate = std::size_t{1} << 20;  // bytes a second
  std::size_t max_connections = 256;
  // An event stream with nothing to say sends a comment after this, so that a dead peer
  // is found and proxies keep the line.
  base::Clock::Duration stream_keepalive = std::chrono::seconds(15);
  std::size_t workers = 2;
  // How long stop() lets answers being written finish.
  base::Clock::Duration shutdown_grace = std::chrono::seconds(2);
  // How long stop() then waits for handlers still running on the workers; a worker still
  // busy after it is logged with its request and let go, so one stuck handler cannot hold
  // the exit. A handler let go runs on after stop() and the engine's owner have returned:
  // it holds a share of everything it uses (its captures are kept until it ends).
  base::Clock::Duration worker_stop_limit = std::chrono::seconds(3);

  // The time allowed to move `bytes` one way.
  base::Clock::Duration transfer_time(std::uint64_t bytes) const;
};

struct HttpResponse {
  int status = 200;
  // Everything but the framing (Content-Length, Transfer-Encoding, Connection), which the
  // engine writes.
  std::vector<HttpHeader> headers;
  std::shared_ptr<const std::string> body;  // null: none

  // `text` and a line break, as text/plain.
  static HttpResponse text(int status, std::string_view text);
  static HttpResponse json(int status, std::string json);
  static HttpResponse bytes(int status, std::shared_ptr<const std::string> body, std::string_view type);
  HttpResponse& header(std::string name, std::string value);
};

// The reason phrase of a status ("Not Found"); "Unknown" for one the engine never sends.
std::string_view status_reason(int status);

struct HttpRequest {
  RequestHead head;
  std::string body;
};

// The answer to one request, given once from any thread (later answers are ignored).
// Copies share the request; when the last is dropped unanswered, the request is answered
// 500, so a connection never waits for an answer that cannot come.
class HttpExchange {
 public:
  struct State;
  explicit HttpExchange(std::shared_ptr<State> state) : state_(std::move(state)) {}

  void respond(HttpResponse response) const;
  bool answered() const;

 private:
  std::shared_ptr<State> state_;
};

// What the server does with a request once its head has arrived.
struct HttpRoute {
  enum class Kind { answer, handle, stream };

  // Answered at once; a body the request announced is never read.
  static HttpRoute answer(HttpResponse response);
  // The body is read (413 when it would be over `max_body`, unread), then `handler` runs on
  // a worker thread and answers through the exchange, then or later.
  static HttpRoute handle(std::size_t max_body, std::function<void(HttpRequest, HttpExchange)> handler);
  // The text of the 413 for a body over `max_body`, instead of the engine's own.
  HttpRoute&& refusing_larger_with(std::string text) &&;
  // `head` is answered (its body ignored), then the stream's text is written as it comes
  // until the stream closes; `on_end` runs once the connection is over.
  static HttpRoute stream(HttpResponse head, std::shared_ptr<EventStream> stream, std::function<void()> on_end);

  // The request carries a window's token: its connection is not given up to make room.
  HttpRoute&& trusted() &&;
  // The handler neither blocks nor takes long for a body of at most `bytes`: it then runs
  // on the I/O thread, which saves two thread hops a request.
  HttpRoute&& inline_up_to(std::size_t bytes) &&;

  Kind kind = Kind::answer;
  HttpResponse response;
  std::size_t max_body = 0;
  std::function<void(HttpRequest, HttpExchange)> handler;
  std::optional<std::size_t> inline_body;
  std::optional<std::string> too_large_text;
  std::shared_ptr<EventStream> events;
  std::function<void()> on_end;
  bool is_trusted = false;
};

// Called on the I/O thread for every well-formed head: must not block.
using HttpRouter = std::function<HttpRoute(const RequestHead&)>;

class HttpEngine {
 public:
  // `log` takes the engine's log lines (empty: the process-wide log).
  HttpEngine(HttpRouter router, base::Clock& clock, HttpLimits limits = {}, base::LogSink log = {});
  ~HttpEngine();
  HttpEngine(const HttpEngine&) = delete;
  HttpEngine& operator=(const HttpEngine&) = delete;

  // Binds 127.0.0.1:`port` (0: any free port; SO_REUSEADDR, never SO_REUSEPORT). May be
  // called again after a failure.
  base::Result<void> listen(std::uint16_t port);
  // Starts serving on the bound port.
  base::Result<void> serve();
  // Stops accepting, ends streams and idle connections, lets answers in progress be
  // written (at most `shutdown_grace`), then joins the threads, the workers within
  // `worker_stop_limit`. Answers given later go nowhere. Safe to call more than once.
  void stop();

  std::uint16_t port() const { return port_; }
  // Connections open right now.
  std::size_t connections() const;

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  std::uint16_t port_ = 0;
  base::JoinHandle io_thread_;
  base::JoinHandle timer_thread_;
  base::StoppableThreads workers_;
  base::LogSink log_;
};

}  // namespace quelto::shell
