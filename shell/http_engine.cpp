/*
 * Serves HTTP/1.x on a loopback socket with three kinds of thread: one I/O thread runs every
 * connection's state machine, worker threads run request handlers, and a timer thread wakes the
 * I/O thread for deadlines and keep-alives. A Connection reads a head and an optional body, then
 * takes one of three routes: a fixed answer, a handler whose answer comes back through
 * HttpExchange::State, or an event stream. After a closing answer it reads the peer's leftover
 * bytes away before closing. The Core owns the open connections by id and gives up the oldest
 * untrusted one when slots or descriptors run out. listen() must come before serve(); stop() ends
 * the I/O and timer threads and waits a bounded time for workers.
 */
#include "shell/http_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include "base/os_error.h"

namespace quelto::shell {

using Instant = base::Clock::Instant;
using tcp = asio::ip::tcp;

namespace http_detail {

// After a closing answer the peer may still be sending (a body we refused, a pipelined
// request): reading on for a while lets it take the answer instead of a reset.
constexpr std::uint64_t kCloseDrainBytes = std::uint64_t{64} << 10;
// A refused body is read away up to this; past it the connection is simply closed.
constexpr std::uint64_t kMaxDrainBytes = std::uint64_t{16} << 20;
// Accepts taken in one go before the loop serves the open connections again.
constexpr int kAcceptBatch = 64;
// When the process is out of descriptors and no connection can be given up.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);

// A connection's state. head and body read the request, handling waits for a handler's answer,
// writing sends an answer, stream sends events, draining reads leftovers after a closing answer,
// and closed is final.
enum class Phase { head, body, handling, writing, stream, draining, closed };
// What follows once a write is out.
enum class After { nothing, next_request, drain, stream };

// One queued write: the head and an optional shared body go out together, then `after` says what
// the connection does next; `drain` is the byte budget when that is a drain.
struct Outgoing {
  std::string head;
  std::shared_ptr<const std::string> body;
  After after = After::nothing;
  std::uint64_t drain = kCloseDrainBytes;
};

struct Connection;

}  // namespace http_detail

using http_detail::After;
using http_detail::Connection;
using http_detail::Phase;

// Shared so that exchanges and stream wakers can hold it weakly and find out that the engine is
// gone.
struct HttpEngine::Core : std::enable_shared_from_this<Core> {
  Core(HttpRouter r, base::Clock& c, HttpLimits l) : router(std::move(r)), clock(c), limits(std::move(l)) {}

  // Everything below runs on the I/O thread, unless it says otherwise.
  void accept_next();
  void accept_ready();
  void admit(int fd);
  bool evict_one();
  void forget(std::uint64_t id);
  void sweep();
  void begin_shutdown();
  void finish_if_done();
  std::vector<std::shared_ptr<Connection>> snapshot() const;

  // Any thread: the timer thread is to wake no later than `at`.
  void schedule(Instant at);
  // The timer thread.
  void run_timer();

  HttpRouter router;
  base::Clock& clock;
  const HttpLimits limits;

  // The concurrency hint of 1 matches its use: only the I/O thread runs it, so connection state
  // needs no locks.
  asio::io_context io{1};
  // Keeps io.run() from returning while idle; finish_if_done() releases it.
  asio::executor_work_guard<asio::io_context::executor_type> io_guard{io.get_executor()};
  tcp::acceptor acceptor{io};
  // Run by the worker threads for handlers that are not inline; its guard keeps them running until
  // stop().
  asio::io_context work;
  asio::executor_work_guard<asio::io_context::executor_type> work_guard{work.get_executor()};
  // The requests whose handlers run on a worker right now ("POST /path"), for the log of a
  // stop that had to let a worker go.
  std::mutex running_m;
  // Run id to "METHOD path", filled and emptied by the worker around each handler.
  std::map<std::uint64_t, std::string> running;
  std::uint64_t next_run = 1;

  // The core's own reference to each live connection; close() removes the entry through forget().
  std::map<std::uint64_t, std::shared_ptr<Connection>> open;
  // Mirrors open.size() so that connections() can read it from any thread.
  std::atomic<std::size_t> open_count{0};
  std::uint64_t next_id = 1;
  bool stopping = false;
  bool finished = false;
  // While stopping: the instant after which sweep() closes whatever is still open.
  Instant grace_deadline = Instant::max();
  // When accepting paused for lack of descriptors: the instant at which sweep() resumes it.
  Instant accept_retry = Instant::max();

