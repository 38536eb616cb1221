// The shell's HTTP engine with small limits and a manual clock: head and body deadlines,
// the bound on open connections, event streams that take no worker, answers given later
// or never, strict framing on the wire, and shutdown.

#include "shell/http_engine.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/thread.h"
#include "test-support/eventually.h"
#include "test-support/tcp_peer.h"
#include "test-support/joining_thread.h"

namespace quelto::shell {
namespace {

using quelto::testing::eventually;
using quelto::testing::kPatience;
using quelto::testing::TcpPeer;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::string_view kTimerThread = "quelto-shell-http-timer";

HttpLimits small_limits() {
  HttpLimits l;
  l.head_timeout = seconds(5);
  l.transfer_timeout = seconds(10);
  l.transfer_rate = 1000;  // bytes a second: a 5,000-byte body may take 15 s
  l.max_connections = 3;
  l.stream_keepalive = seconds(15);
  l.workers = 1;
  l.shutdown_grace = seconds(2);
  return l;
}

std::string get(std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n\r\n"; }

std::string post(std::string_view path, std::string_view body) {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + std::string(body);
}

class HttpEngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (engine_) engine_->stop();
  }

  void start(HttpLimits limits = small_limits()) {
    engine_ = std::make_unique<HttpEngine>([this](const RequestHead& head) { return route(head); }, clock_, limits,
                                           [this](std::string line) {
                                             std::lock_guard lock(m_);
                                             log_.push_back(std::move(line));
                                           });
    ASSERT_TRUE(engine_->listen(0));
    ASSERT_TRUE(engine_->serve());
  }

  HttpRoute route(const RequestHead& head) {
    const std::string_view path = head.path();
    if (path == "/hello") return HttpRoute::answer(HttpResponse::text(200, "hello"));
    if (path == "/echo") {
      return HttpRoute::handle(5000, [this](HttpRequest request, HttpExchange exchange) {
        ++handled_;
        exchange.respond(HttpResponse::text(200, "got " + request.body));
      });
    }
    if (path == "/later") {
      return HttpRoute::handle(0, [this](HttpRequest, HttpExchange exchange) {
        std::lock_guard lock(m_);
        later_.push_back(std::move(exchange));
      });
    }
    if (path == "/drop") return HttpRoute::handle(0, [](HttpRequest, HttpExchange) {});
    if (path == "/stuck") {
      // Hands its exchange over, then blocks its worker until the test lets it go.
      return HttpRoute::handle(0, [this](HttpRequest, HttpExchange exchange) {
        std::unique_lock lock(m_);
        later_.push_back(std::move(exchange));
        stuck_cv_.wait(lock, [this] { return !stuck_; });
      });
    }
    if (path == "/events") {
      return HttpRoute::stream(HttpResponse().header("Content-Type", "text/event-stream"), events_.open("main"),
                               [this] { ++streams_ended_; })
          .trusted();
    }
    return HttpRoute::answer(HttpResponse::text(404, "not found"));
  }

  // The connection count once the I/O thread has taken in what the test did.
  bool connections_become(std::size_t n) {
    return eventually([&] { return engine_->connections() == n; });
  }

  // Moves the clock once the engine's timer waits on it.
  void advance(base::Clock::Duration d) {
    ASSERT_TRUE(clock_.wait_for_sleeper(kTimerThread));
    clock_.advance(d);
  }

  std::size_t later_count() {
    std::lock_guard lock(m_);
    return later_.size();
  }

