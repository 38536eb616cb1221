/*
 * Tests for saving and reading remote profiles through the scene service, against a scratch
 * document and a fake platform. Each test writes a two-scene profile document with rc003 active
 * and a ready connection, then calls `save_remote_profile` with an expected revision and checks
 * the stored document, the fake engine's set and the log lines. A save that changes live bindings
 * goes through the engine, which runs the store inside its commit. Other saves store directly. Two
 * process-wide locks guard stores and scene switches; they are reset around every test, because
 * one test breaks the switching lock on purpose.
 */
#include "app/profiles/scene_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <utility>
#include <memory>
#include <thread>
#include <string>
#include <vector>

#include "app/profiles/profile_document.h"
#include "app/profiles/scene_resolution.h"
#include "app/profiles/tests/profile_fake_platform.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "test-support/joining_thread.h"

namespace quelto::app::profiles {
namespace {

using fixtures::single_key;
using profile_fakes::ProfileFakePlatform;
using RM = model::RemoteModel;

// Error expected whenever the revision a save was based on is no longer the stored one.
constexpr std::string_view kStale = "方案已变化，请刷新后重试；未覆盖现有配置";

// Two scenes: the global "g" (ok = escape) and "w" (ok = f5), "g" current.
model::Profile two_scene_profile() {
  model::Profile p = fixtures::simple_profile();
  p.scenes.push_back(fixtures::scene("w", "工作"));
  p.scenes[1].mappings.actions[model::RemoteButton::ok] = single_key(model::KeyCode::f5);
  return p;
}

class SceneServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Both locks are process-wide, so one test's broken or held lock would otherwise carry into
    // the next.
    reset_scene_store_lock_for_tests();
    reset_scene_switch_lock_for_tests();
    write("rc003");
    platform_->set_connection(RM::rc003, model::ConnectionPhase::ready);
  }
  // The switching lock is reset again at the end, so a lock broken by a test does not outlive that
  // test.
  void TearDown() override { reset_scene_switch_lock_for_tests(); }

  void write(const std::string& active) {
    ASSERT_TRUE(write_remote_profiles(dir_.path(), fixtures::document_of(two_scene_profile(), active)));
  }
  SceneContext context() {
    return SceneContext{.platform = platform_,
                        .store = fixtures::store_in(dir_.path()),
                        .log = [this](std::string line) { lines_.push_back(std::move(line)); },
                        .vox3_recording = [this] { return vox3_recording_; }};
  }
  model::Profile stored(std::string_view model) {
    return read_remote_profiles(dir_.path()).value().profiles.at(std::string(model));
  }
  base::Expected<model::ProfileSnapshot, std::string> save(std::string model, model::Profile p,
                                                            std::uint64_t revision = 1, PreCommitCheck check = {}) {
    return save_remote_profile(context(), std::move(model), revision, std::move(p), std::move(check));
  }
  // The stored profile of `model` with the current scene's ok bound to `key`.
  model::Profile rebound(std::string_view model, model::KeyCode key) {
    model::Profile p = stored(model);
    p.scenes[0].mappings.actions[model::RemoteButton::ok] = single_key(key);
    return p;
  }

  quelto::testing::ScratchDir dir_;
  std::shared_ptr<ProfileFakePlatform> platform_ = std::make_shared<ProfileFakePlatform>();
  std::vector<std::string> lines_;
  bool vox3_recording_ = false;
};

TEST_F(SceneServiceTest, SaveRaisesTheRevisionAndRefusesTheSameRevisionAgain) {
  model::Profile renamed = stored("rc003");
  renamed.scenes[1].name = "办公";
  auto saved = save("rc003", renamed);
  ASSERT_TRUE(saved) << saved.error();
  // The save was based on revision 1 and stores revision 2.
  EXPECT_EQ(saved->profile.revision, 2u);
  EXPECT_EQ(saved->model, "rc003");
  EXPECT_EQ(saved->active_model, "rc003");
  EXPECT_EQ(lines_, std::vector<std::string>{"remote_profile source=explicit model=rc003 revision=2 result=saved"});
  // Only a name changed: the engine is not asked.
  EXPECT_TRUE(platform_->scene_requests().empty());
  EXPECT_TRUE(platform_->updates().empty());

  const std::string before = fixtures::document_bytes(dir_.path());
  renamed.scenes[1].name = "再改";
  // A second save still based on revision 1 is stale now that 2 is stored; the document bytes and
  // the log stay as they were.
  auto again = save("rc003", renamed);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), kStale);
  EXPECT_EQ(fixtures::document_bytes(dir_.path()), before);
  EXPECT_EQ(lines_.size(), 1u);
}

