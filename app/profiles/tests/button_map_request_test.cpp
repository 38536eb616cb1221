/*
 * Exercises handle_button_map_request and its helpers against a real profiles document in a
 * scratch folder, with a fake platform whose link phase and model each test sets. Saves go through
 * the real commit_profile, so stored checks read what was written to disk, while the log sink
 * collects lines for exact comparison. The cases pin reply texts and key orders byte for byte, the
 * order in which refusals are chosen, revision and lock effects of set and reset, launch stamp
 * windows, software control replies, missing dependencies, key preset hand-off and log text
 * sanitising.
 */
#include "app/profiles/button_map_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/profiles/scene_resolution.h"
#include "app/profiles/scene_store.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "app/profiles/tests/request_fixtures.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::profiles {
namespace button_map_request_test {

namespace json = base::json;
using model::ConnectionPhase;
using model::RemoteModel;
using request_fixtures::RequestPlatform;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each case starts from a document holding the fixture profile, an rc003 link in the ready phase
// and a manual clock.
class ButtonMapRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scene store lock is process-wide, so a case that broke it would make every later case
    // answer 场景存储繁忙.
    reset_scene_store_lock_for_tests();
    ASSERT_TRUE(write_remote_profiles(dir_.path(), fixtures::document_of(fixtures::simple_profile())));
    platform_->set_link(ConnectionPhase::ready, RemoteModel::rc003);
    deps_.platform = platform_;
    deps_.store = fixtures::store_in(dir_.path());
    deps_.clock = &clock_;
    deps_.log = [this](std::string line) { lines_.push_back(std::move(line)); };
    // require_active is false, so saves do not depend on which model the document marks as active.
    deps_.save_remote_profile = [this](std::string_view model, std::uint64_t revision, model::Profile profile) {
      return commit_profile(dir_.path(), model, revision, std::move(profile), false);
    };
    // The fake resolver knows only 记事本; any other target fails with the recalibration text.
    deps_.resolve_open_app_target = [](std::string_view target,
                                       const std::vector<model::CustomAppPick>&) -> base::Expected<std::string, std::string> {
      if (target == "记事本") return std::string("C:\\Windows\\notepad.exe");
      return base::fail(std::string("所选应用路径不存在，请重新标定"));
    };
  }
  void TearDown() override { reset_scene_store_lock_for_tests(); }

  std::string handle(const std::string& request) { return handle_button_map_request(request, deps_); }
  json::Value reply(const std::string& request) { return json::parse(handle(request)).value(); }
  // Yields the reply's error text, or <no error> when the reply has none, which the launch cases
  // read as success.
  std::string error_of(const std::string& request) {
    json::Value r = reply(request);
    const json::Value* e = r.get("error");
    return e != nullptr && e->is_string() ? *e->as_string() : std::string("<no error>");
  }
  // Reads back through the store, so assertions see the document as written, not the reply.
  model::Profile stored(std::string_view model) { return remote_profile_snapshot(dir_.path(), model).value().profile; }
  std::uint64_t now() { return request_fixtures::now_seconds(clock_); }

  quelto::testing::ScratchDir dir_;
  base::ManualClock clock_;
  std::shared_ptr<RequestPlatform> platform_ = std::make_shared<RequestPlatform>();
  ButtonMapRequestDeps deps_;
  std::vector<std::string> lines_;
};