  base::ManualClock clock_;
  EventHub events_{clock_};
  std::unique_ptr<HttpEngine> engine_;
  std::atomic<int> handled_{0};
  std::atomic<int> streams_ended_{0};
  std::mutex m_;
  std::condition_variable stuck_cv_;
  bool stuck_ = true;
  std::vector<HttpExchange> later_;
  std::vector<std::string> log_;
};

TEST_F(HttpEngineTest, AnswersAndKeepsTheConnection) {
  start();
  std::optional<TcpPeer> opened(std::in_place, engine_->port());
  TcpPeer& peer = *opened;
  // Two requests in one write, then a third: answered in order on the one connection.
  ASSERT_TRUE(peer.send(get("/hello") + post("/echo", "abc")));
  ASSERT_TRUE(peer.read_until("got abc\n"));
  ASSERT_TRUE(peer.send("HEAD /hello HTTP/1.1\r\nHost: t\r\n\r\n" + get("/nope")));
  ASSERT_TRUE(peer.read_until("not found\n"));
  EXPECT_EQ(peer.received(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n\r\nhello\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 8\r\n\r\ngot abc\n"
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 6\r\n\r\n"
            "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: 10\r\n\r\nnot found\n");
  EXPECT_EQ(engine_->connections(), 1u);

  // "Connection: close" is answered, then the connection ends.
  ASSERT_TRUE(peer.send("GET /hello HTTP/1.1\r\nConnection: close\r\n\r\n"));
  ASSERT_TRUE(peer.read_to_end());
  EXPECT_TRUE(peer.received().ends_with("Connection: close\r\n\r\nhello\n"));
  opened.reset();  // the server reads on until its client has gone
  EXPECT_TRUE(connections_become(0));

  // A kept connection that stays quiet ends at the head deadline of its next request.
  TcpPeer idle(engine_->port());
  ASSERT_TRUE(idle.send(get("/hello")));
  ASSERT_TRUE(idle.read_until("hello\n"));
  ASSERT_TRUE(eventually([&] {
    clock_.advance(seconds(1));
    return idle.read_to_end(milliseconds(10));
  }));
  EXPECT_TRUE(idle.received().ends_with("HTTP/1.1 408 Request Timeout\r\n"
                                        "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 34\r\n"
                                        "Connection: close\r\n\r\nrequest head not received in time\n"));
}

TEST_F(HttpEngineTest, AnswersGivenLaterOrNever) {
  start();
  TcpPeer later(engine_->port());
  TcpPeer dropped(engine_->port());
  ASSERT_TRUE(later.send(get("/later")));
  ASSERT_TRUE(dropped.send(get("/drop")));
  // A handler that lets its exchange go without answering: 500, and the connection serves on.
  ASSERT_TRUE(dropped.read_until("without an answer\n"));
  EXPECT_TRUE(dropped.received().starts_with("HTTP/1.1 500 Internal Server Error\r\n"));
  ASSERT_TRUE(eventually([&] { return later_count() == 1; }));
  // Answered from another thread, once: the second answer goes nowhere.
  std::thread([this] {
    later_[0].respond(HttpResponse::text(200, "first"));
    later_[0].respond(HttpResponse::text(200, "second"));
  }).join();
  ASSERT_TRUE(later.read_until("first\n"));
  ASSERT_TRUE(later.send(get("/hello")));
  ASSERT_TRUE(later.read_until("hello\n"));
  EXPECT_EQ(later.received().find("second"), std::string::npos);
}

// A head must arrive whole within the head timeout, counted from when the connection began
// waiting for it: trickling bytes does not move the deadline.
TEST_F(HttpEngineTest, HeadDeadline) {
  struct Case {
    const char* name;
    std::string first;   // sent at once
    std::string second;  // sent just before the deadline
  };
  const std::vector<Case> cases = {
      {"silent", "", ""},
      {"trickled", "GET /hel", "lo HTTP/1.1\r\nHost:"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<TcpPeer> opened(std::in_place, engine_->port());
    TcpPeer& peer = *opened;
    ASSERT_TRUE(connections_become(1));
    ASSERT_TRUE(peer.send(c.first));
    advance(milliseconds(4999));
    ASSERT_TRUE(peer.send(c.second));
    EXPECT_EQ(engine_->connections(), 1u);
    advance(milliseconds(1));
    ASSERT_TRUE(peer.read_to_end());
    EXPECT_TRUE(peer.received().starts_with("HTTP/1.1 408 Request Timeout\r\n")) << peer.received();
    opened.reset();
    EXPECT_TRUE(connections_become(0));
  }
}

// A body must arrive within the transfer timeout plus its size at the least rate.
TEST_F(HttpEngineTest, BodyDeadlineScalesWithTheBody) {
  start();
  const std::string body(5000, 'b');  // 10 s + 5 s
  const std::string head = "POST /echo HTTP/1.1\r\nContent-Length: 5000\r\nExpect: 100-continue\r\n\r\n";
  for (const bool in_time : {true, false}) {
    SCOPED_TRACE(in_time ? "in time" : "late");
    std::optional<TcpPeer> peer(std::in_place, engine_->port());
    ASSERT_TRUE(peer->send(head + body.substr(0, 4990)));
    // The go-ahead comes once the head is in and the body's deadline is set.
    ASSERT_TRUE(peer->read_until("HTTP/1.1 100 Continue\r\n\r\n"));
    advance(milliseconds(in_time ? 14999 : 15000));
    if (in_time) {
      ASSERT_TRUE(peer->send(body.substr(4990)));
      ASSERT_TRUE(peer->read_until("got " + body + "\n"));
    } else {
      ASSERT_TRUE(peer->read_to_end());
      EXPECT_NE(peer->received().find("HTTP/1.1 408 Request Timeout\r\n"), std::string::npos) << peer->received();
    }
    peer.reset();
    ASSERT_TRUE(connections_become(0));
  }
  EXPECT_EQ(handled_, 1);
}

TEST_F(HttpEngineTest, StreamsWriteAsEventsComeAndKeepAlive) {
  HttpLimits limits = small_limits();
  limits.transfer_timeout = std::chrono::hours(1);  // no write deadline in reach of the jumps below
  start(limits);
  std::optional<TcpPeer> peer(std::in_place, engine_->port());
  ASSERT_TRUE(peer->send(get("/events")));
  ASSERT_TRUE(peer->read_until(": connected\n\n\r\n"));
  EXPECT_TRUE(peer->received().starts_with(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "d\r\n: connected\n\n\r\n"));
  events_.emit("tick", "1");
  ASSERT_TRUE(peer->read_until("15\r\nevent: tick\ndata: 1\n\n\r\n")) << peer->received();
  advance(seconds(15));
  ASSERT_TRUE(peer->read_until("e\r\n: keep-alive\n\n\r\n"));

  // The client going away ends the stream.
  peer.reset();
  ASSERT_TRUE(eventually([&] { return streams_ended_ == 1; }));
  EXPECT_TRUE(connections_become(0));
}

TEST_F(HttpEngineTest, StreamWhoseClientDoesNotReadIsClosedAtItsWriteDeadline) {
  start();
  TcpPeer peer(engine_->port(), 4096);
  ASSERT_TRUE(peer.send(get("/events")));
  ASSERT_TRUE(peer.read_until(": connected"));
  // More than the socket buffers hold, so a write stays out.
  const std::string mib(std::size_t{1} << 20, 'x');
  for (int i = 0; i < 8; ++i) events_.emit("big", "\"" + mib + "\"");
  ASSERT_TRUE(eventually([&] {
    clock_.advance(std::chrono::hours(1));
    return streams_ended_ == 1;
  }));
  EXPECT_TRUE(connections_become(0));
}

// Event streams hold no worker: with one worker and more streams than that, requests that
// need the worker are still answered.
TEST_F(HttpEngineTest, StreamsTakeNoWorker) {
  HttpLimits limits = small_limits();
  limits.max_connections = 32;
  start(limits);
  std::vector<std::unique_ptr<TcpPeer>> streams;
  for (int i = 0; i < 20; ++i) {
    streams.push_back(std::make_unique<TcpPeer>(engine_->port()));
    ASSERT_TRUE(streams.back()->send(get("/events")));
  }
  for (auto& s : streams) ASSERT_TRUE(s->read_until(": connected"));
  TcpPeer peer(engine_->port());
  ASSERT_TRUE(peer.send(post("/echo", "x")));
  ASSERT_TRUE(peer.read_until("got x\n"));
}

// Past the bound, a new connection closes the oldest one that carries no token; when every
// open one carries a token, the new one is closed at once.
TEST_F(HttpEngineTest, ConnectionBound) {
  start();
  std::vector<std::unique_ptr<TcpPeer>> silent;
  for (std::size_t i = 0; i < 3; ++i) {
    silent.push_back(std::make_unique<TcpPeer>(engine_->port()));
    ASSERT_TRUE(connections_become(i + 1));
    advance(seconds(1));  // so their ages differ
  }
  std::optional<TcpPeer> opened(std::in_place, engine_->port());
  TcpPeer& newcomer = *opened;
  ASSERT_TRUE(newcomer.send(get("/hello")));
  ASSERT_TRUE(newcomer.read_until("hello\n"));
  ASSERT_TRUE(silent[0]->read_to_end());
  EXPECT_EQ(silent[0]->received(), "");
  EXPECT_EQ(engine_->connections(), 3u);

  // Streams carry a token: three of them fill the server.
  silent.clear();
  opened.reset();
  ASSERT_TRUE(connections_become(0));
  std::vector<std::unique_ptr<TcpPeer>> streams;
  for (int i = 0; i < 3; ++i) {
    streams.push_back(std::make_unique<TcpPeer>(engine_->port()));
    ASSERT_TRUE(streams.back()->send(get("/events")));
    ASSERT_TRUE(streams.back()->read_until(": connected"));
  }
  TcpPeer refused(engine_->port());
  ASSERT_TRUE(refused.read_to_end());
  EXPECT_EQ(refused.received(), "");
  EXPECT_EQ(engine_->connections(), 3u);
  // One stream ends: there is room again.
  streams.pop_back();
  ASSERT_TRUE(connections_become(2));
  TcpPeer admitted(engine_->port());
  ASSERT_TRUE(admitted.send(get("/hello")));
  EXPECT_TRUE(admitted.read_until("hello\n"));
}

TEST_F(HttpEngineTest, FramingThatIsRefused) {
  struct Case {
    const char* name;
    std::string request;
    std::string status_line;
  };
  const std::vector<Case> cases = {
      {"chunked body", "POST /echo HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required\r\n"},
      {"repeated length", "POST /echo HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 400 Bad Request\r\n"},
      {"GET with a body", "GET /hello HTTP/1.1\r\nContent-Length: 1\r\n\r\nx", "HTTP/1.1 400 Bad Request\r\n"},
      {"body over the route's bound", post("/echo", std::string(5001, 'x')), "HTTP/1.1 413 Content Too Large\r\n"},
      {"head over the bound", "GET /hello HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
      {"not HTTP", std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
       "HTTP/1.1 400 Bad Request\r\n"},
  };
  start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPeer peer(engine_->port());
    // The whole request goes out (what is refused is read away, not left to reset the
    // connection), then the answer, then the end.
    ASSERT_TRUE(peer.send(c.request));
    ASSERT_TRUE(peer.read_to_end());
    EXPECT_TRUE(peer.received().starts_with(c.status_line)) << peer.received();
    EXPECT_NE(peer.received().find("Connection: close\r\n"), std::string::npos);
  }
  EXPECT_EQ(handled_, 0);
}

TEST_F(HttpEngineTest, ExpectContinueGetsTheGoAhead) {
  start();
  TcpPeer peer(engine_->port());
  ASSERT_TRUE(peer.send("POST /echo HTTP/1.1\r\nContent-Length: 2\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_TRUE(peer.read_until("HTTP/1.1 100 Continue\r\n\r\n"));
  ASSERT_TRUE(peer.send("ok"));
  ASSERT_TRUE(peer.read_until("got ok\n"));
}

// A child process never inherits the listening socket nor a connection.
TEST_F(HttpEngineTest, SocketsAreCloseOnExec) {
  start();
  TcpPeer peer(engine_->port());
  ASSERT_TRUE(connections_become(1));
  int found = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || addr.sin_family != AF_INET ||
        ntohs(addr.sin_port) != engine_->port()) {
      continue;
    }
    ++found;
    EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "fd " << fd;
  }
  EXPECT_EQ(found, 2);  // the listener and the accepted connection
  // Its descriptors are closed after the look at them (the peer's end would close one on the
  // I/O thread unordered with it).
  engine_->stop();
}

TEST_F(HttpEngineTest, StopEndsStreamsAndIdleConnectionsAndWritesAnswersInProgress) {
  start();
  TcpPeer stream(engine_->port());
  ASSERT_TRUE(stream.send(get("/events")));
  ASSERT_TRUE(stream.read_until(": connected"));
  TcpPeer idle(engine_->port());
  TcpPeer waiting(engine_->port());
  ASSERT_TRUE(waiting.send(get("/later")));
  ASSERT_TRUE(eventually([&] { return later_count() == 1; }));

  quelto::testing::JoiningThread stopper([this] { engine_->stop(); }, [this] { clock_.advance(std::chrono::hours(1)); });
  ASSERT_TRUE(idle.read_to_end());
  ASSERT_TRUE(stream.read_to_end());
  EXPECT_TRUE(stream.received().ends_with("\r\n0\r\n\r\n"));
  // The answer in progress is still written, and closes its connection.
  later_[0].respond(HttpResponse::text(503, "going"));
  ASSERT_TRUE(waiting.read_to_end());
  EXPECT_TRUE(waiting.received().starts_with("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_NE(waiting.received().find("Connection: close\r\n"), std::string::npos);
  EXPECT_TRUE(stopper.join());
  EXPECT_EQ(streams_ended_, 1);
  EXPECT_EQ(engine_->connections(), 0u);
  TcpPeer after(engine_->port());
  EXPECT_FALSE(after.connected());
}

TEST_F(HttpEngineTest, StopLetsAStuckHandlerGoAfterItsLimitAndLogsItsRequest) {
  start();
  TcpPeer waiting(engine_->port());
  ASSERT_TRUE(waiting.send(get("/stuck?secret=1")));
  ASSERT_TRUE(eventually([&] { return later_count() == 1; }));

  std::atomic<bool> stopped{false};
  quelto::testing::JoiningThread stopper(
      [&] {
        engine_->stop();
        stopped = true;
      },
      [this] { clock_.advance(std::chrono::hours(1)); });
  // Its answer is written and the connection ends; the handler itself stays stuck.
  later_[0].respond(HttpResponse::text(200, "done"));
  ASSERT_TRUE(waiting.read_to_end());
  ASSERT_TRUE(clock_.wait_for_sleeper(stopper.get_id()));
  clock_.advance(small_limits().worker_stop_limit - milliseconds(1));
  ASSERT_TRUE(clock_.wait_for_sleeper(stopper.get_id()));
  EXPECT_FALSE(stopped);
  clock_.advance(milliseconds(1));
  EXPECT_TRUE(stopper.join());
  {
    std::lock_guard lock(m_);
    ASSERT_EQ(log_.size(), 1u);
    EXPECT_EQ(log_[0],
              "shell event=http_stop_timeout reason=worker_still_running workers=1 thread=quelto-shell-http-work "
              "requests=GET /stuck");
    stuck_ = false;
  }
  stuck_cv_.notify_all();
  // The worker let go ends by itself once its handler returns.
  EXPECT_TRUE(base::wait_for_live_named_threads("quelto-shell-http-work", 0));
}

}  // namespace
}  // namespace quelto::shell