  std::mutex timer_m;
  std::condition_variable timer_cv;
  // The earliest wake asked for. schedule() only ever lowers it, and the timer resets it to max
  // once it fires.
  Instant wake_at = Instant::max();
  bool wake_changed = false;
  bool timer_stop = false;
};

namespace http_detail {

// Omits Content-Length when `length` is unset (bodiless answers and streams). For example, a 200
// with a 5-byte body on a kept connection yields the status line, the route's headers,
// "Content-Length: 5" and the empty line.
std::string format_response_head(const HttpResponse& r, std::optional<std::uint64_t> length, bool chunked, bool close) {
  std::string h = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(status_reason(r.status)) + "\r\n";
  for (const auto& [name, value] : r.headers) h += name + ": " + value + "\r\n";
  if (length) h += "Content-Length: " + std::to_string(*length) + "\r\n";
  if (chunked) h += "Transfer-Encoding: chunked\r\n";
  if (close) h += "Connection: close\r\n";
  h += "\r\n";
  return h;
}

// One client connection; lives on the I/O thread.
struct Connection : std::enable_shared_from_this<Connection> {
  // The socket belongs to the I/O context, so all of its handlers run on the I/O thread.
  Connection(HttpEngine::Core& c, std::uint64_t n) : core(c), id(n), socket(c.io) {}

  void start() { wait_for_request(); }
  void wait_for_request();
  void read_more();
  void on_read(const std::error_code& ec, std::size_t n);
  void process();
  void refuse(const HeadError& error);
  void begin_request(RequestHead head);
  void dispatch();
  void on_answer(std::uint64_t number, HttpResponse response);
  void answer(HttpResponse response, std::optional<std::uint64_t> unread = std::nullopt);
  void begin_stream(HttpRoute route);
  void pump();
  void send(Outgoing o);
  void write_front();
  void on_written(const std::error_code& ec);
  void begin_drain(std::uint64_t limit);
  void tick(Instant now);
  Instant next_event() const;
  void expire();
  void shut_down();
  void close();

  Instant now() const { return core.clock.now(); }
  // Only finite deadlines reach the timer. sweep() recomputes the next wake from every connection
  // anyway, so one that moves later costs at most a spurious sweep.
  void set_deadline(Instant at) {
    deadline = at;
    if (at != Instant::max()) core.schedule(at);
  }

  HttpEngine::Core& core;
  const std::uint64_t id;
  tcp::socket socket;
  Phase phase = Phase::head;
  // evict_one() picks the smallest value, so a connection is ranked by the age of its current
  // phase, not by when it connected.
  Instant since{};  // when the current phase began: the oldest is given up first
  Instant deadline = Instant::max();
  // Set from the route of the current request and cleared between requests and on drain. Trusted
  // connections are never evicted.
  bool trusted = false;
  // At most one read and one write are outstanding; these flags keep further ones from being
  // started.
  bool reading = false;
  bool writing = false;
  // Reused by every read. Bytes are appended to `in`, except while draining or streaming, when
  // they are only counted or end the stream.
  std::array<char, 16384> chunk{};
  std::string in;  // received, not yet taken
  // How far find_head_end has already looked in `in`, so that a head arriving in pieces is not
  // rescanned from the start.
  std::size_t scanned = 0;

  RequestHead request;
  // Tags each answer with its request, so that a late answer meant for an earlier request on the
  // same connection is ignored.
  std::uint64_t request_number = 0;
  std::string body;
  std::uint64_t body_size = 0;
  std::function<void(HttpRequest, HttpExchange)> handler;
  // When set, a body up to this size makes dispatch() run the handler right on the I/O thread.
  std::optional<std::size_t> inline_body;
  std::uint64_t drain_left = 0;
  std::deque<Outgoing> out;

  std::shared_ptr<EventStream> events;
  std::function<void()> on_end;
  bool chunked = true;
  Instant next_keepalive = Instant::max();
  // Folds wakes from emitting threads into at most one pump posted to the I/O thread at a time.
  std::atomic<bool> wake_queued{false};
};

}  // namespace http_detail

// Shared by every copy of one HttpExchange. The weak pointers let an exchange outlive its
// connection or the engine, and then a response goes nowhere.
struct HttpExchange::State {
  State(std::weak_ptr<HttpEngine::Core> k, std::weak_ptr<Connection> c, std::uint64_t n)
      : core(std::move(k)), connection(std::move(c)), request(n) {}
  ~State() {
    // The last copy going away without a response still frees the connection, which would
    // otherwise wait in handling with no deadline.
    if (!answered.exchange(true)) deliver(HttpResponse::text(500, "the request was dropped without an answer"));
  }

  void deliver(HttpResponse response) {
    auto k = core.lock();
    if (!k) return;
    // The answer is applied on the I/O thread; by then the connection may be closed or on a later
    // request, and on_answer() checks for both.
    asio::post(k->io, [c = connection, n = request, r = std::move(response)]() mutable {
      if (auto conn = c.lock()) conn->on_answer(n, std::move(r));
    });
  }

