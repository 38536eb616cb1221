/*
 * Drives the assistant lifecycle commands (start, restart and the power switch) against a real
 * AssistantRuntime whose dependencies are fixture lambdas. The fixture writes a sleeping shell
 * script where the runtime expects its interpreter, so spawned children stay alive. Pauses, stop
 * waits and supervisor sleeps all run on a manual clock that the test advances. Log lines and
 * spawned pids are gathered under one mutex, because the supervisor and restart threads write them
 * while the test thread reads. Table tests reset the switches and build a fresh runtime for each
 * case.
 */
#include "app/assistant/radezer_lifecycle.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file_read.h"
#include "test-support/eventually.h"
#include "test-support/joining_thread.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::assistant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An assistant whose interpreter waits to be ended, every switch on, no bridge answering;
// the gates and the power file are what these tests look at.
class LifecycleFixture : public ::testing::Test {
 public:  // the case tables arrange the fixture
  void SetUp() override {
    // Builds the layout that assistant_dir and power_file point at; the config directory must
    // exist for the power file to be written.
    fs::create_directories(dir_ / "radezer" / "runtime");
    fs::create_directories(dir_ / "radezer" / "app");
    fs::create_directories(dir_ / "config");
    const fs::path interpreter = dir_ / "radezer" / "runtime" / "pythonw.exe";
    // The file keeps the interpreter's name but holds a shell script that sleeps 120 s, so a
    // launched child stays running until a test or TearDown kills it.
    std::FILE* f = std::fopen(interpreter.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nexec sleep 120\n", f);
    std::fclose(f);
    // owner_all includes the execute bit, without which create_kept_process could not run the
    // script.
    fs::permissions(interpreter, fs::perms::owner_all);
  }
  void TearDown() override {
    // Sends SIGKILL to every recorded pid, so no sleeping script outlives the test.
    for (pid_t pid : spawned_) ::kill(pid, SIGKILL);
  }

  // Each callback reads the fixture's fields when it is called, not when the runtime is built, so
  // an arrange step that flips a switch after construction still takes effect.
  AssistantDeps runtime_deps() {
    AssistantDeps d;
    d.clock = &clock_;
    d.log = [this](std::string line) { log(std::move(line)); };
    d.module_on = [this] { return module_on_.load(); };
    d.probe_bridge = [this] { return bridge_answers_.load(); };
    d.component_installed = [this] { return installed_.load(); };
    d.assistant_dir = [this] { return dir_ / "radezer"; };
    d.launch_values = [] { return LaunchValues{}; };
    d.prepare_runtime = [](const fs::path&) -> base::Result<void> { return {}; };
    // Only a successful creation is recorded; spawned_count therefore counts children actually
    // launched.
    d.spawn = [this](const winport::DetachedProcessRequest& r) {
      auto started = winport::create_kept_process(r);
      std::lock_guard g(m_);
      if (started) spawned_.push_back(static_cast<pid_t>(started->pid()));
      return started;
    };
    // Returning nullopt while modules_known_ is false is how the enable table makes saving the
    // power file fail.
    d.power_file = [this]() -> std::optional<fs::path> {
      if (!modules_known_) return std::nullopt;
      return power_file();
    };
    return d;
  }

  // Each call to sync_capsule increments syncs_ and returns sync_result_, so a case can check
  // whether the sync ran and force it to fail.
  LifecycleDeps deps(AssistantRuntime& runtime) {
    LifecycleDeps d;
    d.runtime = &runtime;
    d.module_on = [this] { return module_on_.load(); };
    d.sync_capsule = [this]() -> base::Expected<void, std::string> {
      ++syncs_;
      return sync_result_;
    };
    d.clock = &clock_;
    d.log = [this](std::string line) { log(std::move(line)); };
    return d;
  }

  // Locked because the supervisor and restart threads log while the test thread reads lines().
  void log(std::string line) {
    std::lock_guard g(m_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  std::size_t spawned_count() {
    std::lock_guard g(m_);
    return spawned_.size();
  }
  // Returns the first line containing " declined reason=", or an empty string, which is what cases
  // expecting no decline compare against.
  std::string declined_line() {
    for (const std::string& l : lines()) {
      if (l.find(" declined reason=") != std::string::npos) return l;
    }
    return "";
  }
  fs::path power_file() const { return dir_ / "config" / "radezer-power.json"; }
  // A restart on its own thread; its pause and its stop's wait are on the manual clock, which
  // lets it go if the test ends early.
  using Restart = ::quelto::testing::TestTask<base::Expected<std::string, std::string>>;
  Restart restart_in_background(AssistantRuntime& runtime) {
    // runtime is captured by reference; each test declares the Restart after its runtime, so it is
    // destroyed before the runtime.
    return Restart([this, &runtime] { return restart_radezer(deps(runtime)); }, [this] { clock_.advance(1s); });
  }
  // The power file's bytes, or "(none)".
  std::string power_text() const {
    auto text = base::read_whole_file(power_file());
    return text ? *text : std::string("(none)");
  }

  ::quelto::testing::ScratchDir dir_;
  base::ManualClock clock_;
  std::mutex m_;
  std::vector<std::string> lines_;
  // Atomic because the supervisor and restart threads read these through the dependency lambdas.
  std::atomic<bool> module_on_{true};
  std::atomic<bool> bridge_answers_{false};
  std::atomic<bool> installed_{true};
  bool modules_known_ = true;
  std::atomic<int> syncs_{0};
  // The default value is a success, so the sync only fails in a case that sets an error.
  base::Expected<void, std::string> sync_result_{};
  std::vector<pid_t> spawned_;
};

// Flattens a result into one string, either the value or "error: " plus the error, so each table
// needs only one expected field.
std::string lifecycle_outcome(const base::Expected<std::string, std::string>& r) { return r ? *r : "error: " + r.error(); }

// Outcomes differ in how they show the cause: an answering bridge yields "already_running" with no
// decline line, an update or exit yields the same reply plus a logged reason, and the power and
// module switches return errors.
TEST_F(LifecycleFixture, StartFollowsTheSwitchesAndTheLaunch) {
  struct Case {
    const char* name;
    void (*arrange)(LifecycleFixture&, AssistantRuntime&);
    std::string result;
    const char* declined_line;  // the extra line naming why, if any
  };
  const Case cases[] = {
      {"launched", [](LifecycleFixture&, AssistantRuntime&) {}, "started", nullptr},
      {"power off", [](LifecycleFixture&, AssistantRuntime& r) { ASSERT_TRUE(r.save_assistant_power(false)); },
       "error: " + std::string(kPowerOffText), nullptr},
      {"module off", [](LifecycleFixture& f, AssistantRuntime&) { f.module_on_ = false; },
       "error: " + std::string(kModuleOffText), nullptr},
      {"an assistant already answers", [](LifecycleFixture& f, AssistantRuntime&) { f.bridge_answers_ = true; },
       "already_running", nullptr},
      {"an update holds the assistant", [](LifecycleFixture&, AssistantRuntime& r) { ASSERT_TRUE(r.ensure_assistant_not_busy()); },
       "already_running", "radezer_start declined reason=updating"},
      {"exiting", [](LifecycleFixture&, AssistantRuntime& r) { r.mark_exiting(); }, "already_running",
       "radezer_start declined reason=exiting"},
      {"component missing", [](LifecycleFixture& f, AssistantRuntime&) { f.installed_ = false; },
       "error: 请在添加功能 → 组件下载中下载岚宝 AI 运行组件；原设置已保留", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Resets the switches an earlier case may have changed; the mutex also guards the log clear.
    module_on_ = true;
    bridge_answers_ = false;
    installed_ = true;
    {
      std::lock_guard g(m_);
      lines_.clear();
    }
    // A fresh runtime per case, so a saved power state, an update hold or mark_exiting does not
    // carry into the next case.
    AssistantRuntime runtime(runtime_deps());
    c.arrange(*this, runtime);
    EXPECT_EQ(lifecycle_outcome(start_radezer(deps(runtime))), c.result);
    EXPECT_EQ(declined_line(), c.declined_line ? c.declined_line : "");
  }
}

// Each refusal (power off, then module off, then an update) must come before the stop, which the
// still-running child proves.
TEST_F(LifecycleFixture, RestartRefusesBeforeStopping) {
  AssistantRuntime runtime(runtime_deps());
  ASSERT_EQ(lifecycle_outcome(start_radezer(deps(runtime))), "started");
  ASSERT_TRUE(runtime.save_assistant_power(false));
  EXPECT_EQ(lifecycle_outcome(restart_radezer(deps(runtime))), "error: " + std::string(kPowerOffText));
  EXPECT_TRUE(runtime.is_assistant_child_running().value_or(false));  // not stopped
  ASSERT_TRUE(runtime.save_assistant_power(true));
  module_on_ = false;
  EXPECT_EQ(lifecycle_outcome(restart_radezer(deps(runtime))), "error: " + std::string(kModuleOffText));
  ASSERT_TRUE(runtime.ensure_assistant_not_busy());
  EXPECT_EQ(lifecycle_outcome(restart_radezer(deps(runtime))), "error: " + std::string(kUpdatingText));
  EXPECT_TRUE(runtime.is_assistant_child_running().value_or(false));
}

// With no child there is nothing to stop, so the first waiter is the pause. After 1999 ms it is
// still waiting with nothing spawned; the last 1 ms reaches 2000 ms and the start spawns.
TEST_F(LifecycleFixture, RestartPausesTwoSecondsBeforeTheStart) {
  AssistantRuntime runtime(runtime_deps());
  auto restart = restart_in_background(runtime);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_EQ(spawned_count(), 0u);
  clock_.advance(1999ms);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_EQ(spawned_count(), 0u);
  clock_.advance(1ms);
  EXPECT_EQ(lifecycle_outcome(restart.get()), "restarted");
  EXPECT_EQ(spawned_count(), 1u);
}

// The restart owns the start after its stop: a supervisor's look and a start command in its
// pause start nothing, the restart's own start then spawns ("restarted", not
// "already_running"), and afterwards the supervisor relaunches as before.
TEST_F(LifecycleFixture, RestartOwnsTheStartDuringItsPause) {
  AssistantRuntime runtime(runtime_deps());
  base::StopSource stop;
  ::quelto::testing::JoiningThread supervisor(
      [&runtime, token = stop.token()] { runtime.assistant_supervisor_loop(token); }, [&stop] { stop.request_stop(); });
  // The supervisor sleeps at 0 s; advancing 19 s leaves it one second short of its first look.
  ASSERT_TRUE(clock_.wait_for_sleeper(supervisor.get_id()));  // its first look at 20 s
  clock_.advance(19s);
  ASSERT_TRUE(clock_.wait_for_sleeper(supervisor.get_id()));
  // Nothing to stop: the restart goes straight to its pause, until 21 s.
  auto restart = restart_in_background(runtime);
  // Two waiters means the supervisor's sleep and the restart's pause are both registered before
  // the clock moves.
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  EXPECT_TRUE(runtime.restart_under_way());

  clock_.advance(1s);  // the supervisor looks in the restart's pause
  // The look happens on the supervisor thread, so the log is polled until the skip line appears.
  ASSERT_TRUE(::quelto::testing::eventually([&] {
    const auto l = lines();
    return std::find(l.begin(), l.end(), "radezer_supervisor action=skip reason=restarting") != l.end();
  }));
  ASSERT_TRUE(clock_.wait_for_sleeper(supervisor.get_id()));
  // A direct start during the pause is declined with the restarting reason and spawns nothing.
  EXPECT_EQ(lifecycle_outcome(start_radezer(deps(runtime))), "already_running");
  EXPECT_EQ(declined_line(), "radezer_start declined reason=restarting");
  EXPECT_EQ(spawned_count(), 0u);

  // Waiting for both sleepers again ensures the advance reaches the restart's pause and not a
  // thread still busy.
  ASSERT_TRUE(clock_.wait_for_waiters(2));
  // This brings the clock to 21 s.
  clock_.advance(1s);  // the pause ends
  EXPECT_EQ(lifecycle_outcome(restart.get()), "restarted");
  EXPECT_EQ(spawned_count(), 1u);
  EXPECT_FALSE(runtime.restart_under_way());

  // The restarted assistant crashes: the supervisor's next look (at 40 s) starts it again.
  pid_t first = 0;
  {
    std::lock_guard g(m_);
    first = spawned_.front();
  }
  ::kill(first, SIGKILL);
  // Waits until the runtime sees the exit; otherwise the supervisor's look could still find the
  // child alive.
  ASSERT_TRUE(::quelto::testing::eventually([&] { return runtime.assistant_child_has_exited().value_or(false); }));
  ASSERT_TRUE(clock_.wait_for_sleeper(supervisor.get_id()));
  // From 21 s, 19 s more reaches 40 s, the supervisor's next look.
  clock_.advance(19s);
  ASSERT_TRUE(::quelto::testing::eventually([&] {
    const auto l = lines();
    return std::find(l.begin(), l.end(), "radezer_supervisor action=relaunch terminal_result=passed") != l.end();
  }));
  EXPECT_EQ(spawned_count(), 2u);
  // Requesting a stop ends the supervisor loop so the join can return.
  stop.request_stop();
  EXPECT_TRUE(supervisor.join());
}

// However a restart ends, its claim ends with it: the next start is no longer held back.
TEST_F(LifecycleFixture, RestartThatDoesNotStartReleasesItsClaim) {
  // Both paths end without the restart spawning; the test checks that its claim is dropped anyway.
  struct Case {
    const char* name;
    bool installed;       // the component, at the restart's start
    bool bridge_answers;  // a foreign assistant answers once the stop is done
    std::string result;
  };
  const Case cases[] = {
      {"the start fails", false, false,
       "error: 请在添加功能 → 组件下载中下载岚宝 AI 运行组件；原设置已保留"},
      {"another assistant answers", true, true, "already_running"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    installed_ = c.installed;
    bridge_answers_ = c.bridge_answers;
    {
      std::lock_guard g(m_);
      lines_.clear();
    }
    AssistantRuntime runtime(runtime_deps());
    auto restart = restart_in_background(runtime);
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    // Nothing is running, so the only waiter is the pause, and one advance of kRestartPause
    // releases it.
    clock_.advance(kRestartPause);
    EXPECT_EQ(lifecycle_outcome(restart.get()), c.result);
    EXPECT_FALSE(runtime.restart_under_way());
    EXPECT_EQ(declined_line(), "");  // not "restarting": the claim ended before the reply
    // Restoring the component and silencing the bridge means the follow-up start can only be
    // blocked by a claim left behind.
    installed_ = true;
    bridge_answers_ = false;
    EXPECT_EQ(lifecycle_outcome(start_radezer(deps(runtime))), "started");
  }
}

// The expected columns show the order of steps. The module switch and an update are checked before
// anything is saved or synced. The file is written before the sync, so a failing sync still leaves
// "false" saved. The foreign-port case saves and syncs before reporting its error.
TEST_F(LifecycleFixture, SetEnabledSavesSyncsThenStartsOrStops) {
  struct Case {
    const char* name;
    bool enabled;
    void (*arrange)(LifecycleFixture&, AssistantRuntime&);
    std::string result;
    std::string file;  // the power file afterwards
    bool power_after;
    int syncs;
  };
  const std::string missing = "请在添加功能 → 组件下载中下载岚宝 AI 运行组件；原设置已保留";
  const Case cases[] = {
      {"on", true, [](LifecycleFixture&, AssistantRuntime&) {}, "true", "true", true, 1},
      {"on with the module off", true, [](LifecycleFixture& f, AssistantRuntime&) { f.module_on_ = false; },
       "error: " + std::string(kModuleOffText), "(none)", true, 0},
      {"on without the component", true, [](LifecycleFixture& f, AssistantRuntime&) { f.installed_ = false; },
       "error: " + missing, "true", true, 1},
      {"on while another assistant answers", true,
       [](LifecycleFixture& f, AssistantRuntime&) { f.bridge_answers_ = true; }, "true", "true", true, 1},
      {"off", false, [](LifecycleFixture&, AssistantRuntime&) {}, "false", "false", false, 1},
      {"off with the module off", false, [](LifecycleFixture& f, AssistantRuntime&) { f.module_on_ = false; },
       "false", "false", false, 1},
      {"off while a foreign assistant keeps the port", false,
       [](LifecycleFixture& f, AssistantRuntime&) { f.bridge_answers_ = true; },
       "error: " + std::string(kStillAnsweringText), "false", false, 1},
      {"off during an update", false,
       [](LifecycleFixture&, AssistantRuntime& r) { ASSERT_TRUE(r.ensure_assistant_not_busy()); },
       "error: " + std::string(kUpdatingText), "(none)", true, 0},
      {"on, the power file cannot be written", true, [](LifecycleFixture& f, AssistantRuntime&) { f.modules_known_ = false; },
       "error: 岚宝运行开关保存失败", "(none)", true, 0},
      {"off, the capsule sync fails", false,
       [](LifecycleFixture& f, AssistantRuntime&) { f.sync_result_ = base::fail(std::string("无法同步字幕显示设置")); },
       "error: 无法同步字幕显示设置", "false", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module_on_ = true;
    bridge_answers_ = false;
    installed_ = true;
    modules_known_ = true;
    sync_result_ = {};
    syncs_ = 0;
    // Removing the file first means "(none)" shows that this case wrote nothing.
    fs::remove(power_file());
    AssistantRuntime runtime(runtime_deps());
    c.arrange(*this, runtime);
    auto r = set_radezer_enabled(c.enabled, deps(runtime));
    // Maps the boolean result to "true" or "false" so it compares with the error strings in one
    // column.
    EXPECT_EQ(r ? (*r ? "true" : "false") : "error: " + r.error(), c.result);
    EXPECT_EQ(power_text(), c.file);
    EXPECT_EQ(runtime.power_on(), c.power_after);
    EXPECT_EQ(syncs_.load(), c.syncs);
  }
}

TEST_F(LifecycleFixture, SwitchingOnLaunchesOnlyOnce) {
  AssistantRuntime runtime(runtime_deps());
  // The second switch-on finds the child alive and must not launch another.
  for (int i = 0; i < 2; ++i) {  // the second finds the child alive
    auto on = set_radezer_enabled(true, deps(runtime));
    ASSERT_TRUE(on) << on.error();
    EXPECT_TRUE(*on);
  }
  EXPECT_EQ(spawned_count(), 1u);
}

TEST_F(LifecycleFixture, RestartOfAnAssistantWithoutStopEventIsDeferred) {
  AssistantRuntime runtime(runtime_deps());
  // The sleeping script never creates the stop event that the stop looks for.
  ASSERT_EQ(lifecycle_outcome(start_radezer(deps(runtime))), "started");  // never creates its stop event
  auto restart = restart_in_background(runtime);
  // The stop looks for the event every 50 ms for 20 s.
  for (int step = 0; step < 1000 && !restart.ready(); ++step) {
    if (clock_.wait_for_waiters(1, 200ms)) clock_.advance(50ms);
  }
  ASSERT_TRUE(restart.ready());
  EXPECT_EQ(lifecycle_outcome(restart.get()),
            "error: " + std::string(kStopDeferredPrefix) + "当前岚宝没有受管退出入口，已延期，未强杀");
  EXPECT_TRUE(runtime.is_assistant_child_running().value_or(false));  // left running, nothing new
  // The count is still 1, showing that the deferred restart launched nothing.
  EXPECT_EQ(spawned_count(), 1u);
  EXPECT_FALSE(runtime.restart_under_way());  // a deferred restart holds nothing back
}

}  // namespace
}  // namespace quelto::app::assistant
