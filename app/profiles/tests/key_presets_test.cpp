// Key presets over a real profile document: the deadline window and its edges, the checks
// run again at the moment of storing (deadline, connection, foreground window), the
// permission switches, the scopes and the reply, all on the manual clock.

#include "app/profiles/key_presets.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/profiles/scene_store.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "app/tests/fake_platform.h"
#include "base/json/reader.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::profiles {
namespace {

using namespace std::chrono_literals;
using base::json::Object;
using base::json::Value;
using model::KeyCode;
using model::RemoteButton;

// A fixed wall-clock second makes each deadline exact: kNow + 30 is the last accepted second.
// Requests record kGeneration, so bumping it later reads as a reconnect.
constexpr std::uint64_t kNow = 1'700'000'000;
constexpr std::uint64_t kGeneration = 7;

// The window requests name by hwnd 0x1234 and pid 4321. Tests change one field of it to present a
// different window.
windows::ForegroundApp notepad() {
  return windows::ForegroundApp{.process = "notepad.exe", .class_name = "Notepad", .hwnd = 0x1234, .pid = 4321};
}

class KeyPresetTest : public ::testing::Test {
 public:
  // Every test starts from the simple profile under rc001 at revision 1, with the clock at kNow
  // and a ready rc001 link at kGeneration.
  void SetUp() override {
    reset_scene_store_lock_for_tests();
    ASSERT_TRUE(write_remote_profiles(folder(), fixtures::document_of(fixtures::simple_profile(), "rc001")));
    clock.set_wall(base::Clock::WallTime(std::chrono::seconds(kNow)));
    platform->set_connection(connection(model::ConnectionPhase::ready, model::RemoteModel::rc001, kGeneration));
  }
  void TearDown() override { reset_scene_store_lock_for_tests(); }

  static model::ConnectionSnapshot connection(model::ConnectionPhase phase, model::RemoteModel m, std::uint64_t gen) {
    model::ConnectionSnapshot s;
    s.phase = phase;
    s.remote_model = m;
    s.connection_generation = gen;
    return s;
  }

  const std::filesystem::path& folder() const { return dir_.path(); }

  // Each lambda reads fixture members when it is called, so a test or during_save can change
  // clock, connection, foreground or permissions in the middle of a request.
  KeyPresetDeps deps() {
    return KeyPresetDeps{
        .clock = &clock,
        .platform = platform,
        .modules = [this] { return modules; },
        .voice_permissions = [this]() -> base::Expected<model::Permissions, std::string> {
          if (!permissions_readable) return base::fail(std::string("无法读取语音权限"));
          return permissions;
        },
        .read_foreground_app = [this]() -> base::Expected<windows::ForegroundApp, std::string> {
          if (!foreground) return base::fail(std::string("没有前台窗口"));
          return *foreground;
        },
        .resolve_open_app_target =
            [](std::string_view target, const std::vector<model::CustomAppPick>&) -> base::Expected<std::string, std::string> {
          if (target == "missing") return base::fail(std::string("所选应用路径不存在，请重新标定"));
          return "C:\\Apps\\" + std::string(target) + ".exe";
        },
        // The save as the profile commands do it for the active model whose bindings stay:
        // the check right before the commit.
        .save_remote_profile = [this](std::string m, std::uint64_t expected, model::Profile profile,
                                      PreCommitCheck check) -> MessageResult<model::ProfileSnapshot> {
          // saves counts attempts that reach this point, refused ones included. during_save runs
          // before the check, which places a change between acceptance and commit.
          ++saves;
          if (during_save) during_save();
          if (check) {
            // A failing check returns before commit_profile, so the document is left untouched.
            if (auto checked = check(); !checked) return base::fail(std::move(checked.error()));
          }
          // commit_profile is handed the revision the request read. If another commit has raised
          // the stored revision meanwhile, the save is refused.
          return commit_profile(folder(), m, expected, std::move(profile), true);
        },
        .emit_profile_switched = [this](std::string_view m) { switched.emplace_back(m); },
        .log = [this](std::string line) { lines.push_back(std::move(line)); },
    };
  }

  // A request as the exchange hands it over: the context read now, `fields` as sent.
  KeyPresetRequest request(std::string op, Object fields) {
    // The op and id are written into the fields as well, so the request carries them like a
    // received message.
    fields.set("op", op);
    fields.set("id", "req-1");
    // The connection is read once here. The commit check later compares it with the connection
    // present at save time.
    const model::ConnectionSnapshot c = platform->connection_snapshot();
    KeyPresetRequest r;
    r.id = "req-1";
    r.op = std::move(op);
    r.remote_model = c.remote_model;
    r.connected = model::is_connected_phase(c.phase);
    r.connection_generation = c.connection_generation;
    // Only rc001 gets its own model id; every other model is labelled "unknown".
    r.model_id = c.remote_model == model::RemoteModel::rc001 ? "rc001" : "unknown";
    // The snapshot taken now supplies the revision the save will expect.
    r.snapshot = remote_profile_snapshot(folder(), r.model_id);
    r.request = Value(std::move(fields));
    return r;
  }