  std::weak_ptr<HttpEngine::Core> core;
  std::weak_ptr<Connection> connection;
  std::uint64_t request;
  std::atomic<bool> answered{false};
};

void HttpExchange::respond(HttpResponse response) const {
  // The exchange makes only the first of several racing respond() calls count, from any thread.
  if (state_->answered.exchange(true)) return;
  state_->deliver(std::move(response));
}

bool HttpExchange::answered() const { return state_->answered.load(); }

namespace http_detail {

// Entered after each kept-alive answer. process() first looks at the bytes already in `in`, so a
// pipelined request is served without another read.
void Connection::wait_for_request() {
  if (core.stopping) return close();  // no new request once stopping
  phase = Phase::head;
  trusted = false;
  since = now();
  scanned = 0;
  // One deadline for the whole head, counted from the start of the wait, not from the last byte
  // received.
  set_deadline(since + core.limits.head_timeout);
  process();
}

void Connection::read_more() {
  // Also refuses to read after close(), when the socket is no longer open.
  if (reading || phase == Phase::closed) return;
  reading = true;
  socket.async_read_some(asio::buffer(chunk), [self = shared_from_this()](const std::error_code& ec, std::size_t n) {
    self->on_read(ec, n);
  });
}

void Connection::on_read(const std::error_code& ec, std::size_t n) {
  reading = false;
  if (phase == Phase::closed) return;
  if (ec) return close();  // the end, a reset, or a read cancelled by close()
  switch (phase) {
    case Phase::draining:
      // A read may bring more than the budget left; the min keeps drain_left from wrapping below
      // zero.
      drain_left -= std::min<std::uint64_t>(n, drain_left);
      if (drain_left == 0) return close();
      return read_more();
    case Phase::stream:
      // A stream's client has nothing more to say: anything from it ends the stream.
      return close();
    default:
      // Bytes that arrive while an answer is pending stay in `in` for the next wait_for_request().
      in.append(chunk.data(), n);
      if (phase == Phase::head || phase == Phase::body) process();
      return;
  }
}

void Connection::process() {
  if (phase == Phase::head) {
    if (in.empty()) return read_more();
    // Three outcomes: an error such as an oversized head, 0 for no end found yet, or the offset
    // just past the blank line. For example, "GET / HTTP/1.1\r\n\r\nX" gives 18, and "X" stays
    // buffered.
    auto end = find_head_end(in, scanned, core.limits.head);
    if (!end) return refuse(end.error());
    if (*end == 0) {
      // The next call resumes at this offset instead of rescanning from the start.
      scanned = in.size();
      return read_more();
    }
    auto head = parse_request_head(std::string_view(in).substr(0, *end), core.limits.head);
    // The head's bytes leave `in` whether or not they parse, so a refusal's drain only counts what
    // came after them.
    in.erase(0, *end);
    scanned = 0;
    if (!head) return refuse(head.error());
    return begin_request(std::move(*head));
  }
  if (phase == Phase::body) {
    // Takes no more than the body still owes. With body_size 10, 4 bytes held and 20 buffered, 6
    // bytes are taken and 14 stay as the next request's.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(body_size - body.size(), in.size()));
    body.append(in, 0, take);
    in.erase(0, take);
    if (body.size() < body_size) return read_more();
    dispatch();
  }
}

void Connection::refuse(const HeadError& error) {
  // What follows a malformed head cannot be framed: answer and close.
  request = RequestHead{};
  request.keep_alive = false;
  // Passing an unread count makes the answer closing, with a drain budget of twice
  // kCloseDrainBytes, that is 128 KiB.
  answer(HttpResponse::text(error.status, error.reason), kCloseDrainBytes);
}

void Connection::begin_request(RequestHead head) {
  request = std::move(head);
  ++request_number;
  since = now();
  const std::uint64_t length = request.content_length;
  // Rejected before routing, with the body's length as the unread amount, so the body is drained
  // rather than taken as the next request.
  if (length > 0 && (request.method == "GET" || request.method == "HEAD")) {
    return answer(HttpResponse::text(400, "a GET or HEAD request takes no body"), length);
  }
  // The router runs on the I/O thread and must not block.
  HttpRoute route = core.router(request);
  trusted = route.is_trusted;
  switch (route.kind) {
    case HttpRoute::Kind::answer:
      // A fixed answer leaves any body unread, which makes the answer closing and drains the body.
      return answer(std::move(route.response), length > 0 ? std::optional(length) : std::nullopt);
    case HttpRoute::Kind::stream:
      if (length > 0) return answer(HttpResponse::text(400, "an event stream request takes no body"), length);
      return begin_stream(std::move(route));
    case HttpRoute::Kind::handle:
      break;
  }
  // Checked before any body is read, so an oversized upload is answered at once and then drained.
  if (length > route.max_body) {
    return answer(HttpResponse::text(413, route.too_large_text.value_or("request body too large")), length);
  }
  handler = std::move(route.handler);
  inline_body = route.inline_body;
  phase = Phase::body;
  body.clear();
  body_size = length;
  // The body must arrive within transfer_time(length), which grows with its size.
  set_deadline(now() + core.limits.transfer_time(length));
  // Sent only while the body is still owed. After::nothing keeps the body phase, and write_front()
  // sets no deadline in that phase, so the body's own deadline stays in force.
  if (request.expect_continue && length > in.size()) {
    send(Outgoing{"HTTP/1.1 100 Continue\r\n\r\n", nullptr, After::nothing});
  }
  // Takes the body bytes already buffered; with a length of 0 this dispatches at once.
  process();
}

void Connection::dispatch() {
  phase = Phase::handling;
  // A handler may take as long as it likes: nothing expires while it runs.
  deadline = Instant::max();
  auto state = std::make_shared<HttpExchange::State>(core.weak_from_this(), weak_from_this(), request_number);
  auto run = std::exchange(handler, nullptr);
  HttpRequest req{request, std::exchange(body, std::string())};
  // An inline handler runs within dispatch(). Even when it responds at once, its answer is posted,
  // so it is applied after dispatch() returns.
  if (inline_body && req.body.size() <= *inline_body) return run(std::move(req), HttpExchange(std::move(state)));
  // Runs on a worker, whose own reference keeps the core alive (a queued handler holding
  // one would keep it alive for good).
  asio::post(core.work, [core = &core, run = std::move(run), req = std::move(req),
                         exchange = HttpExchange(std::move(state))]() mutable {
    // The run is registered under the lock so that stop() can name the requests still running on
    // workers it had to let go.
    std::uint64_t id = 0;
    {
      std::lock_guard lock(core->running_m);
      id = core->next_run++;
      core->running.emplace(id, req.head.method + " " + std::string(req.head.path()));
    }
    run(std::move(req), exchange);
    std::lock_guard lock(core->running_m);
    core->running.erase(id);
  });
}

void Connection::on_answer(std::uint64_t number, HttpResponse response) {
  if (phase != Phase::handling || number != request_number) return;  // closed, or given up
  answer(std::move(response));
}

void Connection::answer(HttpResponse response, std::optional<std::uint64_t> unread) {
  // Closing when a body was left unread, when the client did not ask to keep the connection, or
  // while the engine stops.
  const bool closing = unread.has_value() || !request.keep_alive || core.stopping;
  // 1xx, 204 and 304 answers carry no Content-Length and no body.
  const bool bodiless = response.status == 204 || response.status == 304 || response.status < 200;
  Outgoing o;
  o.head = format_response_head(response,
                                bodiless ? std::nullopt
                                         : std::optional<std::uint64_t>(response.body ? response.body->size() : 0),
                                false, closing);
  // For HEAD the Content-Length still gives the body's size, but the body itself is not sent.
  if (!bodiless && request.method != "HEAD") o.body = std::move(response.body);
  o.after = closing ? After::drain : After::next_request;
  // The drain budget covers the unread body plus the usual margin, capped: 1 MiB unread gives 1
  // MiB plus 64 KiB, none gives 64 KiB, and nothing exceeds 16 MiB.
  o.drain = std::min(unread.value_or(0) + kCloseDrainBytes, kMaxDrainBytes);
  phase = Phase::writing;
  since = now();
  send(std::move(o));
}

void Connection::begin_stream(HttpRoute route) {
  phase = Phase::stream;
  since = now();
  deadline = Instant::max();
  events = std::move(route.events);
  on_end = std::move(route.on_end);
  // HTTP/1.0 knows no chunks: the stream then simply runs until the connection ends.
  chunked = request.minor_version == 1;
  // Runs on whatever thread pushed the event. Weak pointers keep the waker from extending the
  // connection's or engine's life, and the exchange on wake_queued means a burst of pushes posts a
  // single pump.
  events->set_waker([weak = weak_from_this(), core_weak = core.weak_from_this()] {
    auto c = weak.lock();
    auto k = core_weak.lock();
    if (!c || !k || c->wake_queued.exchange(true)) return;
    asio::post(k->io, [weak] {
      if (auto again = weak.lock()) again->pump();
    });
  });
  // The head carries no length: for HTTP/1.1 the events are chunked; for HTTP/1.0 it says
  // Connection: close.
  send(Outgoing{format_response_head(route.response, std::nullopt, chunked, !chunked), nullptr, After::stream});
  // A read is kept open only to notice the client leaving; on_read() ends the stream on any
  // result.
  read_more();
}

void Connection::pump() {
  // While a write is out, wakes stay folded into the one pump that follows it.
  if (phase != Phase::stream || writing) return;
  // Cleared before take(), so an event pushed after the take posts a fresh pump instead of being
  // folded into this one.
  wake_queued = false;
  // While stopping, the stream is treated as closed, so pump() ends it.
  std::optional<std::string> text = core.stopping ? std::nullopt : events->take();
  if (!text) {
    // The stream is over: the last chunk, then the connection closes.
    return send(Outgoing{chunked ? "0\r\n\r\n" : "", nullptr, After::drain});
  }
  if (text->empty()) {
    // With nothing queued and no keep-alive due, nothing is written and the keep-alive time stays
    // where it was.
    if (now() < next_keepalive) return;
    text = ": keep-alive\n\n";
  }
  // Each write pushes the keep-alive time back, so a comment is only sent after a quiet interval.
  next_keepalive = now() + core.limits.stream_keepalive;
  core.schedule(next_keepalive);
  if (chunked) {
    std::array<char, 20> size{};
    // The chunk is framed as the size in hex, CRLF, the data, CRLF. For example, 26 bytes of text
    // become "1a\r\n" followed by the text and "\r\n".
    const auto digits = std::to_chars(size.data(), size.data() + size.size(), text->size(), 16);
    std::string framed(size.data(), digits.ptr);
    framed += "\r\n";
    framed.reserve(framed.size() + text->size() + 2);
    framed += *text;
    framed += "\r\n";
    text = std::move(framed);
  }
  send(Outgoing{std::move(*text), nullptr, After::stream});
}

// Writes go out one at a time, in the order they were queued.
void Connection::send(Outgoing o) {
  out.push_back(std::move(o));
  if (!writing) write_front();
}

void Connection::write_front() {
  writing = true;
  const Outgoing& o = out.front();  // stays put until written: a deque keeps its elements
  const std::uint64_t bytes = o.head.size() + (o.body ? o.body->size() : 0);
  // Only answers and stream writes get a transfer deadline; the 100 Continue sent during the body
  // phase leaves the body's deadline alone.
  if (phase == Phase::writing || phase == Phase::stream) set_deadline(now() + core.limits.transfer_time(bytes));
  const std::array<asio::const_buffer, 2> buffers{asio::buffer(o.head),
                                                  o.body ? asio::buffer(*o.body) : asio::const_buffer()};
  asio::async_write(socket, buffers, [self = shared_from_this()](const std::error_code& ec, std::size_t) {
    self->on_written(ec);
  });
}

void Connection::on_written(const std::error_code& ec) {
  writing = false;
  if (phase == Phase::closed) return;
  if (ec) return close();
  // Moved out before it is popped: the follow-up step may queue new writes behind it.
  const Outgoing done = std::move(out.front());
  out.pop_front();
  switch (done.after) {
    case After::nothing:
      break;
    case After::next_request:
      wait_for_request();
      break;
    case After::drain:
      begin_drain(done.drain);
      break;
    case After::stream:
      deadline = Instant::max();
      pump();
      break;
  }
  // Continues with whatever is still queued, for example the answer queued behind a 100 Continue.
  // After a drain the queue is empty, because begin_drain() cleared it.
  if (phase != Phase::closed && !writing && !out.empty()) write_front();
}

void Connection::begin_drain(std::uint64_t limit) {
  phase = Phase::draining;
  trusted = false;
  since = now();
  // Any queued writes are dropped and the write side is shut, so the peer sees the end of the
  // answer.
  out.clear();
  std::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  const std::uint64_t buffered = in.size();
  in = std::string();
  // Bytes already buffered count against the budget: a limit of 128 KiB with 10 KiB buffered
  // leaves about 118 KiB to read.
  drain_left = limit - std::min(limit, buffered);
  // At shutdown nobody waits for the peer.
  if (ec || drain_left == 0 || core.stopping) return close();
  // A budget larger than the usual margin, which means an unread body, gets time in proportion to
  // its size; otherwise the head timeout applies.
  set_deadline(since + (limit > kCloseDrainBytes ? core.limits.transfer_time(limit) : core.limits.head_timeout));
  read_more();
}

// Called by sweep() with the time of the sweep, for this connection's deadline and its stream
// keep-alive.
void Connection::tick(Instant at) {
  if (deadline <= at) return expire();
  if (phase == Phase::stream && !writing && next_keepalive <= at) pump();
}

Instant Connection::next_event() const {
  // While a write is out, its completion pumps the stream, so the keep-alive time does not count.
  if (phase == Phase::stream && !writing) return std::min(deadline, next_keepalive);
  return deadline;
}

void Connection::expire() {
  if (phase == Phase::head) {
    refuse(HeadError{408, "request head not received in time"});
  } else if (phase == Phase::body) {
    refuse(HeadError{408, "request body not received in time"});
  } else {
    close();  // not reading its answer, or done draining
  }
}

void Connection::shut_down() {
  // Head, body and drain phases are closed at once. Handling and writing run on, because answer()
  // sees `stopping` and makes the answer closing.
  switch (phase) {
    case Phase::head:
    case Phase::body:
    case Phase::draining:
      return close();
    case Phase::stream:
      return pump();  // ends it, unless a write is out: then once that is done
    default:
      return;  // an answer is on its way; it closes the connection after it
  }
}

void Connection::close() {
  // close() may be reached more than once (a read error, an expiry, eviction, stop); only the
  // first call acts.
  if (phase == Phase::closed) return;
  phase = Phase::closed;
  deadline = Instant::max();
  std::error_code ec;
  socket.close(ec);
  handler = nullptr;
  in = std::string();
  body = std::string();
  if (events) {
    // The waker is cleared first, so later pushes post nothing, and on_end is moved out, so it
    // runs at most once.
    events->set_waker(nullptr);
    events.reset();
    if (auto end = std::move(on_end)) end();
  }
  // Comes last: forget() drops the core's reference and may finish the shutdown.
  core.forget(id);
}

}  // namespace http_detail

// --- Core ----------------------------------------------------------------------------------

void HttpEngine::Core::accept_next() {
  // Waits for readiness instead of using async_accept, so that accept4 can set the descriptor
  // flags and accepting can pause when descriptors run out.
  if (stopping) return;
  acceptor.async_wait(tcp::acceptor::wait_read, [this](const std::error_code& ec) {
    if (!ec && !stopping) accept_ready();
  });
}

void HttpEngine::Core::accept_ready() {
  // At most kAcceptBatch accepts per wake; after that the wait is re-armed, so that connections
  // already open get served between batches.
  for (int i = 0; i < http_detail::kAcceptBatch; ++i) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      admit(fd);
      continue;
    }
    const int err = errno;
    // Interrupted calls and connections that were aborted before being accepted are skipped, and
    // the loop tries again.
    if (err == EINTR || err == ECONNABORTED) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    // Out of descriptors: give up a connection without a token, else try again shortly.
    if ((err == EMFILE || err == ENFILE) && evict_one()) continue;
    // Accepting stops until sweep() reaches accept_retry and calls accept_next() again.
    accept_retry = clock.now() + http_detail::kAcceptRetry;
    schedule(accept_retry);
    return;
  }
  accept_next();
}

