/*
 * Tests get_radezer_status by giving it a Fixture whose fields answer each dependency: the module
 * and power switches, the child's identity and exit, the updating and exiting flags, and the port
 * owner. A FakeBridge serves a canned reply. A phase table applies one arrangement per case to a
 * fresh fixture and bridge. For each case it checks the phase, whether exactly one request reached
 * the bridge, that the binding status was asked once (connected only when ready), and that a
 * status comes back only when ready. Other tests pin the encoded ready reply and its log line,
 * non-main windows, refused reply bodies with the 64 KiB cap, and the real listener table.
 */
#include "app/assistant/radezer_status.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "app/assistant/tests/fake_bridge.h"
#include "base/json/record.h"

namespace quelto::app::assistant {
namespace {

using fakes::FakeBridge;
using fakes::json_reply;
using Owner = BridgePortOwner;

// The pid shared by the default child identity and the default port owner. The case that makes
// kChild + 1 the owner shows that any other pid counts as a foreign listener.
constexpr std::uint32_t kChild = 4242;

// Callers change only the start time. child_identity(1) keeps pid kChild, yet the replacement
// cases treat it as another process.
AssistantProcessIdentity child_identity(std::uint64_t start = 133000000000000000ULL) {
  return AssistantProcessIdentity{.pid = kChild, .start_time = start, .image_path = "/opt/radezer/runtime/pythonw.exe"};
}

// Every switch on, the child running and owning the port, the bridge on `port`.
struct Fixture {
  bool module = true;
  bool power = true;
  std::optional<AssistantProcessIdentity> identity = child_identity();
  std::optional<AssistantProcessIdentity> identity_after;  // what the queries from `replaced_from` on see
  // The 1-based count of identity queries from which identity_after is returned. With the default
  // of 2, the first query sees `identity` and every later one sees the replacement.
  int replaced_from = 2;
  bool identity_fails = false;
  bool exited = false;
  bool updating = false;
  bool exiting = false;
  Owner owner{Owner::Kind::single, kChild};
  std::vector<bool> binding_flags;
  std::vector<std::string> lines;
  // Counts identity queries that did not fail, because the failing branch returns before the
  // increment.
  int identity_queries = 0;

