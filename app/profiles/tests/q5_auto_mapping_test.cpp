// The Q5 custom-keys switch over a scratch settings folder: switching on completes and
// enables the Q5 store's set and installs it before the Q5 mapping starts; switching off
// only stops; runs wait for each other; and the condition the Q5 mapping runs under.

#include "app/profiles/q5_auto_mapping.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <utility>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/profiles/default_mappings.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/model_stores.h"
#include "app/profiles/scene_store.h"
#include "app/profiles/tests/profile_fixtures.h"
#include "app/tests/fake_platform.h"
#include "quelto-windows/keys/button_bindings.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "test-support/joining_thread.h"

namespace quelto::app::profiles {
namespace {

using model::RemoteButton;

// Whether the thread `tid` of this process is asleep in the kernel (state S in its stat).
bool sleeping(pid_t tid) {
  // Reads the Linux per-thread stat file of this process.
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // "tid (name) S ...": the name may hold spaces and parentheses, the state follows the last ')'.
  const std::size_t close = text.rfind(')');
  // For "12 (a) b) S 1" rfind finds the ')' just before " S", and the state is two characters past
  // it; a short or missing file counts as not sleeping.
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'S';
}

class Q5AutoMappingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The scene store lock and the button bindings are process-wide, so they are reset on both
    // sides of each test to keep state from leaking between tests.
    reset_scene_store_lock_for_tests();
    windows::reset_button_bindings_for_tests();
  }
  void TearDown() override {
    windows::reset_button_bindings_for_tests();
    reset_scene_store_lock_for_tests();
  }

  // Each callback records its call. The start callback runs during_start and then refuses unless
  // wanted() holds. The bindings callback keeps a copy and, unless apply_ok is false, installs it
  // into the real process-wide table that wanted() and snapshot_button_bindings read.
  Q5MappingControl control() {
    return Q5MappingControl{
        .stop_q5_mapping = [this] { record("stop_q5_mapping"); },
        .q5_keys_status = [] { return model::KeyHelperStatus{.running = true, .phase = "running", .detail = "", .reports = 3}; },
        .set_q5_mapping_enabled = [this](std::filesystem::path interpreter, std::filesystem::path script,
                                         Q5MappingWanted wanted) -> MessageResult<void> {
          record("set_q5_mapping_enabled " + interpreter.filename().string() + " " + script.filename().string());
          if (during_start) during_start();
          if (!wanted()) return base::fail(std::string("请先连接 Q5 并开启自定义按键"));
          return {};
        },
        .apply_button_bindings = [this](model::ButtonMappings bindings) -> MessageResult<void> {
          record("apply_button_bindings");
          installed.push_back(bindings);
          if (!apply_ok) return base::fail(std::string("a shortcut must contain at least one key"));
          return windows::apply_button_bindings(std::move(bindings));
        },
        .remote_component_file = [](std::string_view relative) { return std::filesystem::path("/remote") / relative; },
        .log = [this](std::string line) { record(std::move(line)); },
    };
  }

  void record(std::string call) {
    // Locked because two threads record calls at the same time in TwoSwitchesRunOneAfterTheOther.
    std::lock_guard lock(m_);
    calls.push_back(std::move(call));
  }

  model::ButtonMappings stored_q5() const {
    auto loaded = load_q5_store(store);
    EXPECT_TRUE(loaded) << loaded.error();
    // A failed load is reported and then yields an empty set, so later comparisons fail instead of
    // crashing.
    return loaded ? *loaded : model::ButtonMappings{};
  }

  static model::ConnectionSnapshot q5_in(model::ConnectionPhase phase, model::RemoteModel m = model::RemoteModel::q5) {
    model::ConnectionSnapshot s;
    s.phase = phase;
    s.remote_model = m;
    return s;
  }

  quelto::testing::ScratchDir dir_;
  // Members initialise in declaration order, and dir_ comes first, so its path exists before the
  // store is built from it.
  settings::SettingsStore store = fixtures::store_in(dir_.path());
  std::shared_ptr<app::testing::FakePlatform> platform = std::make_shared<app::testing::FakePlatform>();
  bool apply_ok = true;
  std::function<void()> during_start;
  std::mutex m_;
  std::vector<std::string> calls;
  std::vector<model::ButtonMappings> installed;
};

TEST_F(Q5AutoMappingTest, SwitchingOnWithoutAQ5StoresAndInstallsTheDefaultsThenRefuses) {
  // No connection is set, so wanted() is false; the defaults are still enabled, stored and
  // installed before the start refuses, as the call order shows.
  auto result = q5_auto_mapping_task(true, platform, store, control());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "请先连接 Q5 并开启自定义按键");
  model::ButtonMappings expected = q5_default_mappings();
  expected.enabled = true;
  EXPECT_EQ(stored_q5(), expected);
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(installed[0], expected);
  EXPECT_EQ(windows::snapshot_button_bindings(), expected);
  EXPECT_EQ(calls, (std::vector<std::string>{"q5_auto action=manual enabled=true", "apply_button_bindings",
                                             "set_q5_mapping_enabled pythonw.exe q5-helper.py"}));
}