void HttpEngine::Core::admit(int fd) {
  // At the connection limit, the oldest untrusted connection makes room; when every connection is
  // trusted, the newcomer is closed.
  if (open.size() >= limits.max_connections && !evict_one()) {
    ::close(fd);  // every open connection serves a window: the newcomer waits its turn
    return;
  }
  auto c = std::make_shared<Connection>(*this, next_id++);
  std::error_code ec;
  // On failure the descriptor still belongs to this code, so it is closed here.
  c->socket.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Answers are written as a head and a body: without this, Nagle's algorithm and delayed
  // acknowledgements add about 40 ms to every command round trip.
  c->socket.set_option(tcp::no_delay(true), ec);
  open.emplace(c->id, c);
  c->start();
  open_count = open.size();
}

bool HttpEngine::Core::evict_one() {
  std::shared_ptr<Connection> victim;
  for (const auto& [id, c] : open) {
    // Picks the connection whose current phase began earliest; ties keep the one with the lower
    // id, the first seen in the map.
    if (!c->trusted && (!victim || c->since < victim->since)) victim = c;
  }
  if (!victim) return false;
  victim->close();
  return true;
}

void HttpEngine::Core::forget(std::uint64_t id) {
  open.erase(id);
  open_count = open.size();
  finish_if_done();
}