  StatusDeps deps(std::uint16_t port) {
    StatusDeps d;
    d.module_on = [this] { return module; };
    d.power_on = [this] { return power; };
    d.identity = [this]() -> base::Result<std::optional<AssistantProcessIdentity>> {
      if (identity_fails) return base::fail(base::Error{5, "denied"});
      // The ternary binds looser than &&, so this reads as (count >= replaced_from &&
      // identity_after) ? identity_after : identity. Trace with replaced_from 2 and identity_after
      // set: query 1 gives 1 >= 2, which is false, so it returns identity; query 2 returns
      // identity_after. With identity_after empty, it always returns identity.
      return ++identity_queries >= replaced_from && identity_after ? identity_after : identity;
    };
    // Independent of identity. The table resets identity and sets this flag to tell "stopped"
    // apart from "starting".
    d.child_exited = [this]() -> base::Result<bool> { return exited; };
    d.updating = [this] { return updating; };
    d.exiting = [this] { return exiting; };
    // Ignores the pid it is asked about and returns the fixed owner. The foreign-listener test
    // swaps in the real lookup.
    d.port_owner = [this](std::uint32_t) { return owner; };
    // The bridge is this process's: it stands for the child's.
    d.served_by = [](std::uint32_t, const BridgeConnection&) { return true; };
    // Records every call's flag, so a test can check both that the status was asked exactly once
    // and with which value.
    d.binding_status = [this](bool connected) {
      binding_flags.push_back(connected);
      model::OfficialBindingStatus status;
      status.provider = "official";
      status.state = connected ? "connected" : "idle";
      return status;
    };
    d.log = [this](std::string line) { lines.push_back(std::move(line)); };
    d.port = port;
    return d;
  }
};

// "extra" and "official_voice_connected" are absent from the encoded status. The binding gets
// connected=true here only because official_voice_connected is a JSON true, as the "voice flag as
// text" case shows.
const std::string kReadyBody =
    R"({"running":true,"state":"listening","connected":true,"text":"hi","listen_mode":"typing",)"
    R"("speaker_enabled":false,"extra":1,"official_voice_connected":true})";

struct PhaseCase {
  const char* name;
  void (*arrange)(Fixture&);
  const char* phase;
  // Whether exactly one request must reach the bridge (otherwise none).
  bool asks_bridge;
};

// Each case starts from the all-on fixture, where the child runs and owns the port. Cases are
// independent because every iteration builds a new fixture and bridge.
const PhaseCase kPhaseTable[] = {
    {"module off", [](Fixture& f) { f.module = false; }, "unknown", false},
    {"power off", [](Fixture& f) { f.power = false; }, "unknown", false},
    {"identity query fails", [](Fixture& f) { f.identity_fails = true; }, "unknown", false},
    {"port owner unknown", [](Fixture& f) { f.owner = {Owner::Kind::unknown, 0}; }, "unknown", false},
    {"updating", [](Fixture& f) { f.updating = true; }, "unknown", false},
    {"exiting", [](Fixture& f) { f.exiting = true; }, "unknown", false},
    {"no child, someone listens",
     [](Fixture& f) {
       f.identity.reset();
       // Without a managed child, a listener on the port (pid 7) gives "unknown" rather than
       // "starting".
       f.owner = {Owner::Kind::single, 7};
     },
     "unknown", false},
    {"no child ever, nothing listens",
     [](Fixture& f) {
       f.identity.reset();
       // No child, no recorded exit and an empty port reads as "starting".
       f.owner = {Owner::Kind::not_listening, 0};
     },
     "starting", false},
    {"child exited, nothing listens",
     [](Fixture& f) {
       f.identity.reset();
       // The same empty port after the child exited reads as "stopped".
       f.exited = true;
       f.owner = {Owner::Kind::not_listening, 0};
     },
     "stopped", false},
    {"child running, nothing listens yet", [](Fixture& f) { f.owner = {Owner::Kind::not_listening, 0}; }, "starting",
     false},
    {"child running, another process listens", [](Fixture& f) { f.owner = {Owner::Kind::single, kChild + 1}; },
     "unknown", false},
    {"child owns the port", [](Fixture&) {}, "ready", true},
    // The same pid, another start time: another process, whatever its id, hears nothing.
    {"child replaced before the request is sent", [](Fixture& f) { f.identity_after = child_identity(1); }, "unknown",
     false},
    {"child replaced while the request runs",
     [](Fixture& f) {
       // With replaced_from 3, the request is sent and answered, yet the phase is still "unknown".
       // The identity is therefore checked again after the reply, and the ready body is not used.
       f.identity_after = child_identity(1);
       f.replaced_from = 3;  // the first query, the connection's check, then after the reply
     },
     "unknown", true},
};

TEST(RadezerStatus, FollowsThePhaseTable) {
  for (const PhaseCase& c : kPhaseTable) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge(json_reply(200, kReadyBody));
    Fixture f;
    c.arrange(f);
    const auto reply = get_radezer_status("main", f.deps(bridge.port()));
    EXPECT_EQ(reply.phase, c.phase);
    EXPECT_EQ(bridge.requests_sent(), c.asks_bridge ? 1u : 0u);
    ASSERT_TRUE(reply.official_binding);
    const bool ready = std::string(c.phase) == "ready";
    // Every path asks for the binding status once, including those that stop before any connection
    // is made.
    EXPECT_EQ(f.binding_flags, std::vector<bool>{ready});
    EXPECT_EQ(reply.status.has_value(), ready);
  }
}

TEST(RadezerStatus, ReadyCopiesTheEightKeysAndLogsTheOwner) {
  FakeBridge bridge(json_reply(200, kReadyBody));
  Fixture f;
  const auto reply = get_radezer_status("main", f.deps(bridge.port()));
  ASSERT_EQ(reply.phase, "ready");
  auto text = base::json::encode(reply);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"phase":"ready","status":{"connected":true,"listen_mode":"typing","running":true,)"
            R"("speaker_enabled":false,"state":"listening","text":"hi"},)"
            R"("official_binding":{"provider":"official","state":"connected"}})");
  // The log names the owning pid and whether the port owner matched the child.
  EXPECT_EQ(f.lines, std::vector<std::string>{"radezer_status phase=ready owned_pid=4242 port_owner_matches=true"});
  ASSERT_EQ(bridge.requests().size(), 1u);
  EXPECT_TRUE(bridge.requests()[0].starts_with("GET /status HTTP/1.1\r\n"));
}

