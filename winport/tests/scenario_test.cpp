/*
 * These tests parse Windows versions and scenario documents into the simulated world's settings. A
 * version must be exactly three dot-separated decimal numbers, and formatting it gives the same
 * text back. A scenario starts from the default world, and each member it names replaces a
 * default. Malformed members refuse the whole scenario, with an error naming the member's path,
 * and file errors also name the file. The last test starts a child process to check which scenario
 * the process-wide world starts from.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "base/json/reader.h"
#include "winport/sim/scenario.h"
#include "winport/system.h"
#include "winport/tests/test_support.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {
namespace {

TEST(WindowsVersion, ParsesTheTriple) {
  struct Case {
    const char* text;
    WindowsVersion want;
  };
  // Each text formats back to itself, and a field may reach 4294967295, the largest 32-bit value.
  for (const Case& c : {Case{"10.0.22631", {10, 0, 22631}}, Case{"10.0.19045", {10, 0, 19045}},
                        Case{"6.3.9600", {6, 3, 9600}}, Case{"0.0.0", {0, 0, 0}},
                        Case{"4294967295.0.1", {4294967295u, 0, 1}}}) {
    auto v = parse_windows_version(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(*v, c.want) << c.text;
    EXPECT_EQ(format_windows_version(*v), c.text);
  }
}

TEST(WindowsVersion, RefusesMalformedText) {
  // Empty or missing fields, a fourth field, signs, spaces, other separators and 4294967296, one
  // past the 32-bit range, are all refused.
  for (const char* text : {"", "10", "10.0", "10.0.", "10.0.22631.1", "10..22631", "10.0.x", "-1.0.0", "+1.0.0",
                           " 10.0.1", "10.0.1 ", "10.0.4294967296", "10,0,1"}) {
    auto v = parse_windows_version(text);
    EXPECT_FALSE(v) << "'" << text << "'";
    if (!v) {
      // Each refusal names the expected form in its message.
      EXPECT_NE(v.error().find("major.minor.build"), std::string::npos);
    }
  }
}

TEST(Scenario, EmptyDocumentGivesTheDefaultWorld) {
  // An empty object changes nothing, so the result equals default_scenario().
  auto s = parse_scenario_text("{}");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(*s, default_scenario());

  EXPECT_EQ(s->windows_version, (WindowsVersion{10, 0, 22631}));
  EXPECT_EQ(s->adapter.radio, RadioState::on);
  ASSERT_EQ(s->remotes.size(), 1u);
  EXPECT_EQ(s->remotes[0].key, "rc1");
  EXPECT_EQ(s->remotes[0].name, "小米蓝牙遥控器2");
  EXPECT_EQ(s->remotes[0].model_number, "RC001");
  EXPECT_TRUE(s->remotes[0].paired);
  EXPECT_TRUE(s->remotes[0].in_range);
  ASSERT_EQ(s->audio_endpoints.size(), 3u);
  EXPECT_EQ(s->audio_endpoints[0].name, "Speakers");
  EXPECT_EQ(s->audio_endpoints[0].flow, AudioFlow::render);
  EXPECT_EQ(s->audio_endpoints[1].name, "CABLE Input (VB-Audio Virtual Cable)");
  EXPECT_EQ(s->audio_endpoints[1].flow, AudioFlow::render);
  EXPECT_EQ(s->audio_endpoints[2].name, "CABLE Output (VB-Audio Virtual Cable)");
  EXPECT_EQ(s->audio_endpoints[2].flow, AudioFlow::capture);
  for (const auto& e : s->audio_endpoints) EXPECT_EQ(e.state, EndpointState::active);
  // The default endpoints have distinct ids.
  EXPECT_NE(s->audio_endpoints[0].id, s->audio_endpoints[1].id);
  EXPECT_FALSE(s->foreground.exe.empty());
}

TEST(Scenario, ReadsEveryMember) {
  // futureMember is not a known member and is ignored, not refused.
  auto s = parse_scenario_text(R"({
    "system": {"windowsVersion": "10.0.19045"},
    "adapter": {"localAddress": "C0:3C:59:AA:BB:CC", "radio": "off"},
    "remotes": [
      {"key": "a", "name": "RC002", "address": "e4:aa:ec:00:00:01", "paired": false, "inRange": false,
       "advertising": false, "modelNumber": "RC001-B", "battery": 0},
      {"key": "b", "battery": null, "modelNumber": null}
    ],
    "audioEndpoints": [{"id": "ep1", "name": "Headset", "flow": "capture", "state": "unplugged"}],
    "foreground": {"exe": "C:\\Program Files\\App\\app.exe", "title": "Doc", "class": "AppWnd"},
    "futureMember": {"anything": [1, 2]}
  })");
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->windows_version, (WindowsVersion{10, 0, 19045}));
  // The adapter address is kept in lower case.
  EXPECT_EQ(s->adapter.local_address, "c0:3c:59:aa:bb:cc");
  EXPECT_EQ(s->adapter.radio, RadioState::off);
  ASSERT_EQ(s->remotes.size(), 2u);
  const RemoteScenario& a = s->remotes[0];
  EXPECT_EQ(a.key, "a");
  EXPECT_EQ(a.name, "RC002");
  EXPECT_EQ(a.address, "e4:aa:ec:00:00:01");
  EXPECT_FALSE(a.paired);
  EXPECT_FALSE(a.in_range);
  EXPECT_FALSE(a.advertising);
  EXPECT_EQ(a.model_number, "RC001-B");
  EXPECT_EQ(a.battery, 0);
  // Left-out members of a remote take the defaults of its place in the list.
  const RemoteScenario& b = s->remotes[1];
  EXPECT_EQ(b.name, "小米蓝牙遥控器2");
  // default_remote(1) gives the address of the second place in the list, which differs from the
  // first.
  EXPECT_EQ(b.address, default_remote(1).address);
  EXPECT_NE(b.address, a.address);
  // A null battery or model number means none, not the default.
  EXPECT_EQ(b.battery, std::nullopt);
  EXPECT_EQ(b.model_number, std::nullopt);
  ASSERT_EQ(s->audio_endpoints.size(), 1u);
  EXPECT_EQ(s->audio_endpoints[0], (AudioEndpointScenario{"ep1", "Headset", AudioFlow::capture, EndpointState::unplugged}));
  EXPECT_EQ(s->foreground, (ForegroundApp{"C:\\Program Files\\App\\app.exe", "Doc", "AppWnd"}));
}

TEST(Scenario, EmptyListsMeanNone) {
  // Empty arrays give no remotes and no endpoints instead of the defaults.
  auto s = parse_scenario_text(R"({"remotes": [], "audioEndpoints": []})");
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(s->remotes.empty());
  EXPECT_TRUE(s->audio_endpoints.empty());
}

TEST(Scenario, MalformedMembersRefuseTheScenario) {
  struct Case {
    const char* doc;
    const char* error_part;
  };
  for (const Case& c : {
           // Battery must be a number from 0 to 100: 101, -1 and the string "87" are refused,
           // while 0 was taken above. Keys and ids must be unique, and keys non-empty.
           Case{R"([])", "expected a JSON object"},
           Case{R"({"system": {"windowsVersion": "10.0"}})", "system.windowsVersion: \"10.0\" is not"},
           Case{R"({"system": {"windowsVersion": 10}})", "system.windowsVersion: expected a string"},
           Case{R"({"system": "10.0.22631"})", "system: expected an object"},
           Case{R"({"adapter": {"radio": "maybe"}})", "adapter.radio"},
           Case{R"({"adapter": {"localAddress": "c0:3c:59"}})", "adapter.localAddress"},
           Case{R"({"remotes": {}})", "remotes: expected an array"},
           Case{R"({"remotes": [{"battery": 101}]})", "remotes[0].battery"},
           Case{R"({"remotes": [{"battery": -1}]})", "remotes[0].battery"},
           Case{R"({"remotes": [{"battery": "87"}]})", "remotes[0].battery"},
           Case{R"({"remotes": [{}, {"paired": "yes"}]})", "remotes[1].paired"},
           Case{R"({"remotes": [{"key": "x"}, {"key": "x"}]})", "remotes[1].key: \"x\" is used twice"},
           Case{R"({"remotes": [{"key": ""}]})", "remotes[0].key"},
           Case{R"({"remotes": [{"address": "e4:aa:ec:12:34:5g"}]})", "remotes[0].address"},
           Case{R"({"remotes": [{"modelNumber": 5}]})", "remotes[0].modelNumber"},
           Case{R"({"audioEndpoints": [{"flow": "both"}]})", "audioEndpoints[0].flow"},
           Case{R"({"audioEndpoints": [{"state": "gone"}]})", "audioEndpoints[0].state"},
           Case{R"({"audioEndpoints": [{"id": "x"}, {"id": "x"}]})", "audioEndpoints[1].id"},
           Case{R"({"foreground": {"exe": 1}})", "foreground.exe"},
       }) {
    auto s = parse_scenario_text(c.doc);
    ASSERT_FALSE(s) << c.doc;
    // The check is on part of the message, so the paths and reasons above must stay in it.
    EXPECT_NE(s.error().find(c.error_part), std::string::npos) << c.doc << " gave: " << s.error();
  }
}

TEST(Scenario, FileErrorsNameTheFile) {
  quelto::testing::ScratchDir dir;
  const auto missing = dir.path() / "missing.json";
  auto s = load_scenario_file(missing);
  ASSERT_FALSE(s);
  // A missing file names the path in its error.
  EXPECT_NE(s.error().find(missing.string()), std::string::npos) << s.error();

  const auto bad = dir.path() / "bad.json";
  std::ofstream(bad) << R"({"system": {"windowsVersion": "ten"}})";
  s = load_scenario_file(bad);
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().find(bad.string()), std::string::npos) << s.error();
  EXPECT_NE(s.error().find("system.windowsVersion"), std::string::npos) << s.error();

  // Opening the stream again truncates the file, so it now holds only text that is not JSON.
  std::ofstream(bad) << "{not json";
  EXPECT_FALSE(load_scenario_file(bad));
}

TEST(Scenario, RtlGetVersionReadsTheWorld) {
  auto doc = base::json::parse(R"({"system": {"windowsVersion": "10.0.26100"}})");
  ASSERT_TRUE(doc);
  // from_scenario takes an already parsed JSON document.
  auto w = SimWorld::from_scenario(*doc);
  ASSERT_TRUE(w) << w.error();
  EXPECT_EQ(rtl_get_version(**w), (WindowsVersion{10, 0, 26100}));
}

// The process-wide world refuses a malformed scenario at start instead of running on
// defaults (run in a child, since the process-wide world is decided once).
TEST(Scenario, ProcessWorldStartsFromTheNamedScenario) {
  quelto::testing::ScratchDir dir;
  test_support::EnvGuard env;
  // Both variables are cleared so that each child below sees only the scenario set for it.
  env.unset("QUELTO_SIM_CONTROL");

  env.unset("QUELTO_SIM_SCENARIO");
  EXPECT_EQ(test_support::run_child({"start-world"}), "version 10.0.22631");

  const auto good = dir.path() / "good.json";
  std::ofstream(good) << R"({"system": {"windowsVersion": "10.0.22000"}})";
  env.set("QUELTO_SIM_SCENARIO", good.string());
  EXPECT_EQ(test_support::run_child({"start-world"}), "version 10.0.22000");

  const auto bad = dir.path() / "bad.json";
  std::ofstream(bad) << R"({"system": {"windowsVersion": "10.0.22631b"}})";
  env.set("QUELTO_SIM_SCENARIO", bad.string());
  const std::string line = test_support::run_child({"start-world"});
  // A bad scenario stops the start with a line naming the file and then the member path.
  EXPECT_TRUE(line.starts_with("error scenario " + bad.string() + ": system.windowsVersion")) << line;
}

}  // namespace
}  // namespace quelto::winport