  // Builds a double press on ok bound to a one-key shortcut, e.g. f5 by default.
  static KeyPresetBinding bind_ok_double(KeyCode key) {
    return KeyPresetBinding{.trigger = model::ButtonTrigger::double_,
                            .button = RemoteButton::ok,
                            .action = model::ShortcutAction{model::KeyChord{{key}}}};
  }

  MessageResult<std::string> set_scoped(Object fields, KeyPresetBinding binding = bind_ok_double(KeyCode::f5)) {
    KeyPresetRequest r = request("set_scoped", std::move(fields));
    // Copying the button into the request lets the reply name it, as "button":"ok" in the reply
    // check.
    r.button = binding.button;
    return apply_key_preset(r, std::move(binding), deps());
  }
  MessageResult<std::string> create_app_scene(Object fields) {
    // No binding is passed, which is why this reply carries "button":null and "action":null.
    return apply_key_preset(request("create_app_scene", std::move(fields)), std::nullopt, deps());
  }

  static Object expiring(std::uint64_t at) {
    Object o;
    o.set("expires_at", at);
    return o;
  }
  // Adds the requester's window as unsigned hwnd and pid. The application scope compares these
  // with the foreground window.
  static Object for_window(std::uint64_t at, const windows::ForegroundApp& f) {
    Object o = expiring(at);
    o.set("foreground_hwnd", static_cast<std::uint64_t>(f.hwnd));
    o.set("foreground_pid", static_cast<std::uint64_t>(f.pid));
    return o;
  }

  // A failed read is reported as a test failure and yields an empty profile, so later checks fail
  // instead of crashing.
  model::Profile stored_profile() const {
    auto snap = remote_profile_snapshot(folder(), "rc001");
    EXPECT_TRUE(snap) << snap.error();
    return snap ? snap->profile : model::Profile{};
  }

  quelto::testing::ScratchDir dir_;
  base::ManualClock clock;
  std::shared_ptr<app::testing::FakePlatform> platform = std::make_shared<app::testing::FakePlatform>();
  // Both switches start on. Together with default-constructed permissions, this is the state in
  // which presets succeed.
  model::Modules modules = [] {
    model::Modules m;
    m.radezer = true;
    m.mcp = true;
    return m;
  }();
  model::Permissions permissions;
  bool permissions_readable = true;
  // Starts as the same window that for_window(…, notepad()) names.
  std::optional<windows::ForegroundApp> foreground = notepad();
  std::function<void()> during_save;
  int saves = 0;
  std::vector<std::string> switched;
  std::vector<std::string> lines;
};

// Accepted deadlines run from kNow + 1 to kNow + 30. kNow, kNow - 1 and kNow + 31 are refused, and
// so is a deadline that is missing, sent as text, fractional or negative.
TEST_F(KeyPresetTest, TheDeadlineMustLieWithinTheNextThirtySeconds) {
  const struct {
    const char* name;
    Value expires_at;
    bool accepted;
  } cases[] = {
      {"now + 30", Value(kNow + 30), true},   {"now + 1", Value(kNow + 1), true},
      {"now + 31", Value(kNow + 31), false},  {"now", Value(kNow), false},
      {"now - 1", Value(kNow - 1), false},    {"missing", Value(), false},
      {"as text", Value(std::to_string(kNow + 10)), false},
      {"fractional", Value(static_cast<double>(kNow) + 10.5), false},
      {"negative", Value::signed_integer(-5), false},
  };
  // The before bytes are captured once. Each case rewrites the same document first, which also
  // undoes an accepted case's move to revision 2.
  const std::string before = fixtures::document_bytes(folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(write_remote_profiles(folder(), fixtures::document_of(fixtures::simple_profile(), "rc001")));
    Object fields;
    // The missing case leaves the key out entirely rather than sending null.
    if (!c.expires_at.is_null()) fields.set("expires_at", c.expires_at);
    auto reply = set_scoped(std::move(fields));
    if (c.accepted) {
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(stored_profile().revision, 2u);
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), "按键预设请求已过期，请重新发起");
      EXPECT_EQ(fixtures::document_bytes(folder()), before);
    }
  }
}