TEST(RadezerStatus, OtherWindowsGetNoBindingAndNoRequest) {
  FakeBridge bridge(json_reply(200, kReadyBody));
  Fixture f;
  const auto reply = get_radezer_status("capture", f.deps(bridge.port()));
  EXPECT_EQ(reply.phase, "unknown");
  EXPECT_FALSE(reply.status);
  EXPECT_FALSE(reply.official_binding);
  EXPECT_TRUE(bridge.requests().empty());
  // An empty status encodes as null, while an empty official_binding is left out of the output
  // entirely.
  EXPECT_EQ(*base::json::encode(reply), R"({"phase":"unknown","status":null})");
}

// Bodies the confirmation refuses, and the exact cap.
TEST(RadezerStatus, RefusesRepliesThatDoNotConfirmReady) {
  // The prefix {"running":true,"text":" is 24 bytes and the closing "} is 2, so 65536 - 26 filler
  // bytes make the body exactly 65536. The 65537 case is one byte over and is refused.
  const std::string at_cap = R"({"running":true,"text":")" + std::string(65536 - 26, 'x') + R"("})";
  ASSERT_EQ(at_cap.size(), 65536u);
  struct Case {
    const char* name;
    fakes::FakeReply reply;
    const char* phase;
  } cases[] = {
      {"running false", json_reply(200, R"({"running":false})"), "unknown"},
      {"running as text", json_reply(200, R"({"running":"true"})"), "unknown"},
      {"status 500", json_reply(500, R"({"running":true})"), "unknown"},
      {"not JSON", json_reply(200, "running"), "unknown"},
      {"65537 bytes", json_reply(200, R"({"running":true,"text":")" + std::string(65537 - 26, 'x') + R"("})"),
       "unknown"},
      {"exactly 65536 bytes", json_reply(200, at_cap), "ready"},
      {"voice flag as text", json_reply(200, R"({"running":true,"official_voice_connected":"true"})"), "ready"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeBridge bridge(c.reply);
    Fixture f;
    const auto reply = get_radezer_status("main", f.deps(bridge.port()));
    EXPECT_EQ(reply.phase, c.phase);
    // Every case here asks for the binding disconnected, including the ready ones, since none
    // carries official_voice_connected as a JSON true.
    EXPECT_EQ(f.binding_flags, std::vector<bool>{false});
  }
}

// With the real listener table: a process other than the managed child serves the port,
// so the bridge is never asked.
TEST(RadezerStatus, AForeignListenerGetsNoRequest) {
  FakeBridge bridge(json_reply(200, kReadyBody));
  Fixture f;
  // The fixture's callbacks capture `f` by pointer, so later changes to f.identity reach these
  // deps.
  StatusDeps deps = f.deps(bridge.port());
  const std::uint16_t port = bridge.port();
  deps.port_owner = [port](std::uint32_t child) { return bridge_port_owner(child, port); };
  const auto self = static_cast<std::uint32_t>(::getpid());
  // The bridge's socket belongs to this test process, so the real lookup reports this process as
  // the single owner.
  ASSERT_EQ(bridge_port_owner(self, port), (Owner{Owner::Kind::single, self}));
  // Asked about kChild, the lookup still reports one owner but with pid 0, which never matches the
  // child.
  ASSERT_EQ(bridge_port_owner(kChild, port), (Owner{Owner::Kind::single, 0}));
  EXPECT_EQ(get_radezer_status("main", deps).phase, "unknown");
  // Without a child, the foreign listener still gives "unknown" and draws no request.
  f.identity.reset();
  EXPECT_EQ(get_radezer_status("main", deps).phase, "unknown");
  EXPECT_TRUE(bridge.requests().empty());

  // The same listener counts once it is the child's.
  f.identity = child_identity();
  // Giving the child this process's pid makes the same listener the child's, so the phase turns
  // "ready" and one request is sent.
  f.identity->pid = static_cast<std::uint32_t>(::getpid());
  EXPECT_EQ(get_radezer_status("main", deps).phase, "ready");
  EXPECT_EQ(bridge.requests().size(), 1u);
}

}  // namespace
}  // namespace quelto::app::assistant
