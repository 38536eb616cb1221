/*
 * Tests handle_voice_control_request against a fixture whose dependencies are plain fields and
 * recording vectors. Each test can set what a dependency answers and then inspect what was saved,
 * handed on, emitted or logged. The tests cover reading actions that skip every guard, the change
 * guards and their order (permissions, settings switch, a stamp within thirty seconds of the
 * clock), and the unknown-action refusal that comes only after those guards. They also cover each
 * changing action's validation, the module dependency table and how failures stop later effects.
 * request() adds a stamp relative to kNow, and reply() turns either outcome into one comparable
 * string.
 */
#include "app/voice/voice_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"

namespace quelto::app::voice {
namespace {

namespace json = base::json;
using model::Modules;
using model::ThemePreference;
using model::vox3::Bindings;

// The wall-clock time, in seconds since the epoch, that the fixture's clock is set to; request
// stamps are built as offsets from it.
constexpr std::int64_t kNow = 1'800'000'000;

// Records every effect; each dependency answers what the test sets.
class VoiceControlTest : public ::testing::Test {
 protected:
  // Wires each dependency to a fixture field. Readers return the field or fail with the matching
  // *_error text, and writers record what they were handed and update the field so later reads see
  // the change.
  VoiceControlTest() {
    clock.set_wall(base::Clock::WallTime(std::chrono::seconds(kNow)));
    deps.load_permissions = [this]() -> base::Expected<model::Permissions, std::string> {
      if (permissions_error) return base::fail(*permissions_error);
      return permissions;
    };
    deps.clock = &clock;
    deps.get_vox3_bindings = [this]() -> base::Expected<Bindings, std::string> {
      if (vox3_error) return base::fail(*vox3_error);
      return bindings;
    };
    deps.set_vox3_bindings = [this](const Bindings& b) -> base::Expected<Bindings, std::string> {
      stored_bindings.push_back(b);
      bindings = b;
      return b;
    };
    deps.app_version = [] { return std::string("2.4.1"); };
    deps.current_exe = [this] { return exe; };
    deps.load_settings = [this]() -> base::Expected<model::AppSettings, std::string> {
      model::AppSettings s;
      s.theme_preference = theme;
      return s;
    };
    deps.save_theme = [this](ThemePreference t) -> base::Expected<void, std::string> {
      if (save_error) return base::fail(*save_error);
      theme = t;
      return {};
    };
    deps.set_window_theme = [this](ThemePreference t) { window_themes.push_back(t); };
    deps.emit = [this](std::string_view name, std::string_view payload) {
      events.push_back(std::string(name) + " " + std::string(payload));
      return emit_ok;
    };
    deps.modules_snapshot = [this] { return modules; };
    deps.current_modules = [this] { return modules; };
    // Keeps the exact set handed on in `handed` but replies with a different, forced set, so tests
    // can tell the requested set from the applied one.
    deps.apply_modules = [this](const Modules& m) -> base::Expected<Modules, std::string> {
      handed.push_back(m);
      Modules applied = m;
      // As the store applies them: these are never on.
      applied.group_watch = applied.cloud_automation = applied.attendance = applied.vox3 =
          applied.window_recognition = false;
      modules = applied;
      return applied;
    };
    deps.microphone_status = [this]() -> JsonResult {
      if (microphone_error) return base::fail(*microphone_error);
      return json::Value(json::Object{});
    };
    // Always refuses with the paused text, whatever the request holds.
    deps.apply_microphone = [](const json::Value&) -> JsonResult {
      return base::fail(std::string("本机／遥控器切换已暂停，请使用遥控器语音键"));
    };
    deps.open_dictation_setup_page = [this]() -> JsonResult {
      ++pages_opened;
      json::Object o;
      o.set("opened", true);
      return json::Value(std::move(o));
    };
    deps.log = [this](std::string line) { lines.push_back(std::move(line)); };
  }

