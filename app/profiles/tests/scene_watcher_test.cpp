/*
 * Tests SceneWatcher::tick against a fake platform and a scratch profile folder. A tick reads the
 * connection state, publishes scene status, and, for a ready remote whose profile is unlocked and
 * has an enabled rule, samples the foreground window twice. It then switches to the scene the
 * matching rule names, through the engine and a profile commit. The fixture wires SceneWatcherDeps
 * to recorders for log lines, switch events, tooltips, foreground reads and g10 helper restores.
 * The tests cover deferral when the engine refuses or when the foreground, connection or stored
 * revision changes before the commit check. They also cover activating the connected model first,
 * the return-key flag, the once-per-run g10 restore, and lock faults that make tick return stop.
 */
#include "app/profiles/scene_watcher.h"

#include <gtest/gtest.h>

#include <fstream>
#include <system_error>
#include <memory>
#include <string>
#include <vector>

#include "app/profiles/profile_document.h"
#include "app/profiles/scene_resolution.h"
#include "app/profiles/scene_store.h"
#include "app/profiles/tests/profile_fake_platform.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::profiles {
namespace {

using fixtures::single_key;
using profile_fakes::ProfileFakePlatform;
using RM = model::RemoteModel;
using Phase = model::ConnectionPhase;

// "g" (global, ok = escape) current, "w" (工作, ok = f5), a rule code.exe → w; unlocked.
model::Profile ruled_profile() {
  model::Profile p = fixtures::simple_profile();
  p.scenes.push_back(fixtures::scene("w", "工作"));
  // Scene w's ok key differs from g's, so engine_set comparisons can tell which scene the engine
  // was given.
  p.scenes[1].mappings.actions[model::RemoteButton::ok] = single_key(model::KeyCode::f5);
  p.rules.push_back(fixtures::rule("r1", "code.exe", "", "w"));
  return p;
}

windows::ForegroundApp app_window(std::string exe, winport::WindowHandle hwnd = 7) {
  // Tests change only hwnd to make the foreground count as changed while the same process, and so
  // the same rule, still matches.
  return windows::ForegroundApp{.process = std::move(exe), .class_name = "Chrome_WidgetWin_1", .hwnd = hwnd, .pid = 99};
}

class SceneWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both locks are reset because a broken lock would otherwise carry into the next test.
    reset_scene_store_lock_for_tests();
    reset_scene_switch_lock_for_tests();
    write(ruled_profile(), "rc001");
    // The last value, 80, is what appears as battery_level in the status file. A later test
    // changes the other number from 5 to 6 to make the connection count as changed.
    platform_->set_connection(RM::rc001, Phase::ready, 5, 80);
  }
  void TearDown() override { reset_scene_switch_lock_for_tests(); }

  void write(const model::Profile& p, const std::string& active) {
    ASSERT_TRUE(write_remote_profiles(dir_.path(), fixtures::document_of(p, active)));
  }
  model::ProfileStore document() { return read_remote_profiles(dir_.path()).value(); }

  SceneWatcherDeps deps() {
    SceneWatcherDeps d;
    d.context = SceneContext{.platform = platform_,
                             .store = fixtures::store_in(dir_.path()),
                             .log = [this](std::string line) { lines_.push_back(std::move(line)); },
                             .vox3_recording = {}};
    // Each read is counted, and on_read_ is called with the count before answering, so a test can
    // change foreground_ at a chosen read; an empty foreground_ makes the read fail.
    d.read_foreground = [this]() -> base::Expected<windows::ForegroundApp, std::string> {
      ++foreground_reads_;
      if (on_read_) on_read_(foreground_reads_);
      if (!foreground_) return base::fail(std::string("没有前台窗口"));
      return *foreground_;
    };
    d.emit_switched = [this](std::string_view m) { switched_.emplace_back(m); };
    d.status.folder = dir_.path() / "shared";
    d.status.pid = 1;
    // With no capsule window, no status events are emitted, so only the file and tooltips show
    // what was published.
    d.status.capsule_exists = [] { return false; };
    d.status.post_tooltip = [this](std::string t) { tooltips_.push_back(std::move(t)); };
    // Counts restore requests instead of starting any helper.
    d.restore_g10_helper = [this](settings::SettingsStore, std::shared_ptr<PlatformBackend>) { ++g10_restores_; };
    return d;
  }
  // Deps are rebuilt on each tick while watcher_ keeps its own state from tick to tick.
  SceneWatcher::Next tick() { return watcher_.tick(deps()); }
  std::string status_file() { return quelto::testing::read_file(dir_.path() / "shared" / kSceneStatusFileName); }

  quelto::testing::ScratchDir dir_;
  std::shared_ptr<ProfileFakePlatform> platform_ = std::make_shared<ProfileFakePlatform>();
  SceneWatcher watcher_;
  std::optional<windows::ForegroundApp> foreground_ = app_window("code.exe");
  std::function<void(int)> on_read_;
  int foreground_reads_ = 0;
  std::vector<std::string> lines_;
  std::vector<std::string> switched_;
  std::vector<std::string> tooltips_;
  int g10_restores_ = 0;
};

