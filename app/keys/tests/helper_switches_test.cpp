/*
 * Tests for the enhanced-keys switch and the G10 takeover switch, run against a fake platform that
 * records helper calls and holds helper statuses behind a mutex. The fixture builds dependency
 * bundles whose component job, install check, scene check and log are lambdas that read fixture
 * fields, so each test steers outcomes by setting those fields before a call. Tests check the
 * returned status, the side files written in a scratch directory, the recorded platform calls and
 * the status reported afterwards. One test also covers a request that is blocked on another
 * thread.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <future>
#include <utility>
#include <set>
#include <thread>

#include "app/keys/enhanced_keys_switch.h"
#include "app/keys/g10_takeover.h"
#include "app/platform/not_started_platform.h"
#include "app/profiles/profile_document.h"
#include "app/profiles/scene_resolution.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "app/profiles/scene_store.h"
#include "app/settings/side_files.h"
#include "base/file_read.h"
#include "test-support/scratch_dir.h"
#include "test-support/joining_thread.h"

namespace quelto::app::keys {
namespace {

namespace fs = std::filesystem;
using model::KeyHelperStatus;
using model::RemoteButton;
using model::RemoteModel;

// The helper operations as the two switches see them; the rest answers as a platform that
// has not started.
class HelperPlatform final : public NotStartedPlatform {
 public:
  // The log callback given to the base class ignores every line.
  HelperPlatform() : NotStartedPlatform([](std::string) {}) {}

  // Every override locks m before touching the fields below, so a switch running on a second
  // thread can call in while the test thread is also active.
  mutable std::mutex m;
  std::set<RemoteModel> connected;
  KeyHelperStatus enhanced;
  KeyHelperStatus g10;
  std::optional<std::string> start_error;
  std::vector<std::string> calls;
  std::vector<std::pair<RemoteModel, model::ButtonMappings>> updates;

  bool model_connected(RemoteModel model) const override {
    std::lock_guard g(m);
    return connected.contains(model);
  }
  KeyHelperStatus enhanced_helper_status() const override {
    std::lock_guard g(m);
    return enhanced;
  }
  KeyHelperStatus g10_helper_status() const override {
    std::lock_guard g(m);
    return g10;
  }
  void stop_g10_keys() override {
    std::lock_guard g(m);
    calls.push_back("stop_g10_keys");
    // Stopping keeps the report count and uses the same stopped text as kStopped, so a stop after
    // zero reports compares equal to kStopped.
    g10 = {.running = false, .phase = "stopped", .detail = "增强按键已关闭", .reports = g10.reports};
  }
  void stop_enhanced_keys() override {
    std::lock_guard g(m);
    calls.push_back("stop_enhanced_keys");
    enhanced = {.running = false, .phase = "stopped", .detail = "增强按键已关闭", .reports = enhanced.reports};
  }
  MessageResult<KeyHelperStatus> start_g10_keys(std::string runtime, std::string script) override {
    std::lock_guard g(m);
    calls.push_back("start_g10_keys " + runtime + " " + script);
    // With start_error set, the call is still recorded, but the status is left as it was and the
    // error text is returned.
    if (start_error) return base::fail(*start_error);
    // A successful start resets reports to zero and sets the starting phase.
    g10 = {.running = true, .phase = "starting", .detail = "正在连接增强按键辅助程序", .reports = 0};
    return g10;
  }
  MessageResult<KeyHelperStatus> start_enhanced_keys(std::string runtime, std::string script) override {
    std::lock_guard g(m);
    calls.push_back("start_enhanced_keys " + runtime + " " + script);
    if (start_error) return base::fail(*start_error);
    enhanced = {.running = true, .phase = "starting", .detail = "正在连接增强按键辅助程序", .reports = 0};
    return enhanced;
  }
  void update_button_mappings(RemoteModel model, model::ButtonMappings mappings) override {
    std::lock_guard g(m);
    // Each mapping push is kept in order, so a test can count the pushes and compare the actions
    // that were sent.
    updates.emplace_back(model, std::move(mappings));
  }
};

class HelperSwitchesTest : public ::testing::Test {
 protected:
  // The global switch state and the scene-store lock are reset, so a busy request or recorded
  // failure from one test can't leak into the next. The store points at settings.json in a fresh
  // scratch directory and has its own mutex.
  HelperSwitchesTest() {
    reset_enhanced_keys_state_for_tests();
    profiles::reset_scene_store_lock_for_tests();
    store_.path = dir_ / "settings.json";
    store_.lock = std::make_shared<std::mutex>();
  }
  // The switch state is reset again on teardown, so no override outlives the test.
  ~HelperSwitchesTest() override { reset_enhanced_keys_state_for_tests(); }

  EnhancedKeysDeps enhanced_deps() {
    EnhancedKeysDeps d;
    d.platform = platform_;
    d.store = store_;
    // Records each requested component id and fails with job_error_ when it is set; tests read
    // jobs_ to see whether a download was asked for.
    d.run_component_job = [this](std::string_view id) -> base::Expected<void, std::string> {
      jobs_.push_back(std::string(id));
      if (job_error_) return base::fail(*job_error_);
      return {};
    };
    d.is_component_installed = [this](std::string_view) { return installed_; };
    // Component files resolve to /c/<id>/<rel>, which is why the expected command lines begin with
    // /c/remote/.
    d.resolve_component_file = [](std::string_view id, std::string_view rel) { return fs::path("/c") / id / rel; };
    // The scene check ignores its arguments and fails only while scene_error_ is set.
    d.validate_scene = [this](PlatformBackend&, const settings::SettingsStore&) -> base::Expected<void, std::string> {
      if (scene_error_) return base::fail(*scene_error_);
      return {};
    };
    return d;
  }

  G10TakeoverDeps g10_deps() {
    G10TakeoverDeps d;
    d.platform = platform_;
    d.store = store_;
    d.resolve_component_file = [](std::string_view id, std::string_view rel) { return fs::path("/c") / id / rel; };
    d.log = [this](std::string line) { log_.push_back(std::move(line)); };
    return d;
  }

  // Returns the file's contents read with a 1024 limit, or nullopt when the read fails, for
  // example when a switch never wrote the file.
  std::optional<std::string> file_text(const char* name) {
    auto text = base::read_whole_file(dir_ / name, 1024);
    if (!text) return std::nullopt;
    return *text;
  }

  quelto::testing::ScratchDir dir_;
  settings::SettingsStore store_;
  std::shared_ptr<HelperPlatform> platform_ = std::make_shared<HelperPlatform>();
  std::vector<std::string> jobs_;
  std::optional<std::string> job_error_;
  std::optional<std::string> scene_error_;
  bool installed_ = true;
  std::vector<std::string> log_;
};

// The status that either stub stop produces when the report count is zero.
const KeyHelperStatus kStopped{.running = false, .phase = "stopped", .detail = "增强按键已关闭", .reports = 0};

TEST_F(HelperSwitchesTest, EnhancedKeysSwitchOnAndOffWithTheirFile) {
  auto on = set_enhanced_keys_enabled(true, enhanced_deps());
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->phase, "starting");
  // Enabling asked for exactly one job, for the component "remote".
  EXPECT_EQ(jobs_, std::vector<std::string>{"remote"});
  EXPECT_EQ(platform_->calls.back(), "start_enhanced_keys /c/remote/remote-runtime/pythonw.exe /c/remote/remote-keys/helper.py");
  // After a successful enable, the side file holds the text true.
  EXPECT_EQ(file_text("enhanced-keys-enabled"), "true");
  EXPECT_EQ(get_enhanced_keys_status(*platform_), *on);

  auto off = set_enhanced_keys_enabled(false, enhanced_deps());
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, kStopped);
  EXPECT_EQ(file_text("enhanced-keys-enabled"), "false");
  // No pending file is left beside it.
  EXPECT_FALSE(fs::exists(dir_ / "enhanced-keys-enabled.pending"));
}

TEST_F(HelperSwitchesTest, FailuresShowThroughTheOverrideUntilASuccessfulSwitch) {
  platform_->start_error = "Windows 管理员授权已取消，增强未开启；可在高级设置中重试或停用";
  auto on = set_enhanced_keys_enabled(true, enhanced_deps());
  // A refused start comes back as the error, and the side file is not created.
  EXPECT_EQ(on.error(), *platform_->start_error);
  EXPECT_EQ(file_text("enhanced-keys-enabled"), std::nullopt);
  // The reported status is the recorded failure, not the stub's own enhanced field.
  EXPECT_EQ(get_enhanced_keys_status(*platform_),
            (KeyHelperStatus{.running = false, .phase = "failed", .detail = *platform_->start_error, .reports = 0}));

  // A failed download keeps its text too.
  job_error_ = "另一组件正在下载，请等待完成后重试";
  EXPECT_EQ(set_enhanced_keys_enabled(true, enhanced_deps()).error(), *job_error_);
  EXPECT_EQ(get_enhanced_keys_status(*platform_).detail, *job_error_);

  // A successful disable shows the live status again.
  auto off = set_enhanced_keys_enabled(false, enhanced_deps());
  ASSERT_TRUE(off);
  // The stub is set to kStopped so that the comparison shows the live status passes through once a
  // successful switch has cleared the override.
  platform_->enhanced = kStopped;
  EXPECT_EQ(get_enhanced_keys_status(*platform_), kStopped);

  // A failure recorded while the helper runs keeps the live phase.
  job_error_.reset();
  platform_->start_error.reset();
  ASSERT_TRUE(set_enhanced_keys_enabled(true, enhanced_deps()));
  // The live phase becomes ready; the later scene-check failure then replaces only the detail and
  // keeps running and ready.
  platform_->enhanced.phase = "ready";
  scene_error_ = "场景存储繁忙";
  EXPECT_EQ(set_enhanced_keys_enabled(true, enhanced_deps()).error(), "场景存储繁忙");
  EXPECT_EQ(get_enhanced_keys_status(*platform_),
            (KeyHelperStatus{.running = true, .phase = "ready", .detail = "场景存储繁忙", .reports = 0}));
}

TEST_F(HelperSwitchesTest, ABusyRequestAnswersTheStatusOrRefusesTheDisable) {
  // The download job stands for a long request in progress.
  std::promise<void> entered;
  std::future<void> has_entered = entered.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool let_go = false;
  // release_once sets the promise at most once, because a second set_value on a std::promise
  // throws. It is called by the test and is also handed to JoiningThread.
  auto release_once = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };
  auto blocking = enhanced_deps();
  // The job signals that it has been entered and then waits for release, which holds the first
  // request in progress.
  blocking.run_component_job = [&](std::string_view) -> base::Expected<void, std::string> {
    entered.set_value();
    released.wait();
    return {};
  };
  ::quelto::testing::JoiningThread first([&] { (void)set_enhanced_keys_enabled(true, blocking); }, release_once);
  // Waits up to kPatience for the first request to reach the job before making the concurrent
  // calls.
  ASSERT_EQ(has_entered.wait_for(::quelto::testing::kPatience), std::future_status::ready);
  // A second enable while the first is still running succeeds at once with a preparing status
  // instead of waiting.
  auto again = set_enhanced_keys_enabled(true, enhanced_deps());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->phase, "preparing");
  EXPECT_EQ(again->detail, "正在准备增强按键组件");
  EXPECT_EQ(set_enhanced_keys_enabled(false, enhanced_deps()).error(),
            "增强请求正在处理，请先在 Windows 授权窗口完成或取消，再停用增强");
  // The start task does nothing while a request runs.
  enhanced_keys_start_task(enhanced_deps());
  release_once();
  EXPECT_TRUE(first.join());
  // Only the first request reached the platform: the refused disable and the idle start task added
  // no calls.
  EXPECT_EQ(platform_->calls.size(), 1u);
}

TEST_F(HelperSwitchesTest, TheStartTaskNeverDownloadsAndRecordsItsFailures) {
  // With the component not installed, the start task records a failure with
  // kEnhancedComponentNotReady and neither runs a job nor calls the platform.
  installed_ = false;
  enhanced_keys_start_task(enhanced_deps());
  EXPECT_TRUE(jobs_.empty());
  EXPECT_TRUE(platform_->calls.empty());
  EXPECT_EQ(get_enhanced_keys_status(*platform_),
            (KeyHelperStatus{.running = false, .phase = "failed", .detail = std::string(kEnhancedComponentNotReady), .reports = 0}));

  installed_ = true;
  // Once the component is installed, the start task calls start directly, with no download.
  enhanced_keys_start_task(enhanced_deps());
  EXPECT_EQ(platform_->calls.size(), 1u);
  EXPECT_EQ(get_enhanced_keys_status(*platform_).phase, "starting");
  // A running helper is left alone; the file is never consulted or written.
  enhanced_keys_start_task(enhanced_deps());
  EXPECT_EQ(platform_->calls.size(), 1u);
  EXPECT_EQ(file_text("enhanced-keys-enabled"), std::nullopt);
}

TEST_F(HelperSwitchesTest, G10SwitchAddsTheDefaultsToTheCurrentSceneAndRemembersIt) {
  // Enabling with no G10 connected fails and writes no restore file.
  EXPECT_EQ(apply_g10_takeover_switch(true, g10_deps()).error(), "请先连接 G10，再开启接管");
  EXPECT_EQ(file_text("g10-restore.json"), std::nullopt);

  // The current G10 scene binds page_up already.
  ASSERT_TRUE(profiles::write_remote_profiles(dir_.path(), profiles::fixtures::document_of(profiles::fixtures::simple_profile(), "rc001")));
  auto snapshot = profiles::remote_profile_snapshot(dir_.path(), "g10");
  ASSERT_TRUE(snapshot) << snapshot.error();
  model::Profile profile = snapshot->profile;
  model::ButtonMappings set = profiles::validated_scene(profile);
  set.actions.clear();
  model::ButtonActionsCells own;
  own.single = model::ShortcutAction{model::KeyChord{{model::KeyCode::f5}}};
  set.actions.emplace(RemoteButton::page_up, own);
  ASSERT_TRUE(profiles::set_active_scene_mappings(profile, set));
  ASSERT_TRUE(profiles::commit_profile(dir_.path(), "g10", snapshot->profile.revision, profile, false));

  platform_->connected = {RemoteModel::g10};
  auto on = apply_g10_takeover_switch(true, g10_deps());
  ASSERT_TRUE(on) << on.error();
  EXPECT_EQ(on->phase, "starting");
  EXPECT_EQ(platform_->calls.back(), "start_g10_keys /c/remote/remote-runtime/pythonw.exe /c/remote/remote-keys/g10-helper.py");
  // After a successful enable, the restore file holds the text true.
  EXPECT_EQ(file_text("g10-restore.json"), "true");

  auto stored = profiles::remote_profile_snapshot(dir_.path(), "g10");
  ASSERT_TRUE(stored);
  const auto& actions = profiles::validated_scene(stored->profile).actions;
  EXPECT_EQ(actions.at(RemoteButton::page_up), own);
  // These are the four defaults expected on the empty buttons; page_up keeps its own binding,
  // checked above.
  const std::pair<RemoteButton, model::KeyCode> added[] = {{RemoteButton::page_down, model::KeyCode::page_down},
                                                           {RemoteButton::delete_, model::KeyCode::backspace},
                                                           {RemoteButton::play_pause, model::KeyCode::media_play_pause},
                                                           {RemoteButton::volume_mute, model::KeyCode::volume_mute}};
  for (const auto& [button, key] : added) {
    model::ButtonActionsCells cells;
    cells.single = model::ShortcutAction{model::KeyChord{{key}}};
    EXPECT_EQ(actions.at(button), cells) << model::wire_name(button);
  }
  // The stored scene was pushed to the platform exactly once, for the G10, with the same actions.
  ASSERT_EQ(platform_->updates.size(), 1u);
  EXPECT_EQ(platform_->updates[0].first, RemoteModel::g10);
  EXPECT_EQ(platform_->updates[0].second.actions, actions);

  // Off needs no G10 and writes false.
  platform_->connected.clear();
  auto off = apply_g10_takeover_switch(false, g10_deps());
  ASSERT_TRUE(off);
  EXPECT_EQ(*off, kStopped);
  EXPECT_EQ(file_text("g10-restore.json"), "false");

  // A refused start leaves the file as it was.
  platform_->connected = {RemoteModel::g10};
  platform_->start_error = "增强按键未启动：管理员授权被取消或组件启动失败";
  // A refused start returns the stub's error and leaves the file holding false.
  EXPECT_EQ(apply_g10_takeover_switch(true, g10_deps()).error(), *platform_->start_error);
  EXPECT_EQ(file_text("g10-restore.json"), "false");
}

TEST_F(HelperSwitchesTest, G10RestoreStartsTheHelperAndLogsItsOutcome) {
  // Nothing without the file's true or without the G10.
  platform_->connected = {RemoteModel::g10};
  // This call has a G10 but no restore file; after true is written, the next call has the flag but
  // no G10. Neither call starts anything or logs.
  g10_restore_thread(g10_deps());
  ASSERT_TRUE(settings::write_g10_restore_flag(store_, true));
  platform_->connected.clear();
  g10_restore_thread(g10_deps());
  EXPECT_TRUE(platform_->calls.empty());
  EXPECT_TRUE(log_.empty());

  platform_->connected = {RemoteModel::g10};
  g10_restore_thread(g10_deps());
  EXPECT_EQ(platform_->calls,
            std::vector<std::string>{"start_g10_keys /c/remote/remote-runtime/pythonw.exe /c/remote/remote-keys/g10-helper.py"});
  // A successful restore logs result=requested with an empty reason.
  EXPECT_EQ(log_, std::vector<std::string>{"g10_restore result=requested reason="});
  // No bindings are added by a restore.
  EXPECT_TRUE(platform_->updates.empty());

  // A failed start asks for a manual retry; an exiting application starts nothing.
  platform_->start_error = "增强按键未启动：管理员授权被取消或组件启动失败";
  g10_restore_thread(g10_deps());
  EXPECT_EQ(log_.back(), "g10_restore result=failed_manual_retry reason=增强按键未启动：管理员授权被取消或组件启动失败");
  auto exiting = g10_deps();
  // When shutting_down answers true, the restore does nothing, and it does not log either.
  exiting.shutting_down = [] { return true; };
  const std::size_t lines = log_.size();
  g10_restore_thread(exiting);
  EXPECT_EQ(log_.size(), lines);
}

TEST(G10DefaultsTest, AddsOnlyMissingEntriesInOrder) {
  model::ButtonMappings m;
  // On empty mappings, the first call adds five entries and returns true. The second call returns
  // false because nothing is missing any more.
  EXPECT_TRUE(ensure_g10_key_defaults(m));
  EXPECT_EQ(m.actions.size(), 5u);
  EXPECT_FALSE(ensure_g10_key_defaults(m));
}

}  // namespace
}  // namespace quelto::app::keys