// A wall clock one second before the epoch refuses the preset, and the refusal is still logged as
// rejected.
TEST_F(KeyPresetTest, AClockBefore1970RefusesThePreset) {
  clock.set_wall(base::Clock::WallTime(-1s));
  auto reply = set_scoped(expiring(10));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "系统时钟异常");
  EXPECT_EQ(lines, std::vector<std::string>{"remote_profile source=voice op=set_scoped result=rejected"});
}

// Everything that may change between the acceptance and the store write is looked at
// again right before the write; a change stores nothing and emits nothing.
TEST_F(KeyPresetTest, TheCommitCheckRepeatsTheChecksAtTheMomentOfStoring) {
  // Each case changes one thing inside during_save, after the request was built and accepted. The
  // refusal must then come from the check repeated just before the commit.
  const struct {
    const char* name;
    std::function<void(KeyPresetTest&)> meanwhile;
    const char* error;
  } cases[] = {
      {"deadline passed while waiting", [](KeyPresetTest& t) { t.clock.advance(31s); }, "按键预设请求已过期，请重新发起"},
      {"clock went back before 1970",
       [](KeyPresetTest& t) { t.clock.set_wall(base::Clock::WallTime(-10s)); }, "系统时钟异常"},
      {"remote reconnected",
       [](KeyPresetTest& t) {
         // The same model under a new generation counts as a changed connection.
         t.platform->set_connection(connection(model::ConnectionPhase::ready, model::RemoteModel::rc001, kGeneration + 1));
       },
       "遥控器连接已变化，请重试"},
      {"another model connected",
       [](KeyPresetTest& t) {
         t.platform->set_connection(connection(model::ConnectionPhase::ready, model::RemoteModel::g10, kGeneration));
       },
       "遥控器连接已变化，请重试"},
      {"link lost",
       [](KeyPresetTest& t) {
         // A reconnecting phase counts as not connected, even with the same model and generation.
         t.platform->set_connection(
             connection(model::ConnectionPhase::reconnecting, model::RemoteModel::rc001, kGeneration));
       },
       "遥控器连接已变化，请重试"},
      {"other window in front",
       [](KeyPresetTest& t) {
         // Only the hwnd differs here, which is enough to count as another window.
         windows::ForegroundApp other = notepad();
         other.hwnd = 0x9999;
         t.foreground = other;
       },
       "前台窗口已变化，未保存按键预设"},
      {"same window, other class",
       [](KeyPresetTest& t) { t.foreground->class_name = "Edit"; }, "前台窗口已变化，未保存按键预设"},
      {"no foreground window", [](KeyPresetTest& t) { t.foreground.reset(); }, "前台窗口已变化，未保存按键预设"},
  };
  const std::string before = fixtures::document_bytes(folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // State is restored at the start of each case because the previous case's change persists on
    // the fixture.
    foreground = notepad();
    platform->set_connection(connection(model::ConnectionPhase::ready, model::RemoteModel::rc001, kGeneration));
    clock.set_wall(base::Clock::WallTime(std::chrono::seconds(kNow)));
    // Captures the case by reference, which stays valid for this iteration of the loop.
    during_save = [this, &c] { c.meanwhile(*this); };
    Object fields = for_window(kNow + 30, notepad());
    fields.set("scope", "application");
    auto reply = set_scoped(std::move(fields));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(fixtures::document_bytes(folder()), before);
    EXPECT_TRUE(switched.empty());
  }
  // Waiting 29 seconds inside the save is still within the window.
  foreground = notepad();
  // The streaming phase also counts as connected. Advancing 29 seconds lands at kNow + 29, inside
  // the deadline.
  platform->set_connection(connection(model::ConnectionPhase::streaming, model::RemoteModel::rc001, kGeneration));
  clock.set_wall(base::Clock::WallTime(std::chrono::seconds(kNow)));
  during_save = [this] { clock.advance(29s); };
  auto reply = set_scoped(for_window(kNow + 30, notepad()));
  EXPECT_TRUE(reply) << reply.error();
}

TEST_F(KeyPresetTest, OnlyAConnectedXiaomiOrG10RemoteTakesPresetsAndTheRefusalIsNotLogged) {
  // A ready t1 remote is refused because of its model.
  platform->set_connection(connection(model::ConnectionPhase::ready, model::RemoteModel::t1, kGeneration));
  auto reply = set_scoped(expiring(kNow + 10));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "请先连接要修改的遥控器");
  // A connecting rc001 is refused because of its phase, and this applies to create_app_scene too.
  platform->set_connection(connection(model::ConnectionPhase::connecting, model::RemoteModel::rc001, kGeneration));
  reply = create_app_scene(for_window(kNow + 10, notepad()));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "请先连接要修改的遥控器");
  // Neither refusal writes a log line or reaches the save.
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(saves, 0);
}