std::vector<std::shared_ptr<Connection>> HttpEngine::Core::snapshot() const {
  std::vector<std::shared_ptr<Connection>> all;
  all.reserve(open.size());
  for (const auto& [id, c] : open) all.push_back(c);
  return all;
}

// Posted by the timer thread onto the I/O thread.
void HttpEngine::Core::sweep() {
  const Instant now = clock.now();
  // Past the shutdown grace everything left is closed; the last close() stops the I/O context, so
  // no further wake is needed.
  if (stopping && now >= grace_deadline) {
    for (const auto& c : snapshot()) c->close();
    return;
  }
  if (accept_retry <= now) {
    accept_retry = Instant::max();
    accept_next();
  }
  // While stopping, the grace deadline stays among the candidates, so the final sweep happens even
  // when no connection has a deadline.
  Instant next = std::min(accept_retry, stopping ? grace_deadline : Instant::max());
  for (const auto& c : snapshot()) {
    c->tick(now);
    if (c->phase != Phase::closed) next = std::min(next, c->next_event());
  }
  if (next != Instant::max()) schedule(next);
}

void HttpEngine::Core::begin_shutdown() {
  stopping = true;
  std::error_code ec;
  // Closing the acceptor ends the pending readiness wait with an error, and accept_next() refuses
  // to arm another.
  acceptor.close(ec);
  grace_deadline = clock.now() + limits.shutdown_grace;
  schedule(grace_deadline);
  for (const auto& c : snapshot()) c->shut_down();
  // Finishes at once when no connection is open.
  finish_if_done();
}