// Exact string comparisons pin the key order: these replies list keys in byte order, so connected
// comes before id and ok.
TEST_F(ButtonMapRequestTest, RepliesKeepTheirKeyOrders) {
  EXPECT_EQ(handle(R"({"id":"r1","op":"get"})"),
            R"({"connected":true,"id":"r1","mapping_scope":"per_model_scene","mappings":{"actions":{"ok":{"double":)"
            R"({"type":"disabled"},"long":{"type":"disabled"},"single":{"chord":{"keys":["escape"]},"type":"shortcut"}}},)"
            R"("enabled":true},"ok":true,"remote_model":"rc003"})");
  EXPECT_EQ(handle(R"({"id":"r2","op":"GET","button":"ok"})"),
            R"({"button":"ok","connected":true,"error":"未知操作：GET","id":"r2","mapping_scope":"per_model_scene",)"
            R"("ok":false,"remote_model":"rc003"})");
  // Not JSON: the fixed order id, ok, error.
  const std::string bad = handle("{\"id\":");
  EXPECT_TRUE(bad.starts_with(R"({"id":"","ok":false,"error":"请求不是合法 JSON：)")) << bad;
  EXPECT_TRUE(json::parse(bad)) << bad;
  // A numeric id with no op reaches the unknown-operation reply with an empty operation name.
  EXPECT_EQ(error_of(R"({"id":5})"), "未知操作：");
}

// Quotes, backslashes and newlines in the reader's description are escaped, and the reply still
// parses back to the same text.
TEST_F(ButtonMapRequestTest, TheReadersDescriptionIsEscapedInTheNotJsonReply) {
  const std::string reply = not_json_reply("bad \"token\" \\ at\nline 1");
  EXPECT_EQ(reply, R"({"id":"","ok":false,"error":"请求不是合法 JSON：bad \"token\" \\ at\nline 1"})");
  EXPECT_EQ(*json::parse(reply)->get("error")->as_string(), "请求不是合法 JSON：bad \"token\" \\ at\nline 1");
}

// Only a string id counts; an empty string is an id of its own, distinct from a missing, numeric
// or unreadable one.
TEST_F(ButtonMapRequestTest, RequestIdsAreReadOnlyFromJsonStrings) {
  EXPECT_EQ(read_request_id(R"({"id":"a"})"), "a");
  EXPECT_EQ(read_request_id(R"({"id":""})"), "");
  EXPECT_EQ(read_request_id(R"({"id":1})"), std::nullopt);
  EXPECT_EQ(read_request_id(R"({"op":"get"})"), std::nullopt);
  EXPECT_EQ(read_request_id("{"), std::nullopt);
}

// An idle link still reports its model with connected false; a t1 link fails because the document
// holds no t1 profile.
TEST_F(ButtonMapRequestTest, GetFollowsTheConnectedModelWhateverThePhase) {
  platform_->set_link(ConnectionPhase::idle, RemoteModel::g10);
  json::Value r = reply(R"({"id":"x","op":"get"})");
  EXPECT_EQ(r.get("ok")->as_bool(), true);
  EXPECT_EQ(r.get("connected")->as_bool(), false);
  EXPECT_EQ(*r.get("remote_model")->as_string(), "g10");
  platform_->set_link(ConnectionPhase::ready, RemoteModel::t1);
  EXPECT_EQ(error_of(R"({"op":"get"})"), "未知设备型号");
}

// A draining rc001 passes the connection check while an idle rc003 does not; an unknown model is
// refused like a missing link, and G10's home resolves to back.
TEST_F(ButtonMapRequestTest, ButtonChecksByModel) {
  struct Case {
    RemoteModel model;
    ConnectionPhase phase;
    model::RemoteButton button;
    std::string expected;  // a button name, or the failure
  };
  using B = model::RemoteButton;
  const Case cases[] = {
      {RemoteModel::rc003, ConnectionPhase::idle, B::ok, "请先连接要修改的遥控器，不能猜测目标型号"},
      {RemoteModel::rc001, ConnectionPhase::draining, B::volume_down, "volume_down"},
      {RemoteModel::rc003, ConnectionPhase::ready, B::page_up, "当前小米遥控器没有这个按键"},
      {RemoteModel::rc001, ConnectionPhase::streaming, B::play_pause, "当前小米遥控器没有这个按键"},
      {RemoteModel::g10, ConnectionPhase::ready, B::tv, "G10 没有独立电视键"},
      {RemoteModel::g10, ConnectionPhase::ready, B::home, "back"},
      {RemoteModel::g10, ConnectionPhase::ready, B::delete_, "delete"},
      {RemoteModel::unknown, ConnectionPhase::ready, B::ok, "请先连接要修改的遥控器，不能猜测目标型号"},
      {RemoteModel::t1, ConnectionPhase::ready, B::page_up, "page_up"},
      {RemoteModel::q5, ConnectionPhase::ready, B::tv, "tv"},
  };
  for (const Case& c : cases) {
    auto r = check_request_button(c.model, c.phase, c.button);
    EXPECT_EQ(r ? std::string(model::wire_name(*r)) : r.error(), c.expected) << c.expected;
  }
}

