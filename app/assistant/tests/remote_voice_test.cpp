#include "app/assistant/remote_voice.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "app/assistant/tests/fake_bridge.h"
#include "test-support/eventually.h"
#include "test-support/joining_thread.h"

namespace quelto::app::assistant {
namespace {

using namespace std::chrono_literals;
using fakes::FakeBridge;
using fakes::FakeReply;
using fakes::json_reply;

TEST(RemoteVoice, WritesTheExactRequest) {
  const std::string on = remote_voice_request(true);
  const std::string off = remote_voice_request(false);
  EXPECT_EQ(on.size(), 134u);
  EXPECT_EQ(off.size(), 135u);
  EXPECT_EQ(off,
            "POST /remote-voice HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            "Content-Length: 16\r\nConnection: close\r\n\r\n{\"active\":false}");
}

TEST(RemoteVoice, ReadsTheListenModeFromTheFirstBrace) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    std::string reply;
    std::optional<std::string> mode;
  } cases[] = {
      {head + R"({"listen_mode":"typing"})", "typing"},
      {head + R"({"listen_mode":"wake_word"})" + "\r\n", "wake_word"},
      {head + R"({"other":1})", std::nullopt},
      {head + R"({"listen_mode":3})", std::nullopt},
      {head + R"({"listen_mode":"typing"} trailing)", std::nullopt},
      {"HTTP/1.1 200 OK\r\nX-Note: {\r\n\r\n{\"listen_mode\":\"typing\"}", std::nullopt},  // a "{" in a header
      {head, std::nullopt},
      {head + "{\"listen_mode\":\"\xff\"}", std::nullopt},  // not UTF-8
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(listen_mode_of_reply(c.reply), c.mode);
  }
}

TEST(RemoteVoice, AClosedGateAnswersTypingWithoutAConnection) {
  FakeBridge bridge(json_reply(200, R"({"listen_mode":"direct"})"));
  EXPECT_EQ(notify_remote_voice(false, true, {.port = bridge.port()}), std::optional<std::string>("typing"));
  EXPECT_TRUE(bridge.requests().empty());
}

// The fake bridge is this process's: it stands for the managed child's.
bool held_here(const BridgeConnection& connection) {
  return connection_served_by(static_cast<std::uint32_t>(::getpid()), connection);
}

TEST(RemoteVoice, AListenerThatIsNotTheChildHearsNothing) {
  FakeBridge bridge(json_reply(200, R"({"listen_mode":"direct_audio"})"));
  // No managed child runs in this process: whoever listens is not ours.
  EXPECT_EQ(notify_remote_voice(true, true, {.port = bridge.port(), .io_timeout = 10s, .overall_deadline = 20s}),
            std::nullopt);
  // A connection the check closed may be seen, with not a byte on it.
  for (const std::string& request : bridge.requests()) EXPECT_EQ(request, "");
}

TEST(RemoteVoice, SendsTheRequestAndAnswersTheBridgesMode) {
  FakeBridge bridge(json_reply(200, R"({"listen_mode":"direct_audio"})"));
  // Wide limits: a loaded machine must not turn this exchange into a time-out.
  const RemoteVoiceTarget patient{.port = bridge.port(), .io_timeout = 10s, .overall_deadline = 20s, .admit_peer = held_here};
  EXPECT_EQ(notify_remote_voice(true, true, patient), std::optional<std::string>("direct_audio"));
  ASSERT_EQ(bridge.requests().size(), 1u);
  EXPECT_EQ(bridge.requests()[0], remote_voice_request(true));
}

TEST(RemoteVoice, NobodyListeningIsNoAnswer) {
  std::uint16_t port = 0;
  {
    FakeBridge gone;
    port = gone.port();
  }
  EXPECT_EQ(notify_remote_voice(true, true, {.port = port}), std::nullopt);
}

// A bridge that keeps the connection open after its reply, and one that trickles a long
// reply a byte at a time: the exchange gives up on its deadline instead of holding the voice
// start. The bound of the wait only catches a hang (the trickle alone would last minutes).
TEST(RemoteVoice, ASlowBridgeCannotHoldTheVoiceStart) {
  FakeReply open = json_reply(200, R"({"listen_mode":"typing"})");
  open.keep_open = true;
  FakeReply trickle = json_reply(200, R"({"listen_mode":"typing","pad":")" + std::string(4000, 'x') + "\"}");
  trickle.trickle = 50ms;
  for (const FakeReply& reply : {open, trickle}) {
    FakeBridge bridge(reply);
    // The exchange ends by its own deadline: nothing to release.
    auto answer = quelto::testing::start_task(
        [&] { return notify_remote_voice(true, true, {.port = bridge.port(), .admit_peer = held_here}); }, {});
    EXPECT_EQ(answer.get(), std::nullopt);
  }
}

TEST(RemoteVoice, TakesOnlyTheFirst8192Bytes) {
  const std::string body = R"({"listen_mode":"typing","pad":")" + std::string(9000, 'x') + "\"}";
  FakeBridge bridge(json_reply(200, body));
  EXPECT_EQ(notify_remote_voice(true, false, {.port = bridge.port(), .io_timeout = 10s, .overall_deadline = 20s,
                                              .admit_peer = held_here}),
            std::nullopt);
}

}  // namespace
}  // namespace quelto::app::assistant