void HttpEngine::Core::finish_if_done() {
  if (!stopping || finished || !open.empty()) return;
  finished = true;
  // Releasing the guard and stopping the context makes io.run() return, which ends the I/O thread
  // that stop() is joining.
  io_guard.reset();
  io.stop();
}

void HttpEngine::Core::schedule(Instant at) {
  std::lock_guard lock(timer_m);
  // Only an earlier wake is recorded; a later one is covered by the timer's next sweep, which
  // reschedules from every deadline.
  if (at >= wake_at) return;
  wake_at = at;
  wake_changed = true;
  timer_cv.notify_all();
}

void HttpEngine::Core::run_timer() {
  std::unique_lock lock(timer_m);
  while (!timer_stop) {
    const Instant at = wake_at;
    wake_changed = false;
    // A true result (stop, or an earlier wake recorded) loops back to read wake_at again;
    // otherwise the time has come.
    if (clock.wait_until(lock, timer_cv, at, [this] { return timer_stop || wake_changed; })) continue;
    // Reset before posting and unlocked while posting, so that schedule() calls made during the
    // sweep are recorded.
    wake_at = Instant::max();
    lock.unlock();
    asio::post(io, [this] { sweep(); });
    lock.lock();
  }
}

// --- Engine --------------------------------------------------------------------------------