// Turning off either switch or either permission gives one shared message. Unreadable permissions
// return the reader's own message instead.
TEST_F(KeyPresetTest, TheAssistantSwitchesAndBothPermissionsAreNeeded) {
  const struct {
    const char* name;
    std::function<void(KeyPresetTest&)> change;
    const char* error;
  } cases[] = {
      {"assistant off", [](KeyPresetTest& t) { t.modules.radezer = false; }, "请开启岚宝 AI、MCP 扩展及电脑控制和软件设置权限"},
      {"MCP off", [](KeyPresetTest& t) { t.modules.mcp = false; }, "请开启岚宝 AI、MCP 扩展及电脑控制和软件设置权限"},
      {"settings permission off", [](KeyPresetTest& t) { t.permissions.settings = false; },
       "请开启岚宝 AI、MCP 扩展及电脑控制和软件设置权限"},
      {"computer permission off", [](KeyPresetTest& t) { t.permissions.computer = false; },
       "请开启岚宝 AI、MCP 扩展及电脑控制和软件设置权限"},
      {"permissions unreadable", [](KeyPresetTest& t) { t.permissions_readable = false; }, "无法读取语音权限"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    modules.radezer = true;
    modules.mcp = true;
    // Permissions are reset to their default-constructed value, which grants what presets need,
    // before one field is cleared.
    permissions = {};
    permissions_readable = true;
    c.change(*this);
    // Lines are cleared each time so that exactly one rejected line per case is checked.
    lines.clear();
    auto reply = set_scoped(expiring(kNow + 10));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
    EXPECT_EQ(lines, std::vector<std::string>{"remote_profile source=voice op=set_scoped result=rejected"});
  }
  EXPECT_EQ(saves, 0);
}

// Without a scope, the active scene is used; here it is scene 0, the global scheme. The save moves
// the revision from 1 to 2 and logs it as saved.
TEST_F(KeyPresetTest, WithoutAScopeTheCurrentSceneIsBoundEvenWhenItIsTheGlobalScheme) {
  auto reply = set_scoped(expiring(kNow + 10));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply,
            R"({"button":"ok","data":{"action":{"chord":{"keys":["f5"]},"type":"shortcut"},"active":true,)"
            R"("automatic":true,"created":false,"enabled":true,"executable":null,"scene_name":"全局","scope":"active"},)"
            R"("id":"req-1","ok":true,"remote_model":"rc001"})");
  const model::Profile stored = stored_profile();
  EXPECT_EQ(stored.revision, 2u);
  EXPECT_EQ(stored.scenes[0].mappings.actions.at(RemoteButton::ok).double_,
            model::ButtonAction(model::ShortcutAction{model::KeyChord{{KeyCode::f5}}}));
  EXPECT_EQ(switched, std::vector<std::string>{"rc001"});  // once, though the scene did not change
  EXPECT_EQ(lines, std::vector<std::string>{"remote_profile source=voice op=set_scoped result=saved"});
}