// Each case fails at a later check than the one before: missing action, unknown button,
// connection, button support, trigger, model-level refusal for t1, then the app resolver, with an
// unknown action type last.
TEST_F(ButtonMapRequestTest, SetRefusalsInTheirOrder) {
  const struct {
    RemoteModel model;
    ConnectionPhase phase;
    const char* request;
    const char* expected;
  } cases[] = {
      {RemoteModel::rc003, ConnectionPhase::ready, R"({"op":"set","button":"ok","trigger":"single"})", "缺少 action 字段"},
      {RemoteModel::rc003, ConnectionPhase::ready, R"({"op":"set","button":"OK","trigger":"single","action":{}})",
       "未知按键：OK"},
      {RemoteModel::rc003, ConnectionPhase::idle,
       R"({"op":"set","button":"ok","trigger":"single","action":{"type":"disabled"}})",
       "请先连接要修改的遥控器，不能猜测目标型号"},
      {RemoteModel::rc003, ConnectionPhase::ready,
       R"({"op":"set","button":"page_up","trigger":"single","action":{"type":"disabled"}})", "当前小米遥控器没有这个按键"},
      {RemoteModel::rc003, ConnectionPhase::ready,
       R"({"op":"set","button":"ok","trigger":"triple","action":{"type":"disabled"}})", "未知触发方式：triple"},
      {RemoteModel::t1, ConnectionPhase::ready,
       R"({"op":"set","button":"page_up","trigger":"long","action":{"type":"disabled"}})", "请先连接目标遥控器"},
      {RemoteModel::rc003, ConnectionPhase::ready,
       R"({"op":"set","button":"ok","trigger":"long","action":{"type":"open_app","target":"无此应用"}})",
       "所选应用路径不存在，请重新标定"},
  };
  for (const auto& c : cases) {
    platform_->set_link(c.phase, c.model);
    EXPECT_EQ(error_of(c.request), c.expected) << c.request;
  }
  platform_->set_link(ConnectionPhase::ready, RemoteModel::rc003);
  EXPECT_TRUE(error_of(R"({"op":"set","button":"ok","trigger":"long","action":{"type":"jump"}})").starts_with("动作无效："));
  // No refusal stores anything or writes a log line, so refusals are decided before the save and
  // the log.
  EXPECT_EQ(stored("rc003"), fixtures::simple_profile()) << "nothing stored";
  EXPECT_THAT(lines_, IsEmpty());
}

// Revision 2 follows from commit_profile storing expected + 1 over the fixture's stored revision;
// the reply's button is the resolved one, not the requested one.
TEST_F(ButtonMapRequestTest, SetBindsTheResolvedButtonAndLocksTheProfile) {
  platform_->set_link(ConnectionPhase::ready, RemoteModel::g10);
  json::Value r = reply(
      R"({"id":"s1","op":"set","button":"home","trigger":"double","action":{"type":"open_app","target":"记事本"}})");
  ASSERT_EQ(r.get("ok")->as_bool(), true) << json::to_compact(r).value();
  EXPECT_EQ(*r.get("button")->as_string(), "back");
  const model::Profile p = stored("g10");
  EXPECT_TRUE(p.locked);
  EXPECT_EQ(p.revision, 2u);
  // Only the double cell changes; single and long stay disabled in the resolved button's cells.
  const model::ButtonActionsCells& cells = validated_scene(p).actions.at(model::RemoteButton::back);
  EXPECT_EQ(cells.double_, model::ButtonAction(model::OpenAppAction{"C:\\Windows\\notepad.exe"}));
  EXPECT_EQ(cells.single, model::ButtonAction(model::DisabledAction{}));
  EXPECT_EQ(cells.long_, model::ButtonAction(model::DisabledAction{}));
  EXPECT_EQ(json::to_compact(*r.get("mappings")).value(), json::to_compact(json::to_value(validated_scene(p))).value());
  // The log line names the model and resolved button by their display names while keeping the
  // requested name as sent.
  EXPECT_THAT(lines_, ElementsAre("shortcut_settings feature=button_mapping action=voice_set terminal_result=passed "
                                  "model=G10 requested_button=home resolved_button=Back trigger=double"));
  // The other models' profiles are untouched.
  EXPECT_FALSE(stored("rc003").locked);
}