TEST_F(SceneServiceTest, ChangedLiveBindingsGoThroughTheEngineWhichCommitsThem) {
  auto saved = save("rc003", rebound("rc003", model::KeyCode::f2));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(platform_->scene_requests(), std::vector<RM>{RM::rc003});
  // The engine receives the validated scene of what was stored, so the engine's set and the stored
  // profile agree.
  EXPECT_EQ(platform_->engine_set(RM::rc003), validated_scene(stored("rc003")));
  EXPECT_EQ(stored("rc003").revision, 2u);
  EXPECT_EQ(saved->profile, stored("rc003"));
}

TEST_F(SceneServiceTest, EngineOrCommitRefusalStoresNothingAndKeepsTheEngineSet) {
  const model::ButtonMappings engine_before = platform_->engine_set(RM::rc003);
  const std::string before = fixtures::document_bytes(dir_.path());

  platform_->refuse_scenes("按键手势尚未结束，场景未切换");
  auto refused = save("rc003", rebound("rc003", model::KeyCode::f2));
  ASSERT_FALSE(refused);
  // The engine's refusal text is returned as it is.
  EXPECT_EQ(refused.error(), "按键手势尚未结束，场景未切换");

  // A change stored in between (another revision) fails the engine's commit check.
  platform_->refuse_scenes(std::nullopt);
  // This hook runs inside the engine's commit and stores revision 2 first, so the save's own
  // commit, still expecting revision 1, must fail.
  platform_->before_commit([this] {
    model::Profile p = stored("rc003");
    ASSERT_TRUE(commit_profile(dir_.path(), "rc003", 1, p, false));
  });
  auto stale = save("rc003", rebound("rc003", model::KeyCode::f3));
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error(), kStale);
  EXPECT_EQ(stored("rc003").revision, 2u);  // only the change in between
  EXPECT_EQ(platform_->engine_set(RM::rc003), engine_before);
  // The document did change, but only through the hook's commit; the stale save adds no log line.
  EXPECT_NE(fixtures::document_bytes(dir_.path()), before);
  EXPECT_TRUE(lines_.empty());
}

TEST_F(SceneServiceTest, SavesWaitForHeldButtonsVoiceAndVox3Recording) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
  };
  const std::vector<Case> cases = {
      {"held button", [this] { platform_->set_held({model::RemoteButton::ok}); }},
      {"streaming", [this] { platform_->set_connection(RM::rc003, model::ConnectionPhase::streaming); }},
      {"draining", [this] { platform_->set_connection(RM::rc003, model::ConnectionPhase::draining); }},
      {"vox3 recording", [this] { vox3_recording_ = true; }},
  };
  const std::string before = fixtures::document_bytes(dir_.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    // Each cause on its own blocks a binding change; state is put back after every case so the
    // next case tests only its own cause.
    auto refused = save("rc003", rebound("rc003", model::KeyCode::f2));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), kReleaseButtonsFirst);
    EXPECT_EQ(fixtures::document_bytes(dir_.path()), before);
    platform_->set_held({});
    platform_->set_connection(RM::rc003, model::ConnectionPhase::ready);
    vox3_recording_ = false;
  }
  // No refused save reached the engine.
  EXPECT_TRUE(platform_->scene_requests().empty());
}

