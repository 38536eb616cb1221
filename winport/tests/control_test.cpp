/*
 * Tests the simulated world's control channel, where handle_control_line turns one JSON request
 * line into one reply line carrying an "ok" member. The fixture registers three test ops beside
 * the built-in ones. serve_control puts the same handling on a Unix socket, which the Client
 * helper reaches by writing raw text and reading back reply lines. The socket tests cover replies
 * in order on each connection, the reply under way while the server stops, replacing a stale
 * socket, and refusing an overlong line.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <utility>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <future>
#include <stdexcept>

#include "base/json/reader.h"
#include "test-support/eventually.h"
#include "test-support/joining_thread.h"
#include "winport/linux/unix_socket.h"
#include "winport/process.h"
#include "winport/tests/test_support.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

using base::UniqueFd;
namespace {

namespace json = base::json;

// A client of the control socket that reads reply lines.
class Client {
 public:
  // connect_unix reports failure through err, which is dropped here; a failed connection shows
  // only as connected() returning false.
  explicit Client(const std::filesystem::path& path) {
    int err = 0;
    fd_ = connect_unix(path, err);
  }
  bool connected() const { return fd_.valid(); }
  void send(std::string_view text) { ASSERT_TRUE(send_all(fd_.get(), text)); }
  void send_unchecked(std::string_view text) { send_all(fd_.get(), text); }
  // The next reply line; empty when the server closed the connection.
  std::string line() {
    // Replies left over from an earlier recv are returned first. One recv may carry several lines,
    // so the rest stays in buffer_ for later calls. If the peer closes with a partial line
    // buffered, that partial line is not returned.
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string l = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return l;
      }
      char chunk[512];
      const ssize_t n = ::recv(fd_.get(), chunk, sizeof chunk, 0);
      if (n <= 0) return {};
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  std::string request(std::string_view text) {
    send(std::string(text) + "\n");
    return line();
  }
  void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }
  // Whether the server has stopped reading: a blank line sent now is refused.
  bool server_stopped_reading() { return ::send(fd_.get(), "\n", 1, MSG_NOSIGNAL) < 0 && errno == EPIPE; }

 private:
  UniqueFd fd_;
  std::string buffer_;
};

class ControlTest : public ::testing::Test {
 protected:
  // Three ops, one per reply shape: a handler's object passed through, a failure value carrying
  // its message, and an exception the world has to catch.
  ControlTest() {
    world_.register_control_op("test.echo", [](const json::Value& request) -> SimWorld::ControlReply {
      json::Object reply;
      reply.set("echo", request.get("value") ? *request.get("value") : json::Value());
      reply.set("ok", "overridden");  // the envelope's own member wins
      return reply;
    });
    world_.register_control_op("test.fail", [](const json::Value&) -> SimWorld::ControlReply {
      return base::fail(std::string("no such remote: rc9"));
    });
    world_.register_control_op("test.throw", [](const json::Value&) -> SimWorld::ControlReply {
      throw std::runtime_error("boom");
    });
  }

  std::filesystem::path socket_path() const { return runtime_.xdg() / "control.sock"; }

  // Members are built in declaration order and destroyed in reverse, so runtime_ exists before
  // world_ is built and outlives it.
  test_support::RuntimeDirScope runtime_;
  SimWorld world_{default_scenario()};
};

TEST_F(ControlTest, AnswersEachRequestLine) {
  struct Case {
    const char* request;
    const char* reply;
  };
  // Replies are compared byte for byte, so member order matters: in every expected reply "ok"
  // comes last. The echo case also shows the handler's own "ok" being replaced by true.
  for (const Case& c : {
           Case{R"({"op":"test.echo","value":[1,"x"]})", R"({"echo":[1,"x"],"ok":true})"},
           Case{R"({"op":"test.fail"})", R"({"error":"no such remote: rc9","ok":false})"},
           Case{R"({"op":"test.throw"})", R"({"error":"test.throw failed: boom","ok":false})"},
           Case{R"({"op":"nope"})", R"({"error":"unknown op: nope","ok":false})"},
           Case{R"({"value":1})", R"({"error":"the request has no \"op\" string","ok":false})"},
           Case{R"({"op":7})", R"({"error":"the request has no \"op\" string","ok":false})"},
           Case{R"(["op"])", R"({"error":"a request is a JSON object","ok":false})"},
           Case{R"({"op":"world.suspend"})", R"({"ok":true})"},
       }) {
    EXPECT_EQ(world_.handle_control_line(c.request), c.reply) << c.request;
  }
  // Only the prefix and suffix are checked, because the parser's error text sits between them.
  const std::string bad = world_.handle_control_line("{op:");
  EXPECT_TRUE(bad.starts_with(R"({"error":"bad JSON: )")) << bad;
  EXPECT_TRUE(bad.ends_with(R"(","ok":false})")) << bad;
}

TEST_F(ControlTest, BuiltInOps) {
  const std::string set = world_.handle_control_line(
      R"({"op":"foreground.set","exe":"C:\\Windows\\explorer.exe","title":"Downloads","class":"CabinetWClass"})");
  auto reply = json::parse(set);
  ASSERT_TRUE(reply) << set;
  EXPECT_EQ(*reply->get("ok"), json::Value(true));
  EXPECT_EQ(reply->get("handle")->as_u64(), world_.foreground());
  EXPECT_EQ(world_.window(world_.foreground())->exe, "C:\\Windows\\explorer.exe");
  EXPECT_EQ(world_.window(world_.foreground())->class_name, "CabinetWClass");
  EXPECT_EQ(world_.handle_control_line(R"({"op":"foreground.set","title":5})"),
            R"({"error":"foreground.set.title: expected a string","ok":false})");

  EXPECT_EQ(world_.handle_control_line(R"({"op":"world.suspend"})"), R"({"ok":true})");
  EXPECT_TRUE(world_.suspended());
  EXPECT_EQ(world_.handle_control_line(R"({"op":"world.resume"})"), R"({"ok":true})");
  EXPECT_FALSE(world_.suspended());

  ::testing::internal::CaptureStderr();
  // Whatever this call writes to stderr is captured and then dropped.
  message_box(world_, "text", "caption", MessageBoxIcon::warning, MessageBoxButtons::ok);
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(world_.handle_control_line(R"({"op":"shell.message_boxes"})"),
            R"({"messageBoxes":[{"buttons":"ok","caption":"caption","icon":"warning","text":"text"}],"ok":true})");

  // The event has to exist before event.set can find it by name.
  auto e = create_event("Local\\Quelto-GracefulExit");
  ASSERT_TRUE(e);
  EXPECT_EQ(world_.handle_control_line(R"({"op":"event.set","name":"Local\\Quelto-GracefulExit"})"), R"({"ok":true})");
  // wait() has no time limit, so this line returns only because the op has already set the event.
  EXPECT_EQ(e->handle.wait(), WaitResult::signaled);
  EXPECT_EQ(world_.handle_control_line(R"({"op":"event.set"})"),
            R"({"error":"event.set: missing field `name`","ok":false})");
}

TEST_F(ControlTest, ServesTheSocket) {
  ASSERT_TRUE(world_.serve_control(socket_path()));
  struct stat st {};
  ASSERT_EQ(::lstat(socket_path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Two clients at once, each with its own requests in order.
  Client a(socket_path());
  Client b(socket_path());
  ASSERT_TRUE(a.connected());
  ASSERT_TRUE(b.connected());
  // Client a writes two requests in one send before b asks. b's reply must not wait on a's queue,
  // and a's replies must still come back in the order they were sent.
  a.send("{\"op\":\"test.echo\",\"value\":1}\n{\"op\":\"nope\"}\n");
  EXPECT_EQ(b.request(R"({"op":"test.echo","value":2})"), R"({"echo":2,"ok":true})");
  EXPECT_EQ(a.line(), R"({"echo":1,"ok":true})");
  EXPECT_EQ(a.line(), R"({"error":"unknown op: nope","ok":false})");
  EXPECT_TRUE(a.request("not json").starts_with(R"({"error":"bad JSON)"));
  // A request split across writes, then a last one without its newline.
  a.send(R"({"op":"test.)");
  // The first send ended mid-request, so the server must buffer the fragment until a newline
  // completes the line.
  a.send("echo\",\"value\":3}\n");
  EXPECT_EQ(a.line(), R"({"echo":3,"ok":true})");
  b.send(R"({"op":"test.echo","value":4})");
  // The last request has no newline; closing the write side must still get it answered, and the
  // connection then ends.
  b.shutdown_write();
  EXPECT_EQ(b.line(), R"({"echo":4,"ok":true})");
  EXPECT_EQ(b.line(), "");

  // Stopping closes open connections and removes the socket file.
  world_.stop_control();
  EXPECT_EQ(a.line(), "");  // connections end with the server
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

// The op that asks for the program's exit is answered while the program stops serving.
TEST_F(ControlTest, StoppingStillSendsTheReplyUnderWay) {
  // entered tells the test that the handler is running, and the shared release future keeps it
  // blocked until the test lets it go.
  std::promise<void> entered;
  std::promise<void> released;
  std::shared_future<void> release = released.get_future().share();
  world_.register_control_op("test.hold", [&entered, release](const json::Value&) -> SimWorld::ControlReply {
    entered.set_value();
    release.wait();
    return json::Object{};
  });
  ASSERT_TRUE(world_.serve_control(socket_path()));
  Client c(socket_path());
  c.send("{\"op\":\"test.hold\"}\n");
  ASSERT_EQ(entered.get_future().wait_for(quelto::testing::kPatience), std::future_status::ready);
  bool let_go = false;
  // release_once is also handed to start_task, and let_go keeps the promise from being set twice,
  // which would throw.
  auto release_once = [&] {
    if (!std::exchange(let_go, true)) released.set_value();
  };
  auto stopping = quelto::testing::start_task([this] { world_.stop_control(); }, release_once);
  // The handler is still held, so the server has stopped reading while a reply is still pending.
  // Releasing the handler afterwards must still deliver that reply before the connection closes.
  ASSERT_TRUE(quelto::testing::eventually([&] { return c.server_stopped_reading(); }));
  release_once();
  EXPECT_EQ(c.line(), R"({"ok":true})");
  EXPECT_EQ(c.line(), "");
  stopping.get();
  EXPECT_FALSE(std::filesystem::exists(socket_path()));
}

TEST_F(ControlTest, ReplacesOnlyAStaleSocket) {
  {
    // Left by a crashed process.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    // Binding creates the socket file, and closing without listening leaves a file that nobody
    // answers.
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, socket_path().c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  auto served = world_.serve_control(socket_path());
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(Client(socket_path()).request(R"({"op":"test.echo"})"), R"({"echo":null,"ok":true})");

  // A live socket of someone else is left alone.
  SimWorld other(default_scenario());
  auto refused = other.serve_control(socket_path());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("served by another process"), std::string::npos);
  EXPECT_EQ(Client(socket_path()).request(R"({"op":"test.echo"})"), R"({"echo":null,"ok":true})");

  // So is a file that is not a socket.
  const auto plain = runtime_.xdg() / "plain";
  std::ofstream(plain) << "keep";
  EXPECT_FALSE(other.serve_control(plain));
  std::ifstream in(plain);
  std::string content;
  in >> content;
  EXPECT_EQ(content, "keep");
}

TEST_F(ControlTest, OverlongLineIsRefused) {
  ASSERT_TRUE(world_.serve_control(socket_path()));
  Client c(socket_path());
  // The server stops reading part-way, so the rest of the send may fail.
  c.send_unchecked(std::string(2 << 20, ' ') + "x");
  EXPECT_EQ(c.line(), R"({"error":"request line too long","ok":false})");
  EXPECT_EQ(c.line(), "");
}

}  // namespace
}  // namespace quelto::winport
