// The shell's HTTP server against local processes that try to freeze it: connections that
// trickle a request head a byte at a time or say nothing, and event streams held open, while
// the main window calls a command and its page loads the assets.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test-support/tcp_peer.h"
#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

using quelto::testing::TcpPeer;
using SteadyClock = std::chrono::steady_clock;

constexpr int kSlowConnections = 100;
constexpr int kSilentConnections = 100;
constexpr int kStreams = 48;

// Sends one more byte of a request head to every slow connection every two seconds, until
// stopped.
class Trickler {
 public:
  Trickler(std::vector<std::unique_ptr<TcpPeer>>& peers, std::string head) {
    thread_ = std::thread([this, &peers, head = std::move(head)] {
      std::unique_lock lock(m_);
      for (std::size_t at = 0; at < head.size() && !stop_; ++at) {
        for (auto& p : peers) p->send(head.substr(at, 1));  // fails quietly once closed
        cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stop_; });
      }
    });
  }
  ~Trickler() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

// Whether every slow and silent connection is still open with nothing come back on it: the
// server cuts each at its head deadline with a 408, so an answer that waited for that is
// followed by connections already answered. No time is assumed; the answers' times are
// printed as figures (docs/performance.md).
::testing::AssertionResult all_still_waiting(const std::vector<std::unique_ptr<TcpPeer>>& slow,
                                             const std::vector<std::unique_ptr<TcpPeer>>& silent) {
  for (const auto* group : {&slow, &silent}) {
    for (std::size_t i = 0; i < group->size(); ++i) {
      if (!(*group)[i]->open_and_unanswered()) {
        return ::testing::AssertionFailure() << (group == &slow ? "slow" : "silent") << " connection " << i
                                             << " was answered or closed";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

template <class F>
std::chrono::milliseconds timed(F&& f) {
  const auto start = SteadyClock::now();
  f();
  return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
}

TEST(ShellServer, MainWindowIsAnsweredWhileSlowSilentAndStreamingConnectionsAreOpen) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  const std::optional<Endpoint> endpoint = app.endpoint();
  ASSERT_TRUE(endpoint);

  // The command's first call pays for its own start-up (about 0.1 s): not the server's time.
  ASSERT_EQ(app.invoke("get_local_attendance_available").status, 200);

  // 48 event streams with the main window's token (the old server had 48 threads in all).
  std::vector<std::unique_ptr<EventStream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<EventStream>(*endpoint, endpoint->tokens.at("main")));
    ASSERT_TRUE(streams.back()->wait_for(": connected")) << i;
  }
  // 200 connections without a token: half of them send a head one byte every two seconds,
  // the other half nothing at all.
  std::vector<std::unique_ptr<TcpPeer>> slow;
  std::vector<std::unique_ptr<TcpPeer>> silent;
  for (int i = 0; i < kSilentConnections; ++i) {
    silent.push_back(std::make_unique<TcpPeer>(endpoint->port));
    ASSERT_TRUE(silent.back()->connected());
  }
  for (int i = 0; i < kSlowConnections; ++i) {
    slow.push_back(std::make_unique<TcpPeer>(endpoint->port));
    ASSERT_TRUE(slow.back()->connected());
  }
  std::optional<Trickler> trickler(std::in_place, slow,
                                   "GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(endpoint->port) +
                                       "\r\n\r\n");

  // Each answer comes while all 200 are still waiting for theirs.
  HttpReply answer;
  const auto call = timed([&] { answer = app.invoke("get_local_attendance_available"); });
  EXPECT_EQ(answer.status, 200) << answer.body;
  EXPECT_TRUE(all_still_waiting(slow, silent)) << "after the command";
  std::printf("command answered in %lld ms\n", static_cast<long long>(call.count()));

  HttpReply index;
  const auto page = timed([&] { index = app.get("/", {}); });
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("/__quelto/bridge.js"), std::string::npos);
  EXPECT_TRUE(all_still_waiting(slow, silent)) << "after the page";
  HttpReply bridge;
  const auto script = timed([&] { bridge = app.get("/__quelto/bridge.js", {}); });
  EXPECT_EQ(bridge.status, 200);
  EXPECT_TRUE(all_still_waiting(slow, silent)) << "after the script";
  std::printf("page answered in %lld ms, script in %lld ms\n", static_cast<long long>(page.count()),
              static_cast<long long>(script.count()));

  // The streams still carry answers: a call without ?wait=1 is answered on each of them.
  const HttpReply accepted = app.invoke_async("get_local_attendance_available");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  const std::string call_id = accepted.json().at("callId").get<std::string>();
  for (auto& s : streams) {
    ASSERT_TRUE(s->wait_for("{\"callId\":\"" + call_id + "\",\"ok\":true,")) << s->text();
  }

  // The slow and the silent connections are cut at their head deadline, with a 408.
  for (auto* group : {&slow, &silent}) {
    for (auto& peer : *group) {
      ASSERT_TRUE(peer->read_to_end());
      EXPECT_TRUE(peer->received().starts_with("HTTP/1.1 408 Request Timeout\r\n")) << peer->received();
    }
  }
  trickler.reset();
  EXPECT_EQ(app.invoke("get_local_attendance_available").status, 200);
  streams.clear();
  EXPECT_EQ(app.quit_from_tray(), 0);
}

}  // namespace
}  // namespace quelto::blackbox