  // The request with a stamp `ahead` seconds from now.
  static json::Value request(std::string_view body, std::optional<std::int64_t> ahead = 10) {
    json::Value v = json::parse(body).value();
    // A nullopt `ahead` leaves expires_at out entirely, which the guards treat like a stale stamp.
    if (ahead) v.as_object()->set("expires_at", json::Value(kNow + *ahead));
    return v;
  }
  // Flattens either outcome into one string: failures become "error: " plus their text, successes
  // become compact JSON.
  std::string reply(const json::Value& req) {
    auto r = handle_voice_control_request(deps, req);
    if (!r) return "error: " + r.error();
    return json::to_compact(*r).value();
  }

  base::ManualClock clock;
  VoiceControlDeps deps;
  model::Permissions permissions;
  std::optional<std::string> permissions_error;
  Bindings bindings;
  std::optional<std::string> vox3_error;
  std::vector<Bindings> stored_bindings;
  // Its parent, /opt/quelto, is the install_dir that update_get reports.
  std::optional<std::filesystem::path> exe = std::filesystem::path("/opt/quelto/quelto");
  ThemePreference theme = ThemePreference::system;
  std::optional<std::string> save_error;
  std::vector<ThemePreference> window_themes;
  std::vector<std::string> events;
  bool emit_ok = true;
  Modules modules;
  std::vector<Modules> handed;
  int pages_opened = 0;
  std::optional<std::string> microphone_error;
  std::vector<std::string> lines;
};

// Settings are switched off and the permission read fails, yet every reading action still answers
// without a stamp. The expected values come from default-constructed Bindings and Modules and the
// system theme.
TEST_F(VoiceControlTest, ReadingActionsNeedNoPermissionAndNoStamp) {
  permissions.settings = false;
  permissions_error = "语音权限配置无效，原文件已保留";
  const std::pair<const char*, const char*> cases[] = {
      {"vox3_get", R"({"bindings":{"double":"open_mivora","long":"none","single":"toggle_ai"}})"},
      {"update_get", R"({"current_version":"2.4.1","install_dir":"/opt/quelto"})"},
      {"display_get", R"({"theme":"system"})"},
      {"modules_get",
       R"({"modules":{"attendance":false,"automation":false,"cloud":false,"cloud_automation":false,"group_watch":false,"home":false,"input_controls":true,"mcp":false,"radezer":false,"vox3":false,"wechat":false,"window_recognition":false}})"},
      {"microphone_get", "{}"},
  };
  for (const auto& [action, expected] : cases) {
    EXPECT_EQ(reply(request(std::string(R"({"action":")") + action + "\"}", std::nullopt)), expected) << action;
  }
}

TEST_F(VoiceControlTest, ReadingFailures) {
  vox3_error = "VOX3 配置读取失败";
  EXPECT_EQ(reply(request(R"({"action":"vox3_get"})")), "error: VOX3 配置读取失败");
  exe.reset();
  EXPECT_EQ(reply(request(R"({"action":"update_get"})")), std::string("error: ") + std::string(kInstallDirUnreadable));
  // A bare file name has no parent path, and "/" is its own parent; both count as invalid rather
  // than unreadable.
  exe = std::filesystem::path("quelto");
  EXPECT_EQ(reply(request(R"({"action":"update_get"})")), std::string("error: ") + std::string(kInstallDirInvalid));
  exe = std::filesystem::path("/");
  EXPECT_EQ(reply(request(R"({"action":"update_get"})")), std::string("error: ") + std::string(kInstallDirInvalid));
  // The local voice's status read fails as long as its state is not there yet.
  microphone_error = "尚未就绪";
  // The microphone status dependency's own failure text is passed through unchanged.
  EXPECT_EQ(reply(request(R"({"action":"microphone_get"})")), "error: 尚未就绪");
}

TEST_F(VoiceControlTest, TheStampMustLieWithinTheNextThirtySeconds) {
  auto display = [](const char* stamp) {
    return json::parse(std::string(R"({"action":"display_set","theme":"dark","expires_at":)") + stamp + "}").value();
  };
  const std::string expired = std::string("error: ") + std::string(kRequestExpired);
  // Only kNow+1 through kNow+30 pass. kNow itself, kNow+31 and any past time fail, as does every
  // stamp that is not a non-negative integer literal: a negative number, a fraction, an exponent
  // form, a string or null.
  const std::pair<std::string, bool> cases[] = {
      {std::to_string(kNow), false},      {std::to_string(kNow + 1), true}, {std::to_string(kNow + 30), true},
      {std::to_string(kNow + 31), false}, {"-5", false},                    {std::to_string(kNow + 10) + ".5", false},
      {"1.81e9", false},                  {"\"1800000010\"", false},        {"null", false},
      {std::to_string(kNow - 1), false},
  };
  for (const auto& [stamp, fresh] : cases) {
    EXPECT_EQ(reply(display(stamp.c_str())), fresh ? R"({"theme":"dark"})" : expired) << stamp;
  }
  // A request with no stamp at all is refused the same way.
  EXPECT_EQ(reply(request(R"({"action":"display_set","theme":"dark"})", std::nullopt)), expired);
}

TEST_F(VoiceControlTest, GuardsComeBeforeTheActionIsLookedAt) {
  const std::string expired = std::string("error: ") + std::string(kRequestExpired);
  const std::string unsupported = std::string("error: ") + std::string(kUnsupportedAction);
  const std::string off = std::string("error: ") + std::string(kVoiceSettingsOff);
  const char* unknown[] = {R"({"action":"display_gets"})", R"({"action":"modules_set_"})", R"({"action":"Display_set"})",
                           R"({"action":7})", R"({})"};
  // Unknown actions, a non-string action and a missing action all still go through the guards. A
  // stale stamp gives the expired text, and only a fresh one reaches the unsupported-action text.
  for (const char* body : unknown) {
    EXPECT_EQ(reply(request(body, -1)), expired) << body;
    EXPECT_EQ(reply(request(body)), unsupported) << body;
  }
  // With settings off, an unknown action and a real change are both refused as off, before the
  // action is looked at.
  permissions.settings = false;
  EXPECT_EQ(reply(request(R"({"action":"display_gets"})")), off);
  EXPECT_EQ(reply(request(R"({"action":"display_set","theme":"dark"})")), off);
  // A permission read failure passes its own text through for changes, while display_get still
  // answers; the window theme was never set by any refused call.
  permissions_error = "语音权限配置无效，原文件已保留";
  EXPECT_EQ(reply(request(R"({"action":"display_set","theme":"dark"})")), "error: 语音权限配置无效，原文件已保留");
  EXPECT_EQ(reply(request(R"({"action":"display_get"})")), R"({"theme":"system"})");
  EXPECT_TRUE(window_themes.empty());
}

TEST_F(VoiceControlTest, AClockBefore1970RefusesChanges) {
  // The wall clock sits ten seconds before the epoch, so the guard refuses the change as
  // clock-unavailable instead of judging the stamp.
  clock.set_wall(base::Clock::WallTime(std::chrono::seconds(-10)));
  EXPECT_EQ(reply(request(R"({"action":"display_set","theme":"dark","expires_at":5})", std::nullopt)),
            std::string("error: ") + std::string(kClockUnavailable));
}

TEST_F(VoiceControlTest, DisplaySetSavesAppliesAndAnnounces) {
  EXPECT_EQ(reply(request(R"({"action":"display_set","theme":"dark"})")), R"({"theme":"dark"})");
  EXPECT_EQ(theme, ThemePreference::dark);
  EXPECT_EQ(window_themes, std::vector<ThemePreference>{ThemePreference::dark});
  // The event payload is the theme encoded as a JSON string.
  EXPECT_EQ(events, std::vector<std::string>{"mivora-display-changed \"dark\""});
  EXPECT_EQ(lines, std::vector<std::string>{"voice_settings action=display_saved"});

  const std::string bad = std::string("error: ") + std::string(kThemeInvalid);
  // A wrongly cased theme, a missing theme and a non-string theme all get the same invalid-theme
  // refusal.
  for (const char* body : {R"({"action":"display_set","theme":"Dark"})", R"({"action":"display_set"})",
                           R"({"action":"display_set","theme":1})"}) {
    EXPECT_EQ(reply(request(body)), bad) << body;
  }
  save_error = "设置保存失败";
  EXPECT_EQ(reply(request(R"({"action":"display_set","theme":"light"})")), "error: 设置保存失败");
  // A failed save stops before the window theme is set, so only the first call's entry remains.
  EXPECT_EQ(window_themes.size(), 1u);
  save_error.reset();
  emit_ok = false;
  // When the event cannot be emitted the reply is an error, even though the theme was already
  // saved.
  EXPECT_EQ(reply(request(R"({"action":"display_set","theme":"light"})")),
            std::string("error: ") + std::string(kThemeRefreshFailed));
  EXPECT_EQ(theme, ThemePreference::light);  // the saved theme stays
  // The log line is written only after a full success, so the two failed calls added none.
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(VoiceControlTest, ModulesSetHandsOnTheDependenciesAndRepliesWithTheAppliedSet) {
  // Switching group_watch on also requests radezer and wechat. The fake store forces group_watch
  // back off, and the reply shows that applied set, not the requested one.
  EXPECT_EQ(reply(request(R"({"action":"modules_set","module":"group_watch","enabled":true})")),
            R"({"modules":{"attendance":false,"automation":false,"cloud":false,"cloud_automation":false,"group_watch":false,"home":false,"input_controls":true,"mcp":false,"radezer":true,"vox3":false,"wechat":true,"window_recognition":false}})");
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_TRUE(handed[0].group_watch && handed[0].radezer && handed[0].wechat);
  ASSERT_EQ(events.size(), 1u);
  // rfind at position 0 checks a prefix: the event payload starts with radezer, unlike the
  // key-sorted reply.
  EXPECT_EQ(events[0].rfind("mivora-modules-changed {\"radezer\":true", 0), 0u) << events[0];

  // Switching off touches only that module.
  ASSERT_TRUE(handle_voice_control_request(deps, request(R"({"action":"modules_set","module":"group_watch","enabled":false})")));
  // Since group_watch was already off in the stored set, the set handed on equals the stored one
  // exactly.
  Modules expected = modules;
  EXPECT_EQ(handed.back(), expected);

  // Switching automation on pulls in radezer, mcp and cloud, and sets cloud_automation to match.
  ASSERT_TRUE(handle_voice_control_request(deps, request(R"({"action":"modules_set","module":"automation","enabled":true})")));
  EXPECT_TRUE(handed.back().automation && handed.back().radezer && handed.back().mcp && handed.back().cloud &&
              handed.back().cloud_automation);
  // The fake store forced cloud_automation off, so it is set here. Switching automation off then
  // clears cloud_automation too, while dependencies such as radezer stay on.
  modules.cloud_automation = true;
  ASSERT_TRUE(handle_voice_control_request(deps, request(R"({"action":"modules_set","module":"automation","enabled":false})")));
  EXPECT_FALSE(handed.back().automation);
  EXPECT_FALSE(handed.back().cloud_automation);
  EXPECT_TRUE(handed.back().radezer);
}

TEST_F(VoiceControlTest, ModulesSetFailures) {
  // The checks run in this order: module presence and type, then enabled presence and type, then
  // the case-sensitive module name, then the rule that radezer cannot be switched off by voice.
  const std::pair<const char*, std::string_view> cases[] = {
      {R"({"action":"modules_set","enabled":true})", kModuleMissing},
      {R"({"action":"modules_set","module":3,"enabled":true})", kModuleMissing},
      {R"({"action":"modules_set","module":"home"})", kEnabledMissing},
      {R"({"action":"modules_set","module":"home","enabled":"true"})", kEnabledMissing},
      {R"({"action":"modules_set","module":"nothing","enabled":true})", kModuleUnknown},
      {R"({"action":"modules_set","module":"Home","enabled":true})", kModuleUnknown},
      {R"({"action":"modules_set","module":"radezer","enabled":false})", kAssistantOffByVoice},
  };
  for (const auto& [body, text] : cases) {
    EXPECT_EQ(reply(request(body)), "error: " + std::string(text)) << body;
  }
  // None of the refusals reached apply_modules or emitted an event.
  EXPECT_TRUE(handed.empty());
  EXPECT_TRUE(events.empty());
  // Switching radezer on, by contrast, is accepted and handed on.
  EXPECT_TRUE(handle_voice_control_request(deps, request(R"({"action":"modules_set","module":"radezer","enabled":true})")));
  EXPECT_TRUE(handed.back().radezer);
}

// Starting from a set with every module off, switching each module on must turn on exactly the
// listed modules and leave every other key false.
TEST(ModulesWithChangeTest, DependencyRows) {
  struct Case {
    const char* module;
    std::vector<const char*> on;
  };
  const Case cases[] = {
      {"home", {"home", "cloud"}},
      {"cloud_automation", {"cloud_automation", "cloud"}},
      {"automation", {"automation", "radezer", "mcp", "cloud", "cloud_automation"}},
      {"group_watch", {"group_watch", "radezer", "wechat"}},
      {"attendance", {"attendance", "cloud", "radezer", "mcp"}},
      {"wechat", {"wechat"}},
  };
  Modules none;
  // The default set has input_controls on, as the modules_get reply shows, so it is cleared here
  // to make every key start false.
  none.input_controls = false;
  for (const Case& c : cases) {
    json::Value got = json::to_value(modules_with_change(none, c.module, true).value());
    for (const auto& member : *got.as_object()) {
      const std::string& key = member.first;
      const bool expected = std::find_if(c.on.begin(), c.on.end(), [&](const char* k) { return key == k; }) != c.on.end();
      EXPECT_EQ(member.second.as_bool(), expected) << c.module << " " << key;
    }
  }
}

TEST_F(VoiceControlTest, Vox3SetReplacesOneEntry) {
  // Only the long entry changes; single and double keep their defaults.
  EXPECT_EQ(reply(request(R"({"action":"vox3_set","trigger":"long","binding":"open_mivora"})")),
            R"({"bindings":{"double":"open_mivora","long":"open_mivora","single":"toggle_ai"}})");
  ASSERT_EQ(stored_bindings.size(), 1u);
  // The trigger is checked before the binding, so a valid trigger with a missing or non-string
  // binding is reported as malformed bindings. Trigger names are case-sensitive.
  const std::pair<const char*, std::string_view> cases[] = {
      {R"({"action":"vox3_set","trigger":"long"})", kBindingsMalformed},
      {R"({"action":"vox3_set","trigger":"long","binding":5})", kBindingsMalformed},
      {R"({"action":"vox3_set","binding":"x"})", kTriggerMissing},
      {R"({"action":"vox3_set","trigger":true})", kTriggerMissing},
      {R"({"action":"vox3_set","trigger":"boot","binding":"x"})", kTriggerNotBKey},
      {R"({"action":"vox3_set","trigger":"Long","binding":"x"})", kTriggerNotBKey},
  };
  for (const auto& [body, text] : cases) {
    EXPECT_EQ(reply(request(body)), "error: " + std::string(text)) << body;
  }
  // No refused request reached the store.
  EXPECT_EQ(stored_bindings.size(), 1u);
  vox3_error = "VOX3 配置读取失败";
  // The current bindings are read first, so their read failure wins over any check of the request.
  EXPECT_EQ(reply(request(R"({"action":"vox3_set","trigger":"long","binding":"x"})")), "error: VOX3 配置读取失败");
}

TEST_F(VoiceControlTest, MicrophoneAndDictationRequests) {
  // The fixture's microphone dependency always refuses, and its text is returned as it is.
  EXPECT_EQ(reply(request(R"({"action":"microphone_set","source":"computer"})")),
            "error: 本机／遥控器切换已暂停，请使用遥控器语音键");
  EXPECT_EQ(reply(request(R"({"action":"dictation_setup_set"})")), R"({"opened":true})");
  EXPECT_EQ(pages_opened, 1);
  // A stamp equal to now is stale, so the setup page is not opened a second time.
  EXPECT_EQ(reply(request(R"({"action":"dictation_setup_set"})", 0)), std::string("error: ") + std::string(kRequestExpired));
  EXPECT_EQ(pages_opened, 1);
}

}  // namespace
}  // namespace quelto::app::voice