// A scene carrying an application entry is reset to empty actions and an empty application list,
// and the profile becomes locked.
TEST_F(ButtonMapRequestTest, ResetClearsTheSceneAndItsApplications) {
  model::Profile p = fixtures::simple_profile();
  p.scenes[0].mappings.applications.push_back({.name = "记事本", .path = "C:\\Windows\\notepad.exe"});
  ASSERT_TRUE(write_remote_profiles(dir_.path(), fixtures::document_of(p)));
  const std::string r = handle(R"({"id":"z","op":"reset"})");
  EXPECT_EQ(r, R"({"connected":true,"id":"z","mapping_scope":"per_model_scene","mappings":{"actions":{},"enabled":true},)"
               R"("ok":true,"remote_model":"rc003"})");
  EXPECT_TRUE(stored("rc003").locked);
  EXPECT_TRUE(validated_scene(stored("rc003")).applications.empty());

  // Reset refuses a reconnecting link with 遥控器未连接, a different text from set's connection refusal,
  // and a q5 link with the target-remote text.
  platform_->set_link(ConnectionPhase::reconnecting, RemoteModel::rc003);
  EXPECT_EQ(error_of(R"({"op":"reset"})"), "遥控器未连接");
  platform_->set_link(ConnectionPhase::ready, RemoteModel::q5);
  EXPECT_EQ(error_of(R"({"op":"reset"})"), "请先连接目标遥控器");
}

// The fake save refuses, and the reply carries its text unchanged while the document keeps the
// fixture profile.
TEST_F(ButtonMapRequestTest, AFailedSaveStoresNothing) {
  deps_.save_remote_profile = [](std::string_view, std::uint64_t, model::Profile) -> base::Expected<model::ProfileSnapshot, std::string> {
    return base::fail(std::string("方案已变化，请刷新后重试；未覆盖现有配置"));
  };
  EXPECT_EQ(error_of(R"({"op":"reset"})"), "方案已变化，请刷新后重试；未覆盖现有配置");
  EXPECT_EQ(stored("rc003"), fixtures::simple_profile());
}