HttpEngine::HttpEngine(HttpRouter router, base::Clock& clock, HttpLimits limits, base::LogSink log)
    : core_(std::make_shared<Core>(std::move(router), clock, std::move(limits))), log_(std::move(log)) {}

HttpEngine::~HttpEngine() { stop(); }

base::Result<void> HttpEngine::listen(std::uint16_t port) {
  Core& k = *core_;
  // One listen per engine; a stopped engine cannot listen again.
  if (k.acceptor.is_open() || k.finished) return base::fail(0, "the server is already listening");
  // Non-blocking, so that accept_ready()'s loop ends on EAGAIN instead of blocking the I/O thread.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(base::os_error_from_errno(errno));
  // SO_REUSEADDR lets a restart take the port over from connections still closing; never
  // SO_REUSEPORT, with which a second listener of the same user would share the port
  // instead of finding it taken.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  // Binds to loopback only: the server is reachable from this machine alone.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail(base::os_error_from_errno(err));
  }
  std::error_code ec;
  k.acceptor.assign(tcp::v4(), fd, ec);
  if (ec) {
    ::close(fd);
    return base::fail(0, "the listening socket cannot be used: " + ec.message());
  }
  port_ = ntohs(addr.sin_port);
  return {};
}

base::Result<void> HttpEngine::serve() {
  Core& k = *core_;
  // Requires a prior successful listen() and a single serve().
  if (!k.acceptor.is_open() || io_thread_.joinable()) return base::fail(0, "the server is not ready to serve");
  auto fail_start = [this](const base::Error& error) -> base::Result<void> {
    // stop() joins whatever threads were already started before the failure.
    stop();
    return base::fail(error);
  };
  auto io = base::spawn_named("quelto-shell-http", [core = core_] {
    // The first accept is posted, so it runs on the I/O thread like every later one.
    asio::post(core->io, [k = core.get()] { k->accept_next(); });
    core->io.run();
  });
  if (!io) return fail_start(io.error());
  io_thread_ = std::move(*io);
  auto timer = base::spawn_named("quelto-shell-http-timer", [core = core_] { core->run_timer(); });
  if (!timer) return fail_start(timer.error());
  timer_thread_ = std::move(*timer);
  // At least one worker, even when the limits ask for none.
  for (std::size_t i = 0; i < std::max<std::size_t>(k.limits.workers, 1); ++i) {
    auto worker = base::spawn_stoppable("quelto-shell-http-work", [core = core_](base::StopToken) { core->work.run(); });
    if (!worker) return fail_start(worker.error());
    workers_.add(std::move(*worker));
  }
  return {};
}