TEST_F(SceneWatcherTest, SwitchesToTheSceneTheForegroundRuleNames) {
  ASSERT_EQ(tick(), SceneWatcher::Next::go_on);
  EXPECT_EQ(lines_, std::vector<std::string>{"remote_profile source=foreground model=rc001 result=switched"});
  EXPECT_EQ(switched_, std::vector<std::string>{"rc001"});
  const model::Profile stored = document().profiles.at("rc001");
  EXPECT_EQ(stored.active_scene, "w");
  EXPECT_EQ(stored.revision, 2u);
  // The engine received exactly the validated form of the stored scene, so the engine and the
  // document agree.
  EXPECT_EQ(platform_->engine_set(RM::rc001), validated_scene(stored));
  // The status went out twice: the old scene, then the new one.
  EXPECT_EQ(tooltips_, (std::vector<std::string>{"岚咏 · 按键：全局", "岚咏 · 按键：工作"}));
  EXPECT_EQ(status_file(), R"({"battery_level":80,"label":"工作","pid":1,"return_key_unavailable":false})");
  EXPECT_EQ(foreground_reads_, 3);  // two samples and the commit check's

  // Settled: the next tick reads the foreground once and changes nothing.
  ASSERT_EQ(tick(), SceneWatcher::Next::go_on);
  // The active scene already matches the rule, so no switch happens and no line is logged; the
  // unchanged status publishes no new tooltip.
  EXPECT_EQ(lines_.size(), 1u);
  EXPECT_EQ(foreground_reads_, 4);
  EXPECT_EQ(tooltips_.size(), 2u);
}

TEST_F(SceneWatcherTest, EngineRefusalDefersAndALaterTickSwitches) {
  const std::string before = fixtures::document_bytes(dir_.path());
  // While the engine refuses, the tick logs deferred, leaves the document byte for byte, and has
  // still published the status of the current scene.
  platform_->refuse_scenes("按键手势尚未结束，场景未切换");
  tick();
  EXPECT_EQ(lines_, std::vector<std::string>{"remote_profile source=foreground model=rc001 result=deferred"});
  EXPECT_TRUE(switched_.empty());
  EXPECT_EQ(fixtures::document_bytes(dir_.path()), before);
  EXPECT_EQ(tooltips_, std::vector<std::string>{"岚咏 · 按键：全局"});

  platform_->refuse_scenes(std::nullopt);
  tick();
  EXPECT_EQ(lines_.back(), "remote_profile source=foreground model=rc001 result=switched");
  EXPECT_EQ(document().profiles.at("rc001").active_scene, "w");
}

TEST_F(SceneWatcherTest, ChangesBetweenTheReadsStopTheSwitch) {
  // The foreground moves between the tick's two samples: no switch, no line.
  on_read_ = [this](int n) {
    // The second sample differs only by window handle, which is enough to abandon the switch
    // without logging.
    if (n == 2) foreground_ = app_window("code.exe", 8);
  };
  tick();
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(document().profiles.at("rc001").active_scene, "g");

  // The foreground moves before the engine's commit check: deferred.
  foreground_reads_ = 0;
  on_read_ = [this](int n) {
    if (n == 3) foreground_ = app_window("code.exe", 9);
  };
  tick();
  EXPECT_EQ(lines_, std::vector<std::string>{"remote_profile source=foreground model=rc001 result=deferred"});

  // The connection changes before the check: deferred too.
  on_read_ = {};
  // The hook runs just before the commit check; changing 5 to 6 makes the connection differ from
  // what the tick sampled.
  platform_->before_commit([this] { platform_->set_connection(RM::rc001, Phase::ready, 6, 80); });
  tick();
  EXPECT_EQ(lines_.back(), "remote_profile source=foreground model=rc001 result=deferred");

  // A profile change stored between the read and the check: deferred, then the next tick
  // works on the changed profile.
  platform_->before_commit([this] {
    // This commit raises the stored revision from 1 to 2, so the watcher's commit, based on
    // revision 1, is deferred; the next tick switches at revision 3.
    ASSERT_TRUE(commit_profile(dir_.path(), "rc001", 1, document().profiles.at("rc001"), false));
  });
  tick();
  EXPECT_EQ(lines_.back(), "remote_profile source=foreground model=rc001 result=deferred");
  platform_->before_commit({});
  tick();
  EXPECT_EQ(lines_.back(), "remote_profile source=foreground model=rc001 result=switched");
  EXPECT_EQ(document().profiles.at("rc001").revision, 3u);
  EXPECT_TRUE(platform_->updates().empty());
}