TEST_F(ButtonMapRequestTest, LaunchAppNeedsANameAndAFreshStamp) {
  const std::uint64_t t = now();
  auto launch = [&](const std::string& target, std::optional<std::uint64_t> expires) {
    std::string r = R"({"id":"l","op":"launch_app","target":)" + target;
    if (expires) r += ",\"expires_at\":" + std::to_string(*expires);
    return error_of(r + "}");
  };
  // A target naming another action, an empty target and a whitespace-only one are refused before
  // the stamp is looked at; a missing stamp, a stamp equal to now and one 31 seconds ahead count
  // as expired.
  const struct {
    std::string target;
    std::optional<std::uint64_t> expires;
    std::string expected;
  } refusals[] = {
      {R"(" mivora:ai-focus")", t + 10, "请提供软件名称，不能将其他动作作为应用启动"},
      {R"("")", t + 10, "请提供软件名称，不能将其他动作作为应用启动"},
      {R"(" \t ")", std::nullopt, "请提供软件名称，不能将其他动作作为应用启动"},
      {R"("记事本")", std::nullopt, "打开应用请求已过期，请重新发起"},
      {R"("记事本")", t, "打开应用请求已过期，请重新发起"},
      {R"("记事本")", t + 31, "打开应用请求已过期，请重新发起"},
      {R"("记事本")", 4102444800ull, "打开应用请求已过期，请重新发起"},
  };
  for (const auto& c : refusals) EXPECT_EQ(launch(c.target, c.expires), c.expected) << c.target;
  EXPECT_THAT(lines_, IsEmpty()) << "refused before any launch: no line";
  EXPECT_THAT(platform_->launched(), IsEmpty());

  // The target is trimmed before lookup, and a stamp exactly 30 seconds ahead is still fresh, so
  // the launch goes through with the resolved path.
  EXPECT_EQ(launch(R"(" 记事本 ")", t + 30), "<no error>");
  EXPECT_THAT(platform_->launched(), ElementsAre("C:\\Windows\\notepad.exe"));
  EXPECT_EQ(launch(R"("画图")", t + 1), "所选应用路径不存在，请重新标定");
  platform_->fail_launch("程序无法启动");
  // A launch failure reaches the reply with the SendInput prefix, and each launch attempt past the
  // refusals writes one line, including the one whose app did not resolve.
  EXPECT_EQ(launch(R"("记事本")", t + 1), "SendInput failed: 程序无法启动");
  EXPECT_THAT(lines_, ElementsAre("voice_app_launch source=button_launcher terminal_result=passed",
                                  "voice_app_launch source=button_launcher terminal_result=failed",
                                  "voice_app_launch source=button_launcher terminal_result=failed"));
}

// With the wall clock before 1970 every stamp is stale; at 100 seconds, 130 is the last fresh
// stamp and 131 the first stale one.
TEST_F(ButtonMapRequestTest, AClockBefore1970MakesEveryLaunchStale) {
  clock_.set_wall(base::Clock::WallTime(std::chrono::seconds(-5)));
  EXPECT_TRUE(launch_request_expired(10, clock_));
  clock_.set_wall(base::Clock::WallTime(std::chrono::seconds(100)));
  EXPECT_FALSE(launch_request_expired(130, clock_));
  EXPECT_TRUE(launch_request_expired(131, clock_));
}

// The handler's value is wrapped under data and its failure under error, with keys in byte order
// and a missing id answered as an empty one.
TEST_F(ButtonMapRequestTest, SoftwareControlAnswersInTheDataForm) {
  std::vector<std::string> actions;
  deps_.software_control = [&](const json::Value& request) -> JsonOutcome {
    const json::Value* a = request.get("action");
    actions.push_back(a != nullptr && a->is_string() ? *a->as_string() : "-");
    if (actions.back() == "display_get") {
      json::Object o;
      o.set("theme", "dark");
      return json::Value(std::move(o));
    }
    return base::fail(std::string("设置请求已过期，请重试"));
  };
  EXPECT_EQ(handle(R"({"id":"v","op":"software_control","action":"display_get"})"),
            R"({"data":{"theme":"dark"},"id":"v","ok":true})");
  EXPECT_EQ(handle(R"({"id":"w","op":"software_control","action":"dis play\nset"})"),
            R"({"error":"设置请求已过期，请重试","id":"w","ok":false})");
  EXPECT_EQ(handle(R"({"op":"software_control","action":7})"), R"({"error":"设置请求已过期，请重试","id":"","ok":false})");
  // The logged action is sanitised, so the space and newline each become an underscore, and a
  // non-string action is logged as unknown.
  EXPECT_THAT(lines_, ElementsAre("voice_settings action=display_get ok=true", "voice_settings action=dis_play_set ok=false",
                                  "voice_settings action=unknown ok=false"));
}

// The copy lacks a save dependency, so reset answers ok false; set_scoped and document_control
// reach dependencies the fixture never set and answer not available.
TEST_F(ButtonMapRequestTest, PartsNotInThisBuildAnswerNotAvailable) {
  ButtonMapRequestDeps bare = deps_;
  bare.save_remote_profile = nullptr;
  EXPECT_EQ(json::parse(handle_button_map_request(R"({"op":"reset"})", bare))->get("ok")->as_bool(), false);
  const std::string scoped = handle_button_map_request(
      R"({"op":"set_scoped","button":"ok","trigger":"single","action":{"type":"disabled"}})", bare);
  EXPECT_NE(scoped.find("not available"), std::string::npos) << scoped;
  EXPECT_NE(handle_button_map_request(R"({"op":"document_control"})", bare).find("not available"), std::string::npos);
}