TEST_F(SceneServiceTest, ProfilesOfOtherModelsNeverReplaceTheLiveEnginesSet) {
  platform_->install(RM::rc003, validated_scene(stored("rc003")));
  const model::ButtonMappings live = platform_->engine_set(RM::rc003);

  // rc001 shares the Xiaomi engine with the active rc003: stored, the engine left alone.
  ASSERT_TRUE(save("rc001", rebound("rc001", model::KeyCode::f7)));
  EXPECT_EQ(stored("rc001").revision, 2u);
  EXPECT_EQ(platform_->engine_set(RM::rc003), live);
  // vox3 has no engine.
  ASSERT_TRUE(save("vox3", rebound("vox3", model::KeyCode::f8)));
  EXPECT_TRUE(platform_->updates().empty());
  // The G10 engine is not the live one: it gets the saved scene.
  ASSERT_TRUE(save("g10", rebound("g10", model::KeyCode::f9)));
  // An engine that is not live is sent the saved scene through `updates()`, not through a scene
  // request.
  ASSERT_EQ(platform_->updates().size(), 1u);
  EXPECT_EQ(platform_->updates()[0].model, RM::g10);
  EXPECT_EQ(platform_->updates()[0].mappings, validated_scene(stored("g10")));
  EXPECT_TRUE(platform_->scene_requests().empty());

  // With the G10 active, an rc003 save goes to the Xiaomi engine.
  write("g10");
  // Once the document makes g10 active, rc003's engine is no longer live, so its save becomes an
  // update as well.
  ASSERT_TRUE(save("rc003", rebound("rc003", model::KeyCode::f10)));
  ASSERT_EQ(platform_->updates().size(), 2u);
  EXPECT_EQ(platform_->updates()[1].model, RM::rc003);
}

TEST_F(SceneServiceTest, PreCommitCheckRunsOnceRightBeforeTheStoreAndCanAbortIt) {
  int runs = 0;
  PreCommitCheck counted = [&runs]() -> base::Expected<void, std::string> {
    ++runs;
    return {};
  };
  // Way b: run on the calling thread.
  model::Profile renamed = stored("rc003");
  renamed.scenes[1].name = "改名";
  // A name-only change stores without the engine, and the check runs once before the store.
  ASSERT_TRUE(save("rc003", renamed, 1, counted));
  EXPECT_EQ(runs, 1);
  // Way c: run inside the engine's commit.
  ASSERT_TRUE(save("rc003", rebound("rc003", model::KeyCode::f4), 2, counted));
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(platform_->scene_requests().size(), 1u);

  // A failing check stores nothing and leaves the engine's set.
  const model::ButtonMappings engine_before = platform_->engine_set(RM::rc003);
  auto refused = save("rc003", rebound("rc003", model::KeyCode::f6), 3,
                      []() -> base::Expected<void, std::string> { return base::fail(std::string("按键预设已过期")); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "按键预设已过期");
  // The failing check leaves revision 3 stored by the previous save.
  EXPECT_EQ(stored("rc003").revision, 3u);
  EXPECT_EQ(platform_->engine_set(RM::rc003), engine_before);

  // With a check, a profile of a model that is not active is refused.
  auto switching = save("rc001", rebound("rc001", model::KeyCode::f6), 1, counted);
  ASSERT_FALSE(switching);
  EXPECT_EQ(switching.error(), "当前遥控器正在切换，请稍后重试");
  EXPECT_EQ(runs, 2);
}

TEST_F(SceneServiceTest, InvalidBindingsAndProfilesAreRefusedBeforeAnything) {
  model::Profile five_keys = stored("rc003");
  model::ButtonActionsCells cells;
  cells.single = model::ShortcutAction{model::KeyChord{
      {model::KeyCode::a, model::KeyCode::b, model::KeyCode::c, model::KeyCode::d, model::KeyCode::e}}};
  // Five keys on the scheme's menu cell exceed the four-key limit named in the error.
  five_keys.scenes[1].mappings.actions[model::RemoteButton::menu] = cells;
  auto refused = save("rc003", five_keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a shortcut may contain at most 4 keys, got 5");

  model::Profile no_current = stored("rc003");
  no_current.active_scene = "missing";
  EXPECT_FALSE(save("rc003", no_current));
  // A current scene that does not exist is refused, and nothing is stored.
  EXPECT_EQ(stored("rc003").revision, 1u);

  // "t1" is not a profile model, even with a valid profile.
  auto unknown = save("t1", stored("rc003"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "未知设备型号");
}

// A save waits for a running watcher tick (which holds the switching lock), and then sees
// what the tick stored.
TEST_F(SceneServiceTest, ASaveWaitsForTheSwitchingLock) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool let_go = false;
  // The release may come from the test or from a thread's cleanup; `exchange` makes sure the
  // promise is set at most once.
  auto release_once = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };
  std::promise<void> held;
  std::future<void> is_held = held.get_future();
  quelto::testing::JoiningThread tick(
      [&] {
        (void)with_scene_switch([&] {
          held.set_value();
          released.wait();
          model::Profile p = stored("rc003");
          p.active_scene = "w";
          // Inside the lock the tick stores active scene "w" at revision 1, which raises the
          // stored revision to 2.
          return commit_profile(dir_.path(), "rc003", 1, p, true).has_value();
        });
      },
      release_once);
  // The save starts only after the tick holds the lock, so it must wait for it.
  ASSERT_EQ(is_held.wait_for(quelto::testing::kPatience), std::future_status::ready);
  quelto::testing::TestTask<base::Expected<model::ProfileSnapshot, std::string>> saving(
      [&] { return save("rc003", rebound("rc003", model::KeyCode::f2)); }, release_once);
  // A save that did not wait for the tick would succeed; it is refused as stale below, having
  // seen what the tick stored.
  release_once();
  EXPECT_TRUE(tick.join());
  auto saved = saving.get();
  ASSERT_FALSE(saved);
  // The save, based on revision 1, sees the tick's revision 2 and is stale; the tick's scene
  // choice stays stored.
  EXPECT_EQ(saved.error(), kStale);
  EXPECT_EQ(stored("rc003").active_scene, "w");
}

// The engine's round trip runs without the switching lock: while one save waits for a stuck
// engine, another is decided and stored; the stuck one's commit then finds the revision
// moved on and stores nothing, and the engine keeps its set.
TEST_F(SceneServiceTest, ASaveWaitingForTheEngineHoldsNoOtherSaveBack) {
  platform_->install(RM::rc003, validated_scene(stored("rc003")));
  const model::ButtonMappings engine_before = platform_->engine_set(RM::rc003);
  std::promise<void> in_engine;
  std::promise<void> release;
  bool let_go = false;
  auto release_once = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };
  // This hook stops the first save inside the engine's commit until released, holding no switching
  // lock.
  platform_->before_commit([&, released = release.get_future().share()] {
    in_engine.set_value();
    released.wait();
  });
  quelto::testing::TestTask<base::Expected<model::ProfileSnapshot, std::string>> stuck(
      [&] { return save("rc003", rebound("rc003", model::KeyCode::f2)); }, release_once);
  ASSERT_EQ(in_engine.get_future().wait_for(quelto::testing::kPatience), std::future_status::ready);

  model::Profile renamed = stored("rc003");
  renamed.scenes[1].name = "办公";
  // This rename is stored at revision 2 while the first save is still stuck.
  auto other = save("rc003", renamed);  // would wait for good if the lock were held
  ASSERT_TRUE(other) << other.error();
  EXPECT_EQ(other->profile.revision, 2u);

  release_once();
  // Released, the stuck save finds revision 2 and stores nothing; only the rename's line is
  // logged.
  auto late = stuck.get();
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), kStale);
  EXPECT_EQ(stored("rc003").scenes[1].name, "办公");
  EXPECT_EQ(platform_->engine_set(RM::rc003), engine_before);
  EXPECT_EQ(lines_, std::vector<std::string>{"remote_profile source=explicit model=rc003 revision=2 result=saved"});
}

