/*
 * Tests the assistant's config exchange with the bridge. Update objects are validated against
 * per-key value rules, the official line and a limit on their compact size. Reads and writes of
 * /config run against a FakeBridge, checking how each status and body becomes a result or a
 * refusal text. Further tests cover the identity, owner and updating checks made before and after
 * a request. `ConfigFixture` supplies the `ConfigDeps` callbacks and counts identity and owner
 * queries, so a case can change the answers from a chosen query on. The last tests ask
 * `bridge_port_owner` about real sockets of this process.
 */
#include "app/assistant/radezer_config.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "app/assistant/tests/fake_bridge.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/unique_fd.h"
#include "winport/tcp_table.h"

namespace quelto::app::assistant {
namespace {

using base::json::Object;
using base::json::Value;
using fakes::FakeBridge;
using fakes::json_reply;
using Owner = BridgePortOwner;

// The pid the fixture reports for the child and for the port's single owner, so by default the two
// agree.
constexpr std::uint32_t kConfigChild = 5151;
constexpr const char* kFrontEndOrigin = "http://127.0.0.1:17931";

// The official line that provider and URL updates are compared against byte for byte; a missing or
// extra trailing slash, or another case, is refused.
const OfficialLine kLine{.websocket_url = "wss://api.example.test/radezer/v1/",
                         .ota_url = "https://api.example.test/radezer/ota/",
                         .authorization_url = "https://www.example.test/"};

// Reports a parse failure through the test and returns an empty object, which the callers then see
// refused as empty.
Object parse_object(const std::string& text) {
  auto parsed = base::json::parse(text);
  EXPECT_TRUE(parsed && parsed->is_object()) << text;
  return parsed && parsed->as_object() ? *parsed->as_object() : Object();
}

// "" for an accepted update, else the refusal.
std::string validation(const std::string& updates) {
  auto r = validate_config_updates(parse_object(updates), kLine);
  return r ? std::string() : r.error();
}

TEST(RadezerConfigValidation, FollowsTheKeyAndValueRules) {
  const std::string whitelist(kConfigNotWritable);
  const std::string official(kConfigOfficialLineOnly);
  struct Case {
    const char* updates;
    std::string refusal;
  };
  // Signed 64-bit bounds: 9223372036854775807 and its negative minimum pass, and one past the
  // maximum is refused. In the last two cases the object holds its keys sorted, so
  // "AEC_OPTIONS.ENABLED" is checked before the provider, and the provider before "ZZZ".
  const Case cases[] = {
      {"{}", std::string(kConfigEmptyOrTooLarge)},
      // int: any number, or a decimal string in the signed 64-bit range
      {R"({"AEC_OPTIONS.FRAME_DELAY":"-12"})", ""},
      {R"({"AEC_OPTIONS.FRAME_DELAY":"+7"})", ""},
      {R"({"AEC_OPTIONS.FRAME_DELAY":12.5})", ""},
      {R"({"AEC_OPTIONS.FRAME_DELAY":"9223372036854775807"})", ""},
      {R"({"AEC_OPTIONS.FRAME_DELAY":"-9223372036854775808"})", ""},
      {R"({"AEC_OPTIONS.FRAME_DELAY":"9223372036854775808"})", whitelist},
      {R"({"AEC_OPTIONS.FRAME_DELAY":"99999999999999999999"})", whitelist},
      {R"({"AEC_OPTIONS.FRAME_DELAY":"-"})", whitelist},
      {R"({"AEC_OPTIONS.FRAME_DELAY":"+"})", whitelist},
      {R"({"AEC_OPTIONS.FRAME_DELAY":"12a"})", whitelist},
      {R"({"AEC_OPTIONS.FRAME_DELAY":" 12"})", whitelist},
      {R"({"AEC_OPTIONS.FRAME_DELAY":""})", whitelist},
      {R"({"AEC_OPTIONS.FRAME_DELAY":true})", whitelist},
      // float: numbers only
      {R"({"WAKE_WORD_OPTIONS.KEYWORDS_THRESHOLD":0.5})", ""},
      {R"({"WAKE_WORD_OPTIONS.KEYWORDS_THRESHOLD":1})", ""},
      {R"({"WAKE_WORD_OPTIONS.KEYWORDS_THRESHOLD":"0.5"})", whitelist},
      // bool and str
      {R"({"AEC_OPTIONS.ENABLED":false,"SHORTCUTS.ABORT.key":"q"})", ""},
      {R"({"AEC_OPTIONS.ENABLED":0})", whitelist},
      {R"({"SHORTCUTS.ABORT.key":null})", whitelist},
      // keys: exact bytes, read-only audio devices
      {R"({"shortcuts.enabled":true})", whitelist},
      {R"({"SHORTCUTS.ENABLED ":true})", whitelist},
      {R"({"AUDIO_DEVICES.input_device_name":"Mic"})", whitelist},
      {R"({"AUDIO_DEVICES.output_device_name":"Speakers"})", whitelist},
      // the official line, byte for byte
      {R"({"SYSTEM_OPTIONS.DESKTOP_VOICE_PROVIDER":"official"})", ""},
      {R"({"SYSTEM_OPTIONS.DESKTOP_VOICE_PROVIDER":"custom"})", official},
      {R"({"SYSTEM_OPTIONS.DESKTOP_VOICE_PROVIDER":1})", official},
      {R"({"SYSTEM_OPTIONS.NETWORK.WEBSOCKET_URL":"wss://api.example.test/radezer/v1/"})", ""},
      {R"({"SYSTEM_OPTIONS.NETWORK.WEBSOCKET_URL":"wss://api.example.test/radezer/v1"})", official},
      {R"({"SYSTEM_OPTIONS.NETWORK.WEBSOCKET_URL":"WSS://api.example.test/radezer/v1/"})", official},
      {R"({"SYSTEM_OPTIONS.NETWORK.OTA_VERSION_URL":"https://api.example.test/radezer/ota/"})", ""},
      {R"({"SYSTEM_OPTIONS.NETWORK.OTA_VERSION_URL":"https://evil.test/radezer/ota/"})", official},
      {R"({"SYSTEM_OPTIONS.NETWORK.AUTHORIZATION_URL":"https://www.example.test/"})", ""},
      {R"({"SYSTEM_OPTIONS.NETWORK.AUTHORIZATION_URL":"https://www.example.test"})", official},
      // the key that sorts first decides
      {R"({"SYSTEM_OPTIONS.DESKTOP_VOICE_PROVIDER":"custom","AEC_OPTIONS.ENABLED":"yes"})", whitelist},
      {R"({"ZZZ":1,"SYSTEM_OPTIONS.DESKTOP_VOICE_PROVIDER":"custom"})", official},
  };
  // Acceptance and refusal are compared as one string, "" meaning accepted, so a wrong refusal
  // text fails like a wrong verdict.
  for (const Case& c : cases) EXPECT_EQ(validation(c.updates), c.refusal) << c.updates;
}

TEST(RadezerConfigValidation, SizeLimitIsOnTheCompactText) {
  // {"SHORTCUTS.ABORT.key":"…"} is 25 bytes around the value.
  const std::string key = "SHORTCUTS.ABORT.key";
  // `frame` is the compact text's size with an empty value. A value of `kMaxConfigUpdateBytes -
  // frame` bytes makes the text exactly the limit; one byte more passes it.
  const std::size_t frame = std::string(R"({"SHORTCUTS.ABORT.key":""})").size();
  Object exact;
  exact.set(key, Value(std::string(kMaxConfigUpdateBytes - frame, 'a')));
  EXPECT_TRUE(validate_config_updates(exact, kLine));
  Object over;
  over.set(key, Value(std::string(kMaxConfigUpdateBytes - frame + 1, 'a')));
  EXPECT_EQ(validate_config_updates(over, kLine).error(), kConfigEmptyOrTooLarge);
  Object broken;
  broken.set(key, Value(std::string("\xff\xfe")));  // not UTF-8: cannot be written as JSON
  EXPECT_EQ(validate_config_updates(broken, kLine).error(), kConfigNotJson);
}

// The child owning the port, every flag clear; the bridge on `port`.
struct ConfigFixture {
  // Every identity query returns this child unless a flag below changes the answer.
  AssistantProcessIdentity child{.pid = kConfigChild, .start_time = 133000000000000000ULL,
                                 .image_path = "/opt/radezer/runtime/pythonw.exe"};
  bool no_child = false;
  bool identity_fails_second = false;
  std::optional<AssistantProcessIdentity> child_after;  // the answer from query `after_from` on
  int after_from = 2;  // the first query, the connection's check, then after the reply
  Owner owner{Owner::Kind::single, kConfigChild};
  std::optional<Owner> owner_after;
  bool updating = false;
  bool updating_after = false;
  int identity_queries = 0;
  int owner_queries = 0;
  std::vector<std::string> lines;

  ConfigDeps deps(std::uint16_t port) {
    ConfigDeps d;
    d.identity = [this]() -> base::Result<std::optional<AssistantProcessIdentity>> {
      // The count rises before any early return, so `no_child` still advances it. With
      // `after_from` at 2, the first query gives `child` and each later one the changed answer.
      const bool later = ++identity_queries >= after_from;
      if (no_child) return std::optional<AssistantProcessIdentity>();
      if (later && identity_fails_second) return base::fail(base::Error{5, "denied"});
      if (later && child_after) return child_after;
      return std::optional<AssistantProcessIdentity>(child);
    };
    // The first owner query gives `owner`; from the second on, `owner_after` if set.
    d.port_owner = [this](std::uint32_t) { return ++owner_queries > 1 && owner_after ? *owner_after : owner; };
    // The bridge is this process's: it stands for the child's.
    d.served_by = [](std::uint32_t, const BridgeConnection&) { return true; };
    // `updating_after` takes effect only after identity has been asked more than once, so a change
    // first shows up around the connection's check.
    d.updating = [this] { return identity_queries > 1 ? updating_after || updating : updating; };
    d.exiting = [] { return false; };
    d.log = [this](std::string line) { lines.push_back(std::move(line)); };
    d.origin = [] { return std::string(kFrontEndOrigin); };
    d.port = port;
    return d;
  }
};

// A bridge reply holding every known key, and one more.
std::string full_values_body() {
  // Every known key carries 1, and one more key the read must drop; the result's `values` size is
  // compared with the key table.
  Object values;
  for (const AssistantConfigKey& row : kAssistantConfigKeys) values.set(std::string(row.key), Value(1));
  values.set("SYSTEM_OPTIONS.CLIENT_ID", Value("secret-client"));
  Object body;
  body.set("ok", Value(true));
  body.set("values", Value(std::move(values)));
  return *base::json::to_compact(Value(std::move(body)));
}

// Errors get an "error: " prefix, so a success body and a refusal compare in one expectation.
std::string compact(const base::Expected<Value, std::string>& r) {
  if (!r) return "error: " + r.error();
  return *base::json::to_compact(*r);
}

TEST(RadezerConfigExchange, ReadKeepsTheKnownKeysOnly) {
  FakeBridge bridge(json_reply(200, full_values_body()));
  ConfigFixture f;
  auto r = get_radezer_config(f.deps(bridge.port()));
  ASSERT_TRUE(r) << r.error();
  // `values` and `ok` are dereferenced without a check; the `ASSERT_TRUE` above only proves there
  // is a result.
  const Object& values = *r->get("values")->as_object();
  EXPECT_EQ(values.size(), std::size(kAssistantConfigKeys));
  EXPECT_FALSE(values.contains("SYSTEM_OPTIONS.CLIENT_ID"));
  EXPECT_EQ(r->get("ok")->as_bool(), true);
  ASSERT_EQ(bridge.requests().size(), 1u);
  const std::string request = bridge.requests()[0];
  // `rfind` from position 0 is a starts-with test on the request line.
  EXPECT_EQ(request.rfind("GET /config HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nOrigin: " + std::string(kFrontEndOrigin) + "\r\n"), std::string::npos) << request;
  EXPECT_EQ(f.lines, std::vector<std::string>{"radezer_config action=read phase=completed owned_pid=5151 "
                                              "port_owner_matches=true"});
}

TEST(RadezerConfigExchange, WriteSendsTheValidatedUpdates) {
  FakeBridge bridge(json_reply(200, R"({"ok":true,"restart_required":true})"));
  ConfigFixture f;
  auto r = set_radezer_config(parse_object(R"({"SHORTCUTS.ABORT.key":"q","AEC_OPTIONS.FRAME_DELAY":"-12"})"),
                              f.deps(bridge.port()), kLine);
  EXPECT_EQ(compact(r), R"({"ok":true,"restart_required":true})");
  ASSERT_EQ(bridge.requests().size(), 1u);
  const std::string request = bridge.requests()[0];
  EXPECT_EQ(request.rfind("POST /config HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("\r\nContent-Type: application/json\r\n"), std::string::npos) << request;
  EXPECT_NE(request.find("\r\nOrigin: " + std::string(kFrontEndOrigin) + "\r\n"), std::string::npos) << request;
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  // The updates are sent as one compact `updates` object with keys in sorted order, not in the
  // order given, and the string value "-12" is kept as a string.
  EXPECT_EQ(body, R"({"updates":{"AEC_OPTIONS.FRAME_DELAY":"-12","SHORTCUTS.ABORT.key":"q"}})");
  EXPECT_EQ(f.lines, std::vector<std::string>{"radezer_config action=write phase=completed owned_pid=5151 "
                                              "port_owner_matches=true"});
}

TEST(RadezerConfigExchange, RefusedUpdatesSendNothing) {
  FakeBridge bridge(json_reply(200, R"({"ok":true})"));
  ConfigFixture f;
  for (const char* updates : {"{}", R"({"AUDIO_DEVICES.input_device_name":"Mic"})",
                              R"({"SYSTEM_OPTIONS.DESKTOP_VOICE_PROVIDER":"custom"})"}) {
    EXPECT_FALSE(set_radezer_config(parse_object(updates), f.deps(bridge.port()), kLine)) << updates;
  }
  EXPECT_TRUE(bridge.requests().empty());
  // No identity query was made, so validation refuses before any process check or connection.
  EXPECT_EQ(f.identity_queries, 0);
}

struct ReplyCase {
  const char* name;
  int code;
  std::string body;
  std::string read;   // the read's outcome
  std::string write;  // the write's
};

TEST(RadezerConfigExchange, AnswersEachReplyWithItsText) {
  const std::string read_m = "error: " + std::string(kConfigReadUnconfirmed);
  const std::string write_m = "error: " + std::string(kConfigWriteUnconfirmed);
  const std::string values = full_values_body();
  Object partial = parse_object(values);
  // Dropping one known key turns the read into the incomplete refusal, while a write against the
  // same body still succeeds.
  partial.find("values")->as_object()->erase("SHORTCUTS.ABORT.key");
  // A 201 leaves the read unconfirmed but the write accepted. `restart_required` is copied as
  // sent, or given as null when the reply lacks it.
  const ReplyCase cases[] = {
      {"2xx other than 200", 201, R"({"ok":true,"restart_required":false})", "error: " + std::string(kConfigReadUnconfirmed),
       R"({"ok":true,"restart_required":false})"},
      {"500 with JSON", 500, R"({"ok":true,"values":{}})", "error: " + std::string(kConfigReadFailed),
       "error: " + std::string(kConfigWriteFailed)},
      {"500 not JSON", 500, "Internal Server Error", read_m, write_m},
      {"200 not JSON", 200, "<html>", read_m, write_m},
      {"ok false", 200, R"({"ok":false,"values":{}})", "error: " + std::string(kConfigReadFailed),
       "error: " + std::string(kConfigWriteFailed)},
      {"ok the string true", 200, R"({"ok":"true"})", "error: " + std::string(kConfigReadFailed),
       "error: " + std::string(kConfigWriteFailed)},
      {"no restart_required, no values", 200, R"({"ok":true})", read_m, R"({"ok":true,"restart_required":null})"},
      {"values not an object", 200, R"({"ok":true,"values":[1]})", read_m, R"({"ok":true,"restart_required":null})"},
      {"values missing a key", 200, *base::json::to_compact(Value(partial)),
       "error: " + std::string(kConfigReadIncomplete), R"({"ok":true,"restart_required":null})"},
      {"restart_required copied as sent", 200, R"({"ok":true,"restart_required":"soon"})", read_m,
       R"({"ok":true,"restart_required":"soon"})"},
  };
  // Each case gets a fresh bridge and fixture, so query counts and requests start from zero.
  for (const ReplyCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge(json_reply(c.code, c.body));
    ConfigFixture f;
    EXPECT_EQ(compact(get_radezer_config(f.deps(bridge.port()))), c.read);
    EXPECT_EQ(compact(set_radezer_config(parse_object(R"({"SHORTCUTS.ENABLED":true})"), f.deps(bridge.port()), kLine)),
              c.write);
  }
}

TEST(RadezerConfigExchange, OversizeReplyIsUnconfirmed) {
  // The body alone is longer than `kMaxBridgeReplyBytes`, so the reply is over the limit whatever
  // its head holds.
  FakeBridge bridge(json_reply(200, R"({"ok":true,"pad":")" + std::string(kMaxBridgeReplyBytes, 'x') + "\"}"));
  ConfigFixture f;
  EXPECT_EQ(get_radezer_config(f.deps(bridge.port())).error(), kConfigReadUnconfirmed);
}

struct OwnerCase {
  const char* name;
  void (*arrange)(ConfigFixture&);
  bool asks_bridge;
};

TEST(RadezerConfigExchange, TrustsOnlyTheManagedChildBeforeAndAfter) {
  // With `after_from` at its default of 2, a changed or failing identity is seen at the
  // connection's check, before anything is sent. With `after_from` at 3, it is seen after the
  // reply, so the request goes out yet the write is still unconfirmed.
  const OwnerCase cases[] = {
      {"no live child", [](ConfigFixture& f) { f.no_child = true; }, false},
      {"updating", [](ConfigFixture& f) { f.updating = true; }, false},
      {"another process owns the port", [](ConfigFixture& f) { f.owner = {Owner::Kind::single, 7}; }, false},
      {"nothing listens", [](ConfigFixture& f) { f.owner = {Owner::Kind::not_listening, 0}; }, false},
      {"two listeners", [](ConfigFixture& f) { f.owner = {Owner::Kind::unknown, 0}; }, false},
      // The same pid, another start time: another process, whatever its id, hears nothing.
      {"child restarted before the request is sent",
       [](ConfigFixture& f) {
         f.child_after = f.child;
         f.child_after->start_time = 133000000000000001ULL;
       },
       false},
      {"identity query fails at the connection's check", [](ConfigFixture& f) { f.identity_fails_second = true; },
       false},
      {"child restarted during the request",
       [](ConfigFixture& f) {
         f.child_after = f.child;
         f.child_after->start_time = 133000000000000001ULL;
         f.after_from = 3;
       },
       true},
      {"identity query fails afterwards",
       [](ConfigFixture& f) {
         f.identity_fails_second = true;
         f.after_from = 3;
       },
       true},
      {"port taken over during the request", [](ConfigFixture& f) { f.owner_after = Owner{Owner::Kind::single, 8}; },
       true},
      {"update began during the request", [](ConfigFixture& f) { f.updating_after = true; }, true},
  };
  for (const OwnerCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge(json_reply(200, R"({"ok":true,"restart_required":false})"));
    ConfigFixture f;
    c.arrange(f);
    EXPECT_EQ(set_radezer_config(parse_object(R"({"SHORTCUTS.ENABLED":true})"), f.deps(bridge.port()), kLine).error(),
              kConfigWriteUnconfirmed);
    // Counting non-empty requests leaves out a connection accepted but dropped before any byte
    // arrived.
    EXPECT_EQ(bridge.requests_sent(), c.asks_bridge ? 1u : 0u);
    // An unconfirmed write logs no completion line.
    EXPECT_TRUE(f.lines.empty());
  }
}

TEST(RadezerConfigExchange, UnreachableBridgeIsUnconfirmed) {
  std::uint16_t closed_port = 0;
  {
    // The bridge is destroyed at the end of this block, so nothing listens on `closed_port` when
    // the read is made.
    FakeBridge gone;
    closed_port = gone.port();
  }
  ConfigFixture f;
  EXPECT_EQ(get_radezer_config(f.deps(closed_port)).error(), kConfigReadUnconfirmed);
}

TEST(RadezerConfigExchange, OfficialLineComesFromTheBuild) {
  const OfficialLine line = official_line();
  EXPECT_TRUE(line.websocket_url.starts_with("wss://") && line.websocket_url.ends_with("/radezer/v1/"));
  EXPECT_TRUE(line.ota_url.starts_with("https://") && line.ota_url.ends_with("/radezer/ota/"));
  EXPECT_TRUE(line.authorization_url.starts_with("https://") && line.authorization_url.ends_with("/"));
  EXPECT_EQ(line.authorization_url.find('/', 8), line.authorization_url.size() - 1);  // the root
}

// Other programs open and close listeners all the time; the listener table can grow between
// its size query and its read. The owner of the bridge port must still be found.
TEST(BridgePortOwnerTable, OtherListenersComingAndGoingDoNotHideTheOwner) {
  fakes::FakeBridge bridge;
  std::atomic<bool> done{false};
  // Keeps eight loopback listeners on system-chosen ports opening and closing, so the listener
  // table changes size while the owner is looked up.
  std::thread churn([&done] {
    while (!done.load()) {
      int fds[8];
      for (int& fd : fds) {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        (void)::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        (void)::listen(fd, 1);
      }
      for (int fd : fds) ::close(fd);
    }
  });
  // The FakeBridge listens in this process, so this process's pid is the single expected owner.
  const BridgePortOwner expected{BridgePortOwner::Kind::single, static_cast<std::uint32_t>(::getpid())};
  int misses = 0;
  // Forty lookups under churn; a single wrong answer fails the test.
  for (int i = 0; i < 40; ++i) misses += bridge_port_owner(expected.pid, bridge.port()) == expected ? 0 : 1;
  done = true;
  churn.join();
  EXPECT_EQ(misses, 0);
}

// A socket of this process bound to `address` (host order) at `port` (0: one the system
// picks, written back), listening unless told not to; SO_REUSEPORT, so listeners of this
// process can share a port.
base::UniqueFd bound_socket(std::uint32_t address, std::uint16_t& port, bool listening = true) {
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int on = 1;
  // `SO_REUSEPORT` lets the later sockets of this process bind the same port as `listener`.
  EXPECT_EQ(::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(address);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  if (listening) {
    EXPECT_EQ(::listen(fd.get(), 4), 0);
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // With an input port of 0, the port the system picked is written back to the caller.
  port = ntohs(addr.sin_port);
  return fd;
}

// The owner is asked about one process, whose own descriptors say whether it holds the one
// listener; anyone else's listener is a process other than the child, not named. Listeners
// on other addresses do not count, two that could answer are nobody's. The same whether the
// kernel is asked for its listeners or the table is read.
TEST(BridgePortOwnerTable, AnswersForTheChildFromItsOwnDescriptors) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  std::uint16_t port = 0;
  const base::UniqueFd listener = bound_socket(INADDR_LOOPBACK, port);
  std::uint16_t quiet_port = 0;  // bound, never listening: nobody else can listen there
  const base::UniqueFd quiet = bound_socket(INADDR_LOOPBACK, quiet_port, false);
  auto answers = [&] {
    std::vector<Owner> seen;
    // Asks about the port as this process, as a pid with no socket here, and as 0.
    for (const std::uint32_t child : {self, kConfigChild, 0U}) seen.push_back(bridge_port_owner(child, port));
    seen.push_back(bridge_port_owner(self, quiet_port));
    return seen;
  };
  // Only this process is named as owner; for any other pid the single listener is reported with
  // pid 0. The bound but non-listening port reads as not listening.
  const std::vector<Owner> single{Owner{Owner::Kind::single, self}, Owner{Owner::Kind::single, 0},
                                  Owner{Owner::Kind::single, 0}, Owner{Owner::Kind::not_listening, 0}};
  const std::vector<Owner> two(3, Owner{Owner::Kind::unknown, 0});
  for (const bool table : {false, true}) {
    SCOPED_TRACE(table ? "read from the table" : "asked of the kernel");
    std::optional<winport::TcpDiagnosticsFailureForTests> no_diagnostics;
    // The second pass holds this object, which the trace names the table read; each pass expects
    // the same answers.
    if (table) no_diagnostics.emplace();
    EXPECT_EQ(answers(), single);
    std::uint16_t same = port;
    const base::UniqueFd elsewhere = bound_socket(0x7F000002, same);  // 127.0.0.2
    EXPECT_EQ(answers(), single);
    std::uint16_t again = port;
    // A wildcard listener also covers loopback, so two listeners could answer and all three port
    // queries give unknown. This socket and `elsewhere` close at the end of each pass, so the next
    // pass starts with one listener.
    const base::UniqueFd wildcard = bound_socket(INADDR_ANY, again);
    std::vector<Owner> seen = answers();
    EXPECT_EQ(std::vector<Owner>(seen.begin(), seen.begin() + 3), two);
  }
}

}  // namespace
}  // namespace quelto::app::assistant