TEST_F(SceneWatcherTest, NoRemotePublishesOnceAndHeldButtonsOrVoiceDoNothing) {
  // With no remote, the status has null label and battery; the second tick sees the same input, so
  // only one tooltip is posted.
  platform_->set_connection(RM::rc001, Phase::idle);
  tick();
  tick();
  EXPECT_EQ(status_file(), R"({"battery_level":null,"label":null,"pid":1,"return_key_unavailable":false})");
  EXPECT_EQ(tooltips_, std::vector<std::string>{"岚咏 · 遥控器未连接"});
  // An unhandled model counts as none.
  platform_->set_connection(RM::t1, Phase::ready);
  tick();
  EXPECT_EQ(tooltips_.size(), 1u);

  // Streaming and draining phases publish nothing and read no foreground; the next check covers
  // these ticks too.
  for (Phase busy : {Phase::streaming, Phase::draining}) {
    platform_->set_connection(RM::rc001, busy);
    tick();
  }
  platform_->set_connection(RM::rc001, Phase::ready);
  // A held button also skips the tick entirely, without publishing or reading the foreground.
  platform_->set_held({model::RemoteButton::ok});
  tick();
  EXPECT_EQ(tooltips_.size(), 1u);  // nothing published
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(foreground_reads_, 0);

  // Once the button is released, the same state switches at once.
  platform_->set_held({});
  tick();
  EXPECT_EQ(lines_, std::vector<std::string>{"remote_profile source=foreground model=rc001 result=switched"});
}

TEST_F(SceneWatcherTest, LockedOrRuleLessProfilesArePublishedButNeverSwitched) {
  model::Profile locked = ruled_profile();
  locked.locked = true;
  model::Profile disabled = ruled_profile();
  disabled.rules[0].enabled = false;
  // A locked profile, or one whose only rule is disabled, is published but never sampled. Both
  // publish the same label, so only one tooltip appears.
  for (const model::Profile& p : {locked, disabled}) {
    write(p, "rc001");
    tick();
    EXPECT_EQ(document().profiles.at("rc001").active_scene, "g");
  }
  EXPECT_EQ(foreground_reads_, 0);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(tooltips_, std::vector<std::string>{"岚咏 · 按键：全局"});
}

TEST_F(SceneWatcherTest, AnUnavailableForegroundLeadsBackToTheGlobalScheme) {
  model::Profile in_w = ruled_profile();
  in_w.active_scene = "w";
  write(in_w, "rc001");
  // A failed foreground read leads back to g and is logged with its own source.
  foreground_.reset();
  tick();
  EXPECT_EQ(lines_, std::vector<std::string>{"remote_profile source=foreground_unavailable model=rc001 result=switched"});
  EXPECT_EQ(document().profiles.at("rc001").active_scene, "g");
}

TEST_F(SceneWatcherTest, TheConnectedModelBecomesTheActiveModelFirst) {
  // rc003 is active in the document, but rc001 is connected. The process matches no rule, so only
  // the activation happens, with one engine request for rc001.
  write(ruled_profile(), "rc003");
  foreground_ = app_window("notepad.exe");
  tick();
  EXPECT_EQ(document().active_model, "rc001");
  EXPECT_EQ(platform_->scene_requests(), std::vector<RM>{RM::rc001});
  EXPECT_EQ(tooltips_, std::vector<std::string>{"岚咏 · 按键：全局"});

  // A refused activation ends the tick: nothing published.
  write(ruled_profile(), "rc003");
  // The battery changes to 70 so that any publication would add a tooltip; none appears because
  // the refused activation ends the tick.
  platform_->set_connection(RM::rc001, Phase::ready, 5, 70);
  platform_->refuse_scenes("按键引擎已停止");
  tick();
  EXPECT_EQ(document().active_model, "rc003");
  EXPECT_EQ(tooltips_.size(), 1u);
}