TEST_F(SceneServiceTest, ABrokenSwitchingLockRefusesEverySave) {
  // A throw inside the locked section propagates to the caller and logs the broken lock once.
  EXPECT_THROW(with_scene_switch([]() -> bool { throw std::runtime_error("fault"); }, context().log),
               std::runtime_error);
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "remote_profile action=lock_broken lock=scene_switch reason=internal_fault detail=fault"});
  auto refused = save("rc003", stored("rc003"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kSceneServiceBusy);
  // After that, every save fails with `kSceneServiceBusy` and the lock runs nothing, until the
  // reset in TearDown.
  EXPECT_FALSE(with_scene_switch([] { return true; }).has_value());
}

TEST_F(SceneServiceTest, GetCreatesTheDocumentOnFirstUseAndKnowsOnlyProfileModels) {
  quelto::testing::ScratchDir empty;
  // An empty folder gets a document on first read, with rc003 as the active model.
  auto first = get_remote_profile(fixtures::store_in(empty.path()), "rc001");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->active_model, "rc003");
  EXPECT_TRUE(remote_profiles_exist(empty.path()));
  // Model names match exactly: "RC001" is refused like any unknown name.
  for (const char* model : {"t1", "q5", "unknown", "RC001"}) {
    auto refused = get_remote_profile(fixtures::store_in(empty.path()), model);
    ASSERT_FALSE(refused) << model;
    EXPECT_EQ(refused.error(), "未知设备型号");
  }
}

}  // namespace
}  // namespace quelto::app::profiles