// Scope names must match exactly: "Global" and "" are invalid. "scene" fails only because no
// application scene is active.
TEST_F(KeyPresetTest, ScopeRefusals) {
  const struct {
    const char* scope;
    const char* error;
  } cases[] = {
      {"scene", "当前没有生效的应用场景，可切到目标应用并按前台应用设置"},
      {"Global", "按键范围无效，请选择全局、当前场景或前台应用"},
      {"", "按键范围无效，请选择全局、当前场景或前台应用"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scope);
    Object fields = expiring(kNow + 10);
    fields.set("scope", c.scope);
    auto reply = set_scoped(std::move(fields));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  EXPECT_EQ(saves, 0);
}

TEST_F(KeyPresetTest, TheApplicationSchemeIsCreatedOnceAndBecomesCurrent) {
  Object fields = for_window(kNow + 10, notepad());
  // Even though "global" is sent as the scope, the reply reports "application".
  fields.set("scope", "global");  // ignored by create_app_scene
  fields.set("scene_name", "记事本");
  auto reply = create_app_scene(fields);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply,
            R"({"button":null,"data":{"action":null,"active":true,"automatic":true,"created":true,"enabled":true,)"
            R"("executable":"notepad.exe","scene_name":"记事本","scope":"application"},"id":"req-1","ok":true,)"
            R"("remote_model":"rc001"})");
  model::Profile stored = stored_profile();
  // A second scene is added and made active, with one rule matching notepad.exe.
  ASSERT_EQ(stored.scenes.size(), 2u);
  EXPECT_EQ(stored.active_scene, stored.scenes[1].id);
  ASSERT_EQ(stored.rules.size(), 1u);
  EXPECT_EQ(stored.rules[0].executable, "notepad.exe");

  // Repeating the same request reports created:false and adds no third scene.
  reply = create_app_scene(fields);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_NE(reply->find(R"("created":false)"), std::string::npos) << *reply;
  EXPECT_EQ(stored_profile().scenes.size(), 2u);

  // Bound in that scheme, with the open_app target resolved.
  Object bind = for_window(kNow + 10, notepad());
  bind.set("scope", "application");
  // A long press on menu in the application scope binds in the new scene, and the open_app target
  // is resolved to a full path before it is stored.
  auto bound = set_scoped(bind, KeyPresetBinding{.trigger = model::ButtonTrigger::long_,
                                                 .button = RemoteButton::menu,
                                                 .action = model::OpenAppAction{"wechat"}});
  ASSERT_TRUE(bound) << bound.error();
  EXPECT_NE(bound->find(R"("action":{"target":"C:\\Apps\\wechat.exe","type":"open_app"})"), std::string::npos)
      << *bound;
  stored = stored_profile();
  EXPECT_EQ(stored.scenes[1].mappings.actions.at(RemoteButton::menu).long_,
            model::ButtonAction(model::OpenAppAction{"C:\\Apps\\wechat.exe"}));
  // The global scene gets no menu binding, so the binding went only to the application scene.
  EXPECT_EQ(stored.scenes[0].mappings.actions.count(RemoteButton::menu), 0u);
}

TEST_F(KeyPresetTest, TheApplicationScopeNeedsTheRequestersWindowAndARealApplication) {
  // A desktop shell window and a process whose name ends in .com, which the application scope
  // refuses.
  windows::ForegroundApp desktop{.process = "explorer.exe", .class_name = "Progman", .hwnd = 0x10, .pid = 20};
  windows::ForegroundApp script{.process = "tool.com", .class_name = "Tool", .hwnd = 0x11, .pid = 21};
  const struct {
    const char* name;
    std::optional<windows::ForegroundApp> front;
    std::function<Object()> fields;
    const char* error;
  } cases[] = {
      {"no foreground", std::nullopt, [] { return for_window(kNow + 10, notepad()); }, "没有前台窗口"},
      {"window missing", notepad(),
       [] {
         Object o = expiring(kNow + 10);
         o.set("foreground_pid", std::uint64_t{4321});
         return o;
       },
       "岚宝没有提供目标窗口，请更新岚宝组件后重试"},
      {"pid as text", notepad(),
       [] {
         Object o = for_window(kNow + 10, notepad());
         o.set("foreground_pid", "4321");
         return o;
       },
       "岚宝没有提供目标进程，请更新岚宝组件后重试"},
      {"other window", notepad(),
       [] {
         windows::ForegroundApp f = notepad();
         f.pid = 1;
         return for_window(kNow + 10, f);
       },
       "发出按键预设命令后前台窗口已变化，未保存"},
      {"desktop", desktop, [desktop] { return for_window(kNow + 10, desktop); }, "请先切到要配置的应用窗口"},
      {"not an .exe", script, [script] { return for_window(kNow + 10, script); }, "请先切到要配置的应用窗口"},
  };
  const std::string before = fixtures::document_bytes(folder());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    foreground = c.front;
    auto reply = create_app_scene(c.fields());
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.error);
  }
  // None of the cases writes the document or reaches the save.
  EXPECT_EQ(fixtures::document_bytes(folder()), before);
  EXPECT_EQ(saves, 0);
}

TEST_F(KeyPresetTest, AnUnresolvedApplicationOrAFailedSaveIsTheAnswer) {
  // An unresolvable open_app target is refused with the resolver's own message.
  auto reply = set_scoped(expiring(kNow + 10), KeyPresetBinding{.trigger = model::ButtonTrigger::single,
                                                               .button = RemoteButton::ok,
                                                               .action = model::OpenAppAction{"missing"}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "所选应用路径不存在，请重新标定");

  // Stored meanwhile by someone else: the revision the preset read is stale.
  during_save = [this] {
    model::Profile p = fixtures::simple_profile();
    ASSERT_TRUE(commit_profile(folder(), "rc001", 1, p, false));
  };
  reply = set_scoped(expiring(kNow + 10));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "方案已变化，请刷新后重试；未覆盖现有配置");
  EXPECT_TRUE(switched.empty());
}

}  // namespace
}  // namespace quelto::app::profiles