void HttpEngine::stop() {
  Core& k = *core_;
  if (io_thread_.joinable()) {
    // Shutdown runs on the I/O thread; the join returns once every connection is closed, or the
    // grace has run out and sweep() closed the rest.
    asio::post(k.io, [core = &k] { core->begin_shutdown(); });
    io_thread_.join();
  } else {
    std::error_code ec;
    k.acceptor.close(ec);
  }
  if (timer_thread_.joinable()) {
    {
      std::lock_guard lock(k.timer_m);
      // Set under the timer's lock, so that run_timer() cannot miss it between checking and
      // waiting.
      k.timer_stop = true;
    }
    k.timer_cv.notify_all();
    timer_thread_.join();
  }
  k.work_guard.reset();
  // Stopping the work context makes each worker's run() return once its current handler is done.
  k.work.stop();
  // A worker let go keeps the engine's state alive through its own reference to it, and
  // its handler whatever the handler holds: a handler owns a share of what it uses.
  const std::vector<std::string> left = workers_.stop_and_join_until(k.clock.now() + k.limits.worker_stop_limit, k.clock);
  if (!left.empty()) {
    std::string requests;
    {
      std::lock_guard lock(k.running_m);
      // Joins the running requests' "METHOD path" texts with commas for the log line.
      for (const auto& [id, request] : k.running) requests += (requests.empty() ? "" : ",") + request;
    }
    base::log_to(log_, "shell event=http_stop_timeout reason=worker_still_running workers=" +
                        std::to_string(left.size()) + " thread=" + left.front() + " requests=" + requests);
  }
  // The I/O thread has ended: whatever it left open is closed here.
  for (const auto& c : k.snapshot()) c->close();
  // Keeps listen() from being used again after a stop.
  k.finished = true;
}

std::size_t HttpEngine::connections() const { return core_->open_count.load(); }

// --- Responses -----------------------------------------------------------------------------

base::Clock::Duration HttpLimits::transfer_time(std::uint64_t bytes) const {
  // The timeout grows with size: with a rate of 1 MiB per second, 4 MiB adds 4 seconds to
  // transfer_timeout. A rate of 0 counts as 1 byte per second.
  const double seconds = static_cast<double>(bytes) / static_cast<double>(std::max<std::size_t>(transfer_rate, 1));
  return transfer_timeout + std::chrono::duration_cast<base::Clock::Duration>(std::chrono::duration<double>(seconds));
}

HttpResponse HttpResponse::text(int status, std::string_view text) {
  // The body gets a trailing newline.
  std::string body(text);
  body += '\n';
  return bytes(status, std::make_shared<const std::string>(std::move(body)), "text/plain; charset=utf-8");
}

HttpResponse HttpResponse::json(int status, std::string json) {
  return bytes(status, std::make_shared<const std::string>(std::move(json)), "application/json");
}

HttpResponse HttpResponse::bytes(int status, std::shared_ptr<const std::string> body, std::string_view type) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  // The Content-Type is the first header; header() appends any others after it.
  r.headers.push_back(HttpHeader{"Content-Type", std::string(type)});
  return r;
}

HttpResponse& HttpResponse::header(std::string name, std::string value) {
  headers.push_back(HttpHeader{std::move(name), std::move(value)});
  return *this;
}

std::string_view status_reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 417: return "Expectation Failed";
    case 422: return "Unprocessable Content";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // Any status not listed still gets a reason phrase, so the status line is always complete.
    default: return "Unknown";
  }
}

HttpRoute HttpRoute::answer(HttpResponse response) {
  HttpRoute r;
  r.kind = Kind::answer;
  r.response = std::move(response);
  return r;
}

HttpRoute HttpRoute::handle(std::size_t max_body, std::function<void(HttpRequest, HttpExchange)> handler) {
  HttpRoute r;
  r.kind = Kind::handle;
  r.max_body = max_body;
  r.handler = std::move(handler);
  return r;
}

HttpRoute HttpRoute::stream(HttpResponse head, std::shared_ptr<EventStream> stream, std::function<void()> on_end) {
  HttpRoute r;
  r.kind = Kind::stream;
  r.response = std::move(head);
  // A stream's head is sent without a body, so any body given is dropped.
  r.response.body.reset();
  r.events = std::move(stream);
  r.on_end = std::move(on_end);
  return r;
}

// These setters take and return rvalues so that they chain on a freshly built route, as in
// HttpRoute::handle(...).trusted().
HttpRoute&& HttpRoute::trusted() && {
  is_trusted = true;
  return std::move(*this);
}

HttpRoute&& HttpRoute::inline_up_to(std::size_t bytes) && {
  inline_body = bytes;
  return std::move(*this);
}

HttpRoute&& HttpRoute::refusing_larger_with(std::string text) && {
  too_large_text = std::move(text);
  return std::move(*this);
}

}  // namespace quelto::shell