// The preset handler's success text becomes the whole reply, while its failure is wrapped in the
// standard error reply.
TEST_F(ButtonMapRequestTest, KeyPresetsGetTheCheckedCellAndTheirFailureIsAStandardReply) {
  std::vector<std::pair<KeyPresetRequest, std::optional<KeyPresetBinding>>> seen;
  deps_.apply_key_preset = [&](const KeyPresetRequest& request,
                               std::optional<KeyPresetBinding> binding) -> MessageResult<std::string> {
    seen.emplace_back(request, binding);
    if (request.op == "create_app_scene") return base::fail(std::string("请先切到要配置的应用窗口"));
    return std::string(R"({"preset":true})");
  };
  platform_->set_link(ConnectionPhase::ready, RemoteModel::g10);
  EXPECT_EQ(handle(R"({"id":"k","op":"set_scoped","button":"home","trigger":"long","scope":"global","action":{"type":"disabled"}})"),
            R"({"preset":true})");
  // The tv button is refused on G10 before the preset handler runs, so only two calls are seen.
  EXPECT_EQ(error_of(R"({"op":"set_scoped","button":"tv","trigger":"long","action":{"type":"disabled"}})"),
            "G10 没有独立电视键");
  EXPECT_EQ(error_of(R"({"op":"create_app_scene"})"), "请先切到要配置的应用窗口");
  // set_scoped hands over its request with the resolved button and a checked binding cell;
  // create_app_scene has no cell, so its binding is empty.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].first.id, "k");
  EXPECT_EQ(seen[0].first.model_id, "g10");
  EXPECT_EQ(seen[0].first.button, model::RemoteButton::back);
  ASSERT_TRUE(seen[0].second);
  EXPECT_EQ(seen[0].second->button, model::RemoteButton::back);
  EXPECT_EQ(seen[0].second->trigger, model::ButtonTrigger::long_);
  EXPECT_EQ(*seen[0].first.request.get("scope")->as_string(), "global");
  EXPECT_FALSE(seen[1].second);
}

// Control and whitespace characters and malformed bytes become underscores, and the result is cut
// to at most 64 bytes without splitting a character.
TEST_F(ButtonMapRequestTest, LogTextIsSanitised) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"home", "home"},
      {"a b\tc\r\nd", "a_b_c__d"},
      {std::string("x\0y", 3), "x_y"},
      {"\x7f\xc2\x85\xc2\xa0z", "___z"},
      {"\xff\xfe", "__"},
      {"按键", "按键"},
      {std::string(100, 'a'), std::string(64, 'a')},
      {std::string(63, 'a') + "键", std::string(63, 'a')},  // never cut inside a character
      {"😀", "😀"},
      // A lead byte is trusted only with all its continuation bytes, in a well-formed
      // character: each byte of anything else is replaced on its own.
      {"\xe6\x8c", "__"},                             // cut off
      {"\xe6\x8c" "ab", "__ab"},                      // followed by plain text
      {"\xf0\x9f\x98", "___"},
      {"\xc0\xaf/", "__/"},                            // overlong "/"
      {"\xe0\x80\xaf", "___"},                         // overlong, three bytes
      {"\xed\xa0\x80", "___"},                         // a surrogate
      {"\xf4\x90\x80\x80", "____"},                    // beyond U+10FFFF
      {"\x8c\x89", "__"},                              // continuation bytes alone
      {std::string(62, 'a') + "\xe6\x8c\x89", std::string(62, 'a')},
  };
  // Example: 62 letters followed by a three-byte character would take 65 bytes, so the character
  // is dropped and 62 letters remain.
  for (const auto& c : cases) EXPECT_EQ(sanitize_log_text(c.in), c.out) << c.in;
}

}  // namespace button_map_request_test
}  // namespace quelto::app::profiles