// The activation's commit checks the revision its scene was read at: a save stored while
// the engine had the request (the lock is not held across it) refuses the activation, and
// the next tick activates with the saved scene.
TEST_F(SceneWatcherTest, AnActivationReadBeforeASaveIsRefusedAndRetried) {
  write(ruled_profile(), "rc003");
  foreground_ = app_window("notepad.exe");
  model::Profile saved = document().profiles.at("rc001");
  saved.scenes[0].mappings.actions[model::RemoteButton::ok] = single_key(model::KeyCode::f9);
  // The hook clears itself so it fires only during this tick. It stores a save that maps ok to f9,
  // moving rc001 from revision 1 to 2.
  platform_->before_commit([&] {
    platform_->before_commit({});
    ASSERT_TRUE(commit_profile(dir_.path(), "rc001", 1, saved, false));
  });
  EXPECT_EQ(tick(), SceneWatcher::Next::go_on);
  EXPECT_EQ(document().active_model, "rc003");
  // The engine still holds the scene read before the save, and the activation was refused.
  EXPECT_NE(platform_->engine_set(RM::rc001), validated_scene(document().profiles.at("rc001")));
  EXPECT_TRUE(tooltips_.empty());

  tick();
  EXPECT_EQ(document().active_model, "rc001");
  EXPECT_EQ(platform_->engine_set(RM::rc001), validated_scene(document().profiles.at("rc001")));
  // The retried activation uses the saved scene and does not raise the revision, which stays at
  // the save's 2.
  EXPECT_EQ(document().profiles.at("rc001").revision, 2u);
}

// A fault inside the tick breaks the lock, says so, and ends the watcher.
TEST_F(SceneWatcherTest, AFaultUnderTheLockIsLoggedAndStopsTheWatcher) {
  // g10 is connected and the restore file holds true, so the tick calls the restore helper, which
  // throws.
  platform_->set_connected_models({RM::g10});
  std::ofstream(dir_.path() / "g10-restore.json") << "true";
  SceneWatcherDeps faulty = deps();
  faulty.restore_g10_helper = [](settings::SettingsStore, std::shared_ptr<PlatformBackend>) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread refused");
  };
  // The fault is logged once and tick returns stop; the later tick, with normal deps, also stops
  // because the lock stays broken.
  EXPECT_EQ(watcher_.tick(faulty), SceneWatcher::Next::stop);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with(
      "remote_profile action=lock_broken lock=scene_switch reason=internal_fault detail=thread refused"))
      << lines_[0];
  EXPECT_EQ(tick(), SceneWatcher::Next::stop);
}

TEST_F(SceneWatcherTest, ReturnKeyFlagFollowsTheEnhancedHelperOfXiaomiRemotes) {
  // With the enhanced phase reported as failed, the flag is true while rc001 is connected;
  // connecting g10 clears it, so the flag depends on the connected model as well as the phase.
  platform_->set_enhanced_phase("failed");
  foreground_ = app_window("notepad.exe");
  tick();
  EXPECT_EQ(status_file(), R"({"battery_level":80,"label":"全局","pid":1,"return_key_unavailable":true})");
  platform_->set_connection(RM::g10, Phase::ready, 5, 80);
  tick();
  EXPECT_EQ(status_file(), R"({"battery_level":80,"label":"全局","pid":1,"return_key_unavailable":false})");
}

TEST_F(SceneWatcherTest, G10HelperRestoreIsHandledOncePerRun) {
  platform_->set_connected_models({RM::g10});
  tick();  // no g10-restore.json: asked again next tick
  EXPECT_EQ(g10_restores_, 0);
  std::ofstream(dir_.path() / "g10-restore.json") << "true";
  tick();
  EXPECT_EQ(g10_restores_, 1);
  // Disconnecting and reconnecting g10 within the same watcher does not ask for another restore.
  platform_->set_connected_models({});
  tick();
  platform_->set_connected_models({RM::g10});
  tick();
  EXPECT_EQ(g10_restores_, 1);

  // A helper already running is left alone, and that counts as handled.
  SceneWatcher fresh;
  platform_->set_g10_helper_running(true);
  // A new watcher has not handled the restore yet, but it finds the helper already running and
  // requests no restore.
  fresh.tick(deps());
  EXPECT_EQ(g10_restores_, 1);
}

TEST_F(SceneWatcherTest, ABrokenSwitchingLockStopsTheWatcher) {
  // Unlike with_scene_store, with_scene_switch rethrows the fault, yet its lock stays broken, so
  // the tick stops without publishing anything.
  EXPECT_THROW(with_scene_switch([]() -> bool { throw std::runtime_error("fault"); }), std::runtime_error);
  EXPECT_EQ(tick(), SceneWatcher::Next::stop);
  EXPECT_TRUE(tooltips_.empty());
}

}  // namespace
}  // namespace quelto::app::profiles