TEST_F(Q5AutoMappingTest, SwitchingOnKeepsTheUsersCellsAndAddsTheMissingButtons) {
  model::ButtonMappings only_power;
  only_power.enabled = false;
  // Only power has a cell, and the stored set is disabled; switching on keeps this cell, fills
  // every other button from the defaults and enables the set.
  only_power.actions[RemoteButton::power] = fixtures::single_key(model::KeyCode::f9);  // double and long disabled
  ASSERT_TRUE(apply_button_mapping_configuration(q5_settings_store(store), only_power));
  platform->set_connection(q5_in(model::ConnectionPhase::ready));

  auto result = q5_auto_mapping_task(true, platform, store, control());
  ASSERT_TRUE(result) << result.error();
  // 3 comes from the status that q5_keys_status returns after a successful start.
  EXPECT_EQ(result->reports, 3u);  // the helper's status
  const model::ButtonMappings stored = stored_q5();
  EXPECT_TRUE(stored.enabled);
  EXPECT_EQ(stored.actions.at(RemoteButton::power), fixtures::single_key(model::KeyCode::f9));
  const model::ButtonMappings defaults = q5_default_mappings();
  EXPECT_EQ(stored.actions.size(), defaults.actions.size());
  for (const auto& [button, cells] : defaults.actions) {
    if (button != RemoteButton::power) {
      EXPECT_EQ(stored.actions.at(button), cells) << model::wire_name(button);
    }
  }
}

TEST_F(Q5AutoMappingTest, SwitchingOffOnlyStopsAndTouchesNoFile) {
  for (int i = 0; i < 2; ++i) {
    auto result = q5_auto_mapping_task(false, platform, store, control());
    ASSERT_TRUE(result);
    // Switching off returns the helper status too, which here reports running.
    EXPECT_TRUE(result->running);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"q5_auto action=manual enabled=false", "stop_q5_mapping",
                                             "q5_auto action=manual enabled=false", "stop_q5_mapping"}));
  // Switching off neither creates nor writes the Q5 store.
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "q5"));
}

TEST_F(Q5AutoMappingTest, ARefusedSetStaysStoredAndNothingStarts) {
  // When installing fails, the enabled set is already stored and the start is never called, so the
  // last call is the install.
  apply_ok = false;
  auto result = q5_auto_mapping_task(true, platform, store, control());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "a shortcut must contain at least one key");
  EXPECT_TRUE(stored_q5().enabled);
  EXPECT_EQ(calls.back(), "apply_button_bindings");
}

TEST_F(Q5AutoMappingTest, TwoSwitchesRunOneAfterTheOther) {
  std::promise<void> entered;
  std::future<void> has_entered = entered.get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  bool let_go = false;
  auto release_once = [&] {
    // std::exchange lets only the first caller set the promise, because setting it twice would
    // throw.
    if (!std::exchange(let_go, true)) release.set_value();
  };
  std::atomic<bool> hold{true};  // only the first run waits inside the start
  during_start = [&] {
    // Only the first entry blocks; the exchange makes every later start pass straight through.
    if (!hold.exchange(false)) return;
    entered.set_value();
    released.wait();
    record("first start let go");
  };
  platform->set_connection(q5_in(model::ConnectionPhase::ready));
  quelto::testing::JoiningThread first([&] { (void)q5_auto_mapping_task(true, platform, store, control()); },
                                       release_once);
  // Waits until the first run is inside the start, still holding whatever makes runs wait for each
  // other.
  ASSERT_EQ(has_entered.wait_for(quelto::testing::kPatience), std::future_status::ready);
  std::atomic<bool> second_done{false};
  std::atomic<pid_t> second_tid{0};
  quelto::testing::JoiningThread second(
      [&] {
        second_tid = ::gettid();
        (void)q5_auto_mapping_task(false, platform, store, control());
        second_done = true;
      },
      release_once);
  // The second run has nothing to wait for but the first: once it sleeps, it waits for it.
  ASSERT_TRUE(quelto::testing::eventually([&] { return second_tid.load() != 0 && sleeping(second_tid.load()); }));
  // The second run must not finish while the first is held.
  EXPECT_FALSE(second_done.load());
  release_once();
  EXPECT_TRUE(first.join());
  EXPECT_TRUE(second.join());
  // The second run's log line comes after "first start let go", so even its logging waits until
  // the first run ends.
  EXPECT_EQ(calls, (std::vector<std::string>{"q5_auto action=manual enabled=true", "apply_button_bindings",
                                             "set_q5_mapping_enabled pythonw.exe q5-helper.py", "first start let go",
                                             "q5_auto action=manual enabled=false", "stop_q5_mapping"}));
}

TEST_F(Q5AutoMappingTest, TheQ5MappingIsWantedWhileAQ5IsConnectedAndTheInstalledSetIsEnabled) {
  model::ButtonMappings enabled_set = q5_default_mappings();
  enabled_set.enabled = true;
  model::ButtonMappings disabled_set = enabled_set;
  disabled_set.enabled = false;
  const struct {
    const char* name;
    model::ConnectionSnapshot connection;
    const model::ButtonMappings* installed;
    bool wanted;
  } cases[] = {
      {"ready", q5_in(model::ConnectionPhase::ready), &enabled_set, true},
      {"streaming", q5_in(model::ConnectionPhase::streaming), &enabled_set, true},
      {"draining", q5_in(model::ConnectionPhase::draining), &enabled_set, true},
      {"reconnecting", q5_in(model::ConnectionPhase::reconnecting), &enabled_set, false},
      {"a T1", q5_in(model::ConnectionPhase::ready, model::RemoteModel::t1), &enabled_set, false},
      {"set disabled", q5_in(model::ConnectionPhase::ready), &disabled_set, false},
  };
  // The predicate is made once and read again on each call, so it follows the current connection
  // and installed bindings.
  const Q5MappingWanted wanted = q5_mapping_wanted(platform);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    platform->set_connection(c.connection);
    // Installs into the process-wide table that the predicate reads for the enabled flag.
    ASSERT_TRUE(windows::apply_button_bindings(*c.installed));
    EXPECT_EQ(wanted(), c.wanted);
  }
}

}  // namespace
}  // namespace quelto::app::profiles
