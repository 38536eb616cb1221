/*
 * Drives AssistantRuntime against a fixture that supplies every dependency through AssistantDeps:
 * a manual clock, an in-memory log, atomic switches for the module, bridge and install state, and
 * a spawn hook that starts a real child and records its pid. The tests cover how the power file is
 * read and saved, the gates and failure texts of a launch, keeping one registered child at a time,
 * the managed stop that sets a named event and waits, and the log lines and relaunches of the
 * supervisor loop. Concurrent calls run on TestTask or JoiningThread workers. Time moves only
 * through ManualClock, and only after the worker is seen sleeping, so no case depends on
 * wall-clock timing.
 */
#include "app/assistant/radezer_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/components/runtime_error.h"
#include "base/json/reader.h"
#include "test-support/child_process.h"
#include "test-support/eventually.h"
#include "test-support/joining_thread.h"
#include "test-support/scratch_dir.h"
#include "winport/process.h"

namespace quelto::app::assistant {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The launch's outcome as text: "launched", "not launched" or the failure.
std::string outcome(const LaunchResult& r) {
  // A LaunchResult that holds an error becomes "failed: " plus its text, so a failed EXPECT_EQ
  // shows the message instead of a bare false.
  if (!r) return "failed: " + r.error();
  return *r ? "launched" : "not launched";
}

// An assistant folder whose interpreter is a script that waits to be ended, so a real child
// is spawned, queried and stopped.
class AssistantFixture : public ::testing::Test {
 public:  // the case tables arrange the fixture
  // Builds the folder layout the runtime resolves. The interpreter is a shell script that execs
  // sleep 120, so a spawned child stays alive long enough to be queried and stopped. The config
  // folder is where power_file points.
  void SetUp() override {
    fs::create_directories(dir_ / "radezer" / "runtime");
    fs::create_directories(dir_ / "radezer" / "app");
    write(dir_ / "radezer" / "runtime" / "pythonw.exe", "#!/bin/sh\nexec sleep 120\n");
    // Without the owner execute bit the script could not be spawned, and every launch test would
    // fail at spawn.
    fs::permissions(dir_ / "radezer" / "runtime" / "pythonw.exe", fs::perms::owner_all);
    fs::create_directories(dir_ / "config");
  }
  void TearDown() override {
    // Kills every pid the spawn hook recorded so that no sleeping child outlives the test. Killing
    // a pid that has already ended only makes kill fail, which is ignored.
    for (pid_t pid : started_) ::kill(pid, SIGKILL);
  }

  // ASSERT_NE in a void helper returns only from write, not from the calling test, so a failed
  // open shows as a fatal failure and the caller goes on.
  static void write(const fs::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }

  // Lets a supervisor without a stop token go: it ends at its next wake-up once exiting.
  std::function<void()> exit_supervisor(AssistantRuntime& runtime) {
    // Serves as the release for a supervisor started without a stop token. It marks the runtime
    // exiting and then moves the clock one 20 s period, so the sleeping loop wakes, sees the exit
    // and returns. It holds the runtime by reference, so the runtime must outlive the
    // JoiningThread.
    return [this, &runtime] {
      runtime.mark_exiting();
      clock_.advance(20s);
    };
  }
  std::vector<std::string> supervisor_lines() {
    std::vector<std::string> said;
    for (const std::string& l : lines()) {
      if (l.starts_with("radezer_supervisor ")) said.push_back(l);
    }
    return said;
  }

  // Each hook reads the fixture's fields when it is called, not when deps() builds it. A case may
  // therefore flip module_on_, bridge_answers_ or installed_ after the runtime exists, and even
  // while the supervisor thread runs, which is why those fields are atomics.
  AssistantDeps deps() {
    AssistantDeps d;
    d.clock = &clock_;
    d.log = [this](std::string line) {
      std::lock_guard g(m_);
      lines_.push_back(std::move(line));
    };
    d.module_on = [this] { return module_on_.load(); };
    // Each probe is counted, so tests can assert how many times a look or launch asked the bridge.
    d.probe_bridge = [this] {
      ++probes_;
      return bridge_answers_.load();
    };
    d.component_installed = [this] { return installed_.load(); };
    d.assistant_dir = [this] { return dir_ / "radezer"; };
    // Fixes the app version to "unknown", which the command test expects at environment index 9.
    d.launch_values = [] {
      LaunchValues v;
      v.app_version = "unknown";
      return v;
    };
    // Records the folder it was handed, so an empty prepared_with_ proves the preparation never
    // ran. It returns prepare_result_, which defaults to success.
    d.prepare_runtime = [this](const fs::path& app) -> base::Result<void> {
      prepared_with_ = app;
      return prepare_result_;
    };
    d.spawn = [this](const winport::DetachedProcessRequest& r) {
      auto started = winport::create_kept_process(r);
      if (started) started_.push_back(static_cast<pid_t>(started->pid()));
      return started;
    };
    // A nullopt models an unknown modules path: loading then defaults to on and saving fails.
    d.power_file = [this]() -> std::optional<fs::path> {
      if (!modules_known_) return std::nullopt;
      return dir_ / "config" / "radezer-power.json";
    };
    return d;
  }

  // Returns a copy taken under m_, so callers can iterate it while the supervisor thread keeps
  // logging.
  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  bool logged(const std::string& line) {
    for (const std::string& l : lines()) {
      if (l == line) return true;
    }
    return false;
  }

  ::quelto::testing::ScratchDir dir_;
  // Every timed wait in the runtime goes through this clock, so nothing sleeps in real time and
  // tests decide when each wait ends.
  base::ManualClock clock_;
  std::mutex m_;
  std::vector<std::string> lines_;
  std::atomic<bool> module_on_{true};
  std::atomic<bool> bridge_answers_{false};
  std::atomic<bool> installed_{true};
  std::atomic<int> probes_{0};
  // A plain bool, because it is only set before the runtime is built.
  bool modules_known_ = true;
  base::Result<void> prepare_result_{};
  fs::path prepared_with_;
  // Pids are kept in spawn order, so back() is always the newest child and size() counts the
  // spawns.
  std::vector<pid_t> started_;
};

// --- Power switch ---------------------------------------------------------------------------

TEST_F(AssistantFixture, PowerFileReadsOnlyAJsonBoolean) {
  // Only the exact JSON literal true, optionally wrapped in whitespace, reads as on. A missing
  // file also defaults to on. Other casing, a number, an empty file, leading bytes before the
  // literal, two values or a quoted string all read as off.
  struct Case {
    const char* content;  // null: no file
    bool on;
  };
  const Case cases[] = {
      {nullptr, true},          {"true", true},       {" \t\r\ntrue\n", true}, {"false", false},
      {"True", false},          {"1", false},         {"", false},             {"\xEF\xBB\xBFtrue", false},
      {"true false", false},    {"\"true\"", false},
  };
  for (const Case& c : cases) {
    // The file is removed first so that the missing-file case cannot see content left by the
    // previous case.
    fs::remove(dir_ / "config" / "radezer-power.json");
    if (c.content) write(dir_ / "config" / "radezer-power.json", c.content);
    // A fresh runtime for each case keeps the switch from carrying over between cases.
    AssistantRuntime runtime(deps());
    runtime.load_assistant_power();
    EXPECT_EQ(runtime.power_on(), c.on) << (c.content ? c.content : "(missing)");
    // Every load writes exactly one loaded line with the resulting value, whether the file was
    // present or not.
    EXPECT_TRUE(logged(std::string("radezer_power phase=loaded enabled=") + (c.on ? "true" : "false")));
  }
}

TEST_F(AssistantFixture, UnreadablePowerFileIsOff) {
  // A directory at the file's path exists but cannot be read as a file. It counts as off, not as
  // the missing-file default of on.
  fs::create_directories(dir_ / "config" / "radezer-power.json");  // a folder: not missing, not readable
  AssistantRuntime runtime(deps());
  runtime.load_assistant_power();
  EXPECT_FALSE(runtime.power_on());
}

TEST_F(AssistantFixture, UnknownModulesPathLoadsOnAndRefusesToSave) {
  modules_known_ = false;
  AssistantRuntime runtime(deps());
  runtime.load_assistant_power();
  EXPECT_TRUE(runtime.power_on());
  // A failed save leaves the in-memory switch unchanged, as the next check shows.
  EXPECT_EQ(runtime.save_assistant_power(false).error(), "岚宝运行开关保存失败");
  EXPECT_TRUE(runtime.power_on());
}

// The save writes the bare literal with no whitespace or newline, and the permission bits are
// masked so that only owner read and write remain.
TEST_F(AssistantFixture, SaveWritesTheExactBytesOwnerOnly) {
  AssistantRuntime runtime(deps());
  ASSERT_TRUE(runtime.save_assistant_power(false));
  EXPECT_FALSE(runtime.power_on());
  EXPECT_EQ(::quelto::testing::read_file(dir_ / "config" / "radezer-power.json"), "false");
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "config" / "radezer-power.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(logged("radezer_power phase=saved enabled=false"));
}

TEST_F(AssistantFixture, SaveDuringAnUpdateChangesNothing) {
  AssistantRuntime runtime(deps());
  // The first call succeeds and leaves the runtime held, so the second call fails with the
  // busy-or-exiting text. The save fails with its own updating text and touches neither the switch
  // nor the file.
  ASSERT_TRUE(runtime.ensure_assistant_not_busy());
  EXPECT_EQ(runtime.ensure_assistant_not_busy().error(), "岚宝正在更新或退出，请稍后重试");
  EXPECT_EQ(runtime.save_assistant_power(false).error(), "岚宝正在更新，请稍后重试");
  EXPECT_TRUE(runtime.power_on());
  EXPECT_FALSE(fs::exists(dir_ / "config" / "radezer-power.json"));
}

TEST(StatusIsStandby, ReadsRunningStateAndAccount) {
  // A reply counts as standby only when running is the JSON boolean true and state is exactly idle
  // or the other listed word, or when state is starting and the account value is sign_in. A string
  // "true", false, a missing running field or different casing never counts.
  struct Case {
    const char* reply;
    bool standby;
  };
  const Case cases[] = {
      {R"({"running":true,"state":"idle"})", true},
      {R"({"running":true,"state":"待命"})", true},
      {R"({"running":true,"state":"starting","desktop_voice_account":"sign_in"})", true},
      {R"({"running":true,"state":"starting"})", false},
      {R"({"running":true,"state":"starting","desktop_voice_account":"ready"})", false},
      {R"({"running":"true","state":"idle"})", false},
      {R"({"running":false,"state":"idle"})", false},
      {R"({"running":true,"state":"Idle"})", false},
      {R"({"state":"idle"})", false},
  };
  for (const Case& c : cases) {
    auto parsed = base::json::parse(c.reply);
    ASSERT_TRUE(parsed) << c.reply;
    EXPECT_EQ(status_is_standby(*parsed), c.standby) << c.reply;
  }
}

// --- Launch ----------------------------------------------------------------------------------

TEST_F(AssistantFixture, CommandCarriesTheFifteenVariablesInOrder) {
  AssistantRuntime runtime(deps());
  // prepare_command only builds the request and spawns nothing. Its arguments, working folder (the
  // app subfolder) and creation flags are compared exactly.
  const auto r = runtime.prepare_command(dir_ / "radezer");
  EXPECT_EQ(r.arguments, (std::vector<std::string>{"-E", "-s", "main.py", "--mode", "gui", "--protocol", "websocket"}));
  EXPECT_EQ(r.working_directory, (dir_ / "radezer" / "app").string());
  EXPECT_EQ(r.creation_flags, 0x08000200u);
  std::vector<std::string> names;
  // Each name is the text before the first '='. An entry with no '=' would keep its whole text,
  // because substr with npos runs to the end.
  for (const std::string& e : r.environment) names.push_back(e.substr(0, e.find('=')));
  // The order is asserted, not just the set, so adding, removing or reordering a variable fails
  // this check.
  EXPECT_EQ(names, (std::vector<std::string>{
                       "QT_QUICK_BACKEND", "QT_PLUGIN_PATH", "QML2_IMPORT_PATH", "RADEZER_DISABLE_TRAY",
                       "RADEZER_EMBEDDED", "MIVORA_MANAGED_EXIT", "MIVORA_DESKTOP_VOICE_CLOUD", "MIVORA_CONFIG_DIR",
                       "MIVORA_OFFICIAL_BINDING_OWNER", "MIVORA_APP_VERSION", "MIVORA_LEGACY_AI_CONFIG",
                       "MIVORA_MODULES_FILE", "RADEZER_SUBTITLE_ONLY", "MIVORA_CAPSULE_OWNER", "RADEZER_SUBTITLE"}));
  // The cloud variable must start with an https scheme and end in a fixed path segment. Its host
  // is left unchecked.
  EXPECT_EQ(r.environment[6].rfind("MIVORA_DESKTOP_VOICE_CLOUD=https://", 0), 0u);
  EXPECT_TRUE(r.environment[6].ends_with("/quelto"));
  EXPECT_EQ(r.environment[9], "MIVORA_APP_VERSION=unknown");
  EXPECT_EQ(r.environment[14], "RADEZER_SUBTITLE=1");
}

TEST_F(AssistantFixture, GatesDeclineQuietly) {
  struct Case {
    const char* name;
    std::function<void(AssistantRuntime&)> arrange;
    bool probes;
  };
  // Each gate makes the launch return success with false rather than an error. Only the
  // bridge-answering case probes, which shows the other gates are checked before the bridge is
  // asked.
  const Case cases[] = {
      {"power off", [](AssistantRuntime& r) { ASSERT_TRUE(r.save_assistant_power(false)); }, false},
      {"exiting", [](AssistantRuntime& r) { r.mark_exiting(); }, false},
      {"updating", [](AssistantRuntime& r) { ASSERT_TRUE(r.ensure_assistant_not_busy()); }, false},
      {"module off", [this](AssistantRuntime&) { module_on_ = false; }, false},
      {"bridge answers", [this](AssistantRuntime&) { bridge_answers_ = true; }, true},
  };
  for (const Case& c : cases) {
    // The switches are reset on each pass because earlier cases flip them and all cases share the
    // fixture.
    module_on_ = true;
    bridge_answers_ = false;
    probes_ = 0;
    AssistantRuntime runtime(deps());
    c.arrange(runtime);
    // The log is cleared after arrange, so lines written by the arrangement, such as the save's
    // line, do not count against the silent decline.
    lines_.clear();
    EXPECT_EQ(outcome(runtime.launch_assistant(false)), "not launched") << c.name;
    EXPECT_EQ(probes_ > 0, c.probes) << c.name;
    EXPECT_TRUE(lines().empty()) << c.name;
    EXPECT_TRUE(prepared_with_.empty()) << c.name;
  }
}

TEST_F(AssistantFixture, LaunchFailuresCarryTheirTexts) {
  {
    // Each block restores the field it changed before the next block builds its runtime.
    installed_ = false;
    AssistantRuntime runtime(deps());
    EXPECT_EQ(runtime.launch_assistant(false).error(), "请在添加功能 → 组件下载中下载岚宝 AI 运行组件；原设置已保留");
    installed_ = true;
  }
  {
    prepare_result_ = components::fail_invalid_data("恢复记录无效，禁止启动");
    AssistantRuntime runtime(deps());
    // A preparation failure is reported with a fixed prefix and ": " before its own text.
    // Preparation was given the app subfolder, and no child was registered.
    EXPECT_EQ(runtime.launch_assistant(false).error(),
              "岚宝启动失败: 恢复记录无效，禁止启动");
    EXPECT_EQ(prepared_with_, dir_ / "radezer" / "app");
    EXPECT_EQ(runtime.query_assistant_process_identity().value(), std::nullopt);
    prepare_result_ = {};
  }
  {
    // The interpreter is deleted last because no later block needs it.
    fs::remove(dir_ / "radezer" / "runtime" / "pythonw.exe");
    AssistantRuntime runtime(deps());
    EXPECT_EQ(runtime.launch_assistant(false).error(), "找不到岚宝（开发机便携包或安装目录下的 radezer 组件）");
  }
}

TEST_F(AssistantFixture, OneChildAtATimeWithItsIdentity) {
  AssistantRuntime runtime(deps());
  ASSERT_EQ(outcome(runtime.launch_assistant(false)), "launched");
  EXPECT_TRUE(logged("radezer_autostart phase=completed terminal_result=passed"));
  auto first = runtime.query_assistant_process_identity();
  ASSERT_TRUE(first && *first);
  // The identity's pid matches the spawned child, and it carries a start time. That start time
  // lets same_assistant_process tell apart two children, even if a pid is reused.
  EXPECT_EQ((*first)->pid, static_cast<std::uint32_t>(started_.back()));
  EXPECT_TRUE((*first)->start_time.has_value());
  EXPECT_EQ(runtime.is_assistant_child_running().value(), true);

  // Still running: the second launch spawns nothing.
  EXPECT_EQ(outcome(runtime.launch_assistant(false)), "not launched");
  EXPECT_TRUE(logged("radezer_autostart action=skip reason=existing_child_alive"));
  EXPECT_EQ(started_.size(), 1u);

  // Exited: reported as such, kept registered until the next launch replaces it.
  ::kill(started_.back(), SIGKILL);
  // The kill is asynchronous, so the test polls until the runtime reports the exit. The ended
  // child stays registered but yields no identity.
  ASSERT_TRUE(::quelto::testing::eventually([&] { return runtime.assistant_child_has_exited().value_or(false); }));
  EXPECT_EQ(runtime.query_assistant_process_identity().value(), std::nullopt);
  ASSERT_EQ(outcome(runtime.launch_assistant(false)), "launched");
  auto second = runtime.query_assistant_process_identity();
  ASSERT_TRUE(second && *second);
  // The replacement must not match the first child's identity.
  EXPECT_FALSE(same_assistant_process(**first, **second));
}

// A child that ends is collected as it ends: nothing looks at it and no time passes on the
// clock, yet it is no zombie waiting for the supervisor's next look; the runtime then reads
// it as exited, and the next start replaces it.
TEST_F(AssistantFixture, AnEndedChildIsReapedAtOnce) {
  AssistantRuntime runtime(deps());
  ASSERT_EQ(outcome(runtime.launch_assistant(false)), "launched");
  const pid_t pid = started_.back();
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(::quelto::testing::eventually([&] { return ::quelto::testing::reaped(pid); }));
  // Exited is read from the registered child after the reap. The next launch then spawns a second
  // child, as started_ now holds two pids.
  EXPECT_EQ(runtime.assistant_child_has_exited().value(), true);
  EXPECT_EQ(runtime.query_assistant_process_identity().value(), std::nullopt);
  EXPECT_EQ(outcome(runtime.launch_assistant(false)), "launched");
  EXPECT_EQ(started_.size(), 2u);
}

TEST_F(AssistantFixture, UpdateRestartSkipsThePreparation) {
  // A failing preparation is set up so that, had the update restart prepared, it could not launch.
  prepare_result_ = components::fail_invalid_data("恢复记录无效，禁止启动");
  AssistantRuntime runtime(deps());
  ASSERT_TRUE(runtime.ensure_assistant_not_busy());
  // While the update holds the runtime, a normal launch declines. The restart launch, passed true,
  // spawns anyway and skips the preparation entirely.
  EXPECT_EQ(outcome(runtime.launch_assistant(false)), "not launched");
  EXPECT_EQ(outcome(runtime.launch_assistant(true)), "launched");
  EXPECT_TRUE(prepared_with_.empty());
}

// --- Managed stop ----------------------------------------------------------------------------

// Runs the stop on its own thread while the test moves the manual clock in 50 ms steps, for
// at most a minute of that clock (the stop's own bound is 20 s).
base::Result<void> stop_on_manual_clock(AssistantRuntime& runtime, base::ManualClock& clock,
                                        const std::function<void()>& each_step = {}) {
  ::quelto::testing::TestTask<base::Result<void>> stop([&runtime] { return runtime.stop_assistant_process(); },
                                                     [&clock] { clock.advance(1s); });
  // Each step waits up to 200 ms of real time for the stop to sleep on the clock, then moves the
  // clock 50 ms. With at most 1200 steps that is 60 s of clock time. A step that sees no sleeper
  // moves nothing, so the clock only advances while the stop waits.
  for (int step = 0; step < 1200 && !stop.ready(); ++step) {
    if (clock.wait_for_waiters(1, 200ms)) {
      if (each_step) each_step();
      clock.advance(50ms);
    }
  }
  return stop.get();
}

TEST_F(AssistantFixture, StopWithoutChildSucceedsAtOnce) {
  AssistantRuntime runtime(deps());
  // Called directly, with no one moving the clock: any wait on the clock would block, so success
  // here shows the stop returns without waiting when no child is registered.
  EXPECT_TRUE(runtime.stop_assistant_process());
}

TEST_F(AssistantFixture, StopWithoutEventIsDeferredAndKeepsTheChild) {
  AssistantRuntime runtime(deps());
  ASSERT_EQ(outcome(runtime.launch_assistant(false)), "launched");
  const auto before = clock_.now();
  auto stopped = stop_on_manual_clock(runtime, clock_);
  // No event exists under the child's name, so the stop gives up after at least 20 s of clock time
  // with the deferral text and does not kill the child.
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "当前岚宝没有受管退出入口，已延期，未强杀");
  EXPECT_GE(clock_.now() - before, std::chrono::seconds(20));
  EXPECT_EQ(runtime.is_assistant_child_running().value(), true);
}

TEST_F(AssistantFixture, StopSetsALateEventAndWaitsForTheExit) {
  AssistantRuntime runtime(deps());
  ASSERT_EQ(outcome(runtime.launch_assistant(false)), "launched");
  const pid_t pid = started_.back();
  // The event name is a fixed prefix followed by the child's pid. It must match the name the
  // runtime opens, or the stop would never find it.
  const std::string name = "Local\\Mivora.Lanbao.Stop." + std::to_string(pid);
  int steps = 0;
  std::optional<winport::NamedEvent> event;
  bool ended = false;
  auto stopped = stop_on_manual_clock(runtime, clock_, [&] {
    // The event appears after a second; once it is set the child ends.
    if (++steps == 20) event = winport::create_event(name, clock_)->handle;
    if (event && !ended && event->wait_until(clock_.now()) == winport::WaitResult::signaled) {
      ::kill(pid, SIGKILL);
      ended = true;
    }
  });
  EXPECT_TRUE(stopped) << stopped.error().message;
  EXPECT_TRUE(ended);
  EXPECT_EQ(runtime.is_assistant_child_running().value(), false);
  // After a successful stop the child is unregistered, so it is neither running nor reported as
  // exited.
  EXPECT_EQ(runtime.assistant_child_has_exited().value(), false);  // unregistered
}

TEST_F(AssistantFixture, StopOfAChildThatIgnoresTheEventTimesOut) {
  AssistantRuntime runtime(deps());
  ASSERT_EQ(outcome(runtime.launch_assistant(false)), "launched");
  // The event exists, but nothing acts on it, so the child runs on.
  auto event = winport::create_event("Local\\Mivora.Lanbao.Stop." + std::to_string(started_.back()), clock_);
  ASSERT_TRUE(event);
  auto stopped = stop_on_manual_clock(runtime, clock_);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message, "岚宝尚未正常退出，未强制停止");
  // The stop did set the event. It then waited out its bound, returned the not-stopped text and
  // left the child running without killing it.
  EXPECT_EQ(event->handle.wait_until(clock_.now()), winport::WaitResult::signaled);
  EXPECT_EQ(runtime.is_assistant_child_running().value(), true);
}

// The stop waits without the lock: the child's queries are answered while it waits, and no
// start replaces the child it waits on, even once that child has ended.
TEST_F(AssistantFixture, QueriesAreAnsweredWhileAStopWaits) {
  AssistantRuntime runtime(deps());
  ASSERT_EQ(outcome(runtime.launch_assistant(false)), "launched");
  const pid_t pid = started_.back();
  auto event = winport::create_event("Local\\Mivora.Lanbao.Stop." + std::to_string(pid), clock_);
  ASSERT_TRUE(event);
  ::quelto::testing::TestTask<base::Result<void>> stop([&runtime] { return runtime.stop_assistant_process(); },
                                                     [this] { clock_.advance(1s); });
  // One waiter on the clock means the stop has set the event and is sleeping between checks for
  // the exit.
  ASSERT_TRUE(clock_.wait_for_waiters(1));  // the event is set; the stop polls for the exit

  ::quelto::testing::TestTask<base::Result<std::optional<AssistantProcessIdentity>>> identity(
      [&runtime] { return runtime.query_assistant_process_identity(); }, {});
  // The identity query finishes on its own task while the stop waits, so the stop holds no lock
  // during its wait.
  const auto id = identity.get();
  ASSERT_TRUE(id && *id);
  EXPECT_EQ((*id)->pid, static_cast<std::uint32_t>(pid));
  EXPECT_EQ(runtime.is_assistant_child_running().value(), true);

  ::kill(pid, SIGKILL);
  ASSERT_TRUE(::quelto::testing::eventually([&] { return runtime.assistant_child_has_exited().value(); }));
  // The ended child is still the one the stop waits on. The launch declines with the stopping
  // reason and spawns nothing, and the existing-child reason is never logged.
  EXPECT_EQ(outcome(runtime.launch_assistant(false)), "not launched");
  EXPECT_EQ(started_.size(), 1u);
  // Its skip line names the stop, not a child alive: the child has ended.
  EXPECT_TRUE(logged("radezer_autostart action=skip reason=stopping"));
  EXPECT_FALSE(logged("radezer_autostart action=skip reason=existing_child_alive"));
  // Moving the clock wakes the stop's next check. It sees the exit, returns success and
  // unregisters the child, after which a launch spawns again.
  clock_.advance(50ms);
  const auto stopped = stop.get();
  EXPECT_TRUE(stopped) << stopped.error().message;
  EXPECT_EQ(runtime.assistant_child_has_exited().value(), false);  // unregistered
  EXPECT_EQ(outcome(runtime.launch_assistant(false)), "launched");
}

// A launch's preparation (recovery, source update, the runtime's files) can take seconds: the
// child's queries are answered meanwhile, another start does not prepare alongside, and what
// must not overlap it (the exit, an update's claim) waits for it to end.
TEST_F(AssistantFixture, AQueryDoesNotWaitForALaunchsPreparation) {
  std::mutex m;
  std::condition_variable cv;
  bool entered = false;
  bool go_on = false;
  auto release = [&] {
    std::lock_guard g(m);
    go_on = true;
    cv.notify_all();
  };
  AssistantDeps d = deps();
  // The preparation signals that it has entered, then blocks until release() sets go_on. Each
  // TestTask is handed release as its unblocking step.
  d.prepare_runtime = [&](const fs::path&) -> base::Result<void> {
    std::unique_lock g(m);
    entered = true;
    cv.notify_all();
    cv.wait(g, [&] { return go_on; });
    return {};
  };
  AssistantRuntime runtime(std::move(d));
  ::quelto::testing::TestTask<LaunchResult> launch([&runtime] { return runtime.launch_assistant(false); }, release);
  {
    std::unique_lock g(m);
    // Waits, bounded by kPatience, until the launch is inside its preparation before issuing the
    // concurrent calls.
    ASSERT_TRUE(cv.wait_for(g, ::quelto::testing::kPatience, [&] { return entered; }));
  }

  ::quelto::testing::TestTask<base::Result<std::optional<AssistantProcessIdentity>>> identity(
      [&runtime] { return runtime.query_assistant_process_identity(); }, release);
  const auto id = identity.get();
  ASSERT_TRUE(id);
  // During the preparation no child is registered yet, so the query returns no identity and exited
  // reads false.
  EXPECT_EQ(*id, std::nullopt);
  EXPECT_EQ(runtime.assistant_child_has_exited().value(), false);
  // A second start while the first prepares spawns nothing and prepares nothing.
  ::quelto::testing::TestTask<LaunchResult> second([&runtime] { return runtime.launch_assistant(false); }, release);
  EXPECT_EQ(outcome(second.get()), "not launched");
  EXPECT_TRUE(logged("radezer_autostart action=skip reason=launch_in_progress"));
  EXPECT_FALSE(logged("radezer_autostart action=skip reason=existing_child_alive"));

  // The exit waits for the preparation, after which the launch spawns nothing.
  ::quelto::testing::TestTask<void> exiting([&runtime] { runtime.mark_exiting(); }, release);
  // mark_exiting does not return within 100 ms of real time while the preparation runs, so it
  // waits for the preparation to end.
  EXPECT_FALSE(exiting.wait_for(100ms));
  release();
  exiting.get();
  // With exiting marked during its preparation, the first launch then declines with the exiting
  // reason and spawns no child.
  EXPECT_EQ(outcome(launch.get()), "not launched");
  EXPECT_TRUE(started_.empty());
  EXPECT_TRUE(logged("radezer_autostart action=skip reason=exiting"));
}

// --- Autostart and supervisor ------------------------------------------------------------

TEST_F(AssistantFixture, DeclinedAutostartKeepsItsLineAndSaysWhy) {
  AssistantRuntime runtime(deps());
  ASSERT_TRUE(runtime.save_assistant_power(false));
  // With the power off the task still writes its completion line, and the declined line with the
  // reason comes right after it. The two are checked as the last two lines, in that order.
  runtime.assistant_autostart_task();
  const auto l = lines();
  ASSERT_GE(l.size(), 2u);
  EXPECT_EQ(l[l.size() - 2], "radezer_autostart phase=completed terminal_result=passed action=already_running");
  EXPECT_EQ(l.back(), "radezer_autostart declined reason=power_off");
}

TEST_F(AssistantFixture, AutostartLaunchesOrReportsTheFailure) {
  {
    AssistantRuntime runtime(deps());
    runtime.assistant_autostart_task();
    // The completion line names the action taken. A failure puts the launch's error text after
    // reason=.
    EXPECT_TRUE(logged("radezer_autostart phase=completed terminal_result=passed action=launched"));
  }
  {
    installed_ = false;
    AssistantRuntime runtime(deps());
    runtime.assistant_autostart_task();
    EXPECT_TRUE(logged("radezer_autostart phase=completed terminal_result=failed reason="
                       "请在添加功能 → 组件下载中下载岚宝 AI 运行组件；原设置已保留"));
  }
}

TEST_F(AssistantFixture, SupervisorRelaunchesOnTheManualClock) {
  AssistantRuntime runtime(deps());
  // The bridge is switched on after the runtime is built, which works because the hook reads the
  // field at each probe.
  bridge_answers_ = true;
  ::quelto::testing::JoiningThread supervisor([&runtime] { runtime.assistant_supervisor_loop(); },
                                              exit_supervisor(runtime));
  // 20 s: a look, the bridge answers, nothing is started.
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(20s);
  // One period gives one look and one probe. The bridge answers, so nothing is spawned.
  ASSERT_TRUE(::quelto::testing::eventually([&] { return probes_ == 1; }));
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  EXPECT_TRUE(started_.empty());
  // The bridge falls silent: the next look relaunches and logs it.
  bridge_answers_ = false;
  clock_.advance(20s);
  ASSERT_TRUE(::quelto::testing::eventually([&] { return logged("radezer_supervisor action=relaunch terminal_result=passed"); }));
  EXPECT_EQ(started_.size(), 1u);
  // Exiting: it ends at its next wake-up.
  runtime.mark_exiting();
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  // After the relaunch the loop is moved through its 15 s pause and then one 20 s period. With
  // exiting marked, the join must then succeed.
  clock_.advance(15s);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(20s);
  EXPECT_TRUE(supervisor.join());
}

// An assistant that ends says how, once, before the supervisor's relaunch: its exit code,
// and the signal that code names when a signal ended it.
TEST_F(AssistantFixture, AnAssistantThatEndsIsLoggedOnceBeforeItsRelaunch) {
  struct Case {
    const char* name;
    const char* script;
    // Each case also fixes the expected way the end is described. For a signal, the code is 128
    // plus the signal: 128 + 9 = 137 for SIGKILL and 128 + 15 = 143 for SIGTERM.
    int signal;  // sent to the child once it runs; 0: none
    const char* how;
  };
  const Case cases[] = {
      {"it exits by itself", "#!/bin/sh\nexit 3\n", 0, "code=3"},
      {"it exits cleanly", "#!/bin/sh\nexit 0\n", 0, "code=0"},
      {"a kill ends it", "#!/bin/sh\nexec sleep 120\n", SIGKILL, "code=137 signal=9"},
      {"a terminate signal ends it", "#!/bin/sh\nexec sleep 120\n", SIGTERM, "code=143 signal=15"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The interpreter script is rewritten for each case, so the child exits by itself or sleeps
    // until a signal ends it.
    write(dir_ / "radezer" / "runtime" / "pythonw.exe", c.script);
    {
      std::lock_guard g(m_);
      lines_.clear();
    }
    AssistantRuntime runtime(deps());
    ASSERT_EQ(outcome(runtime.launch_assistant(false)), "launched");
    const pid_t pid = started_.back();
    if (c.signal != 0) ASSERT_EQ(::kill(pid, c.signal), 0);
    base::StopSource stop;
    ::quelto::testing::JoiningThread supervisor(
        [&runtime, token = stop.token()] { runtime.assistant_supervisor_loop(token); }, [&stop] { stop.request_stop(); });
    ASSERT_TRUE(::quelto::testing::eventually([&] {
      auto ended = runtime.assistant_child_has_exited();
      return ended && *ended;
    }));
    // A second look at the ended child writes nothing more.
    ASSERT_TRUE(runtime.assistant_child_has_exited());
    // Waiting for this thread specifically to sleep ensures the advance drives one look of this
    // supervisor.
    ASSERT_TRUE(clock_.wait_for_sleeper(supervisor.get_id()));
    clock_.advance(20s);
    ASSERT_TRUE(::quelto::testing::eventually([&] { return logged("radezer_supervisor action=relaunch terminal_result=passed"); }));
    stop.request_stop();
    ASSERT_TRUE(supervisor.join());
    std::vector<std::string> said;
    for (const std::string& l : lines()) {
      if (l.starts_with("radezer_child ") || l.starts_with("radezer_supervisor ")) said.push_back(l);
    }
    // The lines must be exactly one exited line with the pid, followed by the relaunch line.
    EXPECT_EQ(said, (std::vector<std::string>{
                        std::string("radezer_child action=exited ") + c.how + " pid=" + std::to_string(pid),
                        "radezer_supervisor action=relaunch terminal_result=passed",
                    }));
  }
}

// The shutdown's stop ends it in the middle of any sleep, with no time passing.
TEST_F(AssistantFixture, SupervisorEndsAtItsStop) {
  AssistantRuntime runtime(deps());
  // The same runtime serves both passes. The first pass stops between two looks; the second stops
  // in the pause after a relaunch.
  for (bool relaunching : {false, true}) {
    SCOPED_TRACE(relaunching ? "in the pause after a relaunch" : "between two looks");
    base::StopSource stop;
    ::quelto::testing::JoiningThread supervisor(
        [&runtime, token = stop.token()] { runtime.assistant_supervisor_loop(token); }, [&stop] { stop.request_stop(); });
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    if (relaunching) {
      clock_.advance(20s);
      ASSERT_TRUE(::quelto::testing::eventually([&] { return logged("radezer_supervisor action=relaunch terminal_result=passed"); }));
      ASSERT_TRUE(clock_.wait_for_waiters(1));
    }
    stop.request_stop();
    // Nothing moves the clock before the join, so the stop token alone must wake the sleep.
    EXPECT_TRUE(supervisor.join());  // with no time passing
    // No waiter is left on the clock, so the ended loop leaves no pending sleep behind.
    EXPECT_EQ(clock_.waiters(), 0u);
  }
}

// A look that starts nothing says why in one line of its own (the first of a run of such
// looks: see SupervisorLogsASkipOncePerReason); a look whose launch fails keeps its failure
// line instead.
TEST_F(AssistantFixture, SupervisorLogsWhyALookStartsNothing) {
  using Claim = std::optional<AssistantRuntime::RestartClaim>;
  struct Case {
    const char* name;
    // A plain function pointer that takes the fixture, the runtime and a claim slot. A claim
    // placed in the slot lives until the end of that case's pass, so it is held through the look.
    void (*arrange)(AssistantFixture&, AssistantRuntime&, Claim&);
    const char* line;  // the supervisor's one line of the look
    // The probe counts are fixed per reason, so a change in how often a look or its launch asks
    // the bridge fails this table.
    int probes;        // bridge probes of the look
  };
  const Case cases[] = {
      {"module off", [](AssistantFixture& f, AssistantRuntime&, Claim&) { f.module_on_ = false; },
       "radezer_supervisor action=skip reason=module_off", 0},
      {"switched off by the user", [](AssistantFixture&, AssistantRuntime& r, Claim&) { ASSERT_TRUE(r.save_assistant_power(false)); },
       "radezer_supervisor action=skip reason=power_off", 0},
      {"the assistant answers", [](AssistantFixture& f, AssistantRuntime&, Claim&) { f.bridge_answers_ = true; },
       "radezer_supervisor action=skip reason=bridge_answering", 1},
      {"a restart under way",
       [](AssistantFixture&, AssistantRuntime& r, Claim& claim) {
         // The claim is moved into the slot so it stays held after arrange returns, and the
         // supervisor's look finds a restart under way.
         claim.emplace(r.claim_restart());
       },
       "radezer_supervisor action=skip reason=restarting", 0},
      {"an update holds the assistant", [](AssistantFixture&, AssistantRuntime& r, Claim&) { ASSERT_TRUE(r.ensure_assistant_not_busy()); },
       "radezer_supervisor action=skip reason=updating", 1},
      {"its child runs on, the bridge silent",
       [](AssistantFixture&, AssistantRuntime& r, Claim&) { ASSERT_EQ(outcome(r.launch_assistant(false)), "launched"); },
       "radezer_supervisor action=skip reason=existing_child_alive", 3},
      {"the component is missing", [](AssistantFixture& f, AssistantRuntime&, Claim&) { f.installed_ = false; },
       "radezer_supervisor action=relaunch terminal_result=failed reason="
       "请在添加功能 → 组件下载中下载岚宝 AI 运行组件；原设置已保留", 2},
      {"exiting", [](AssistantFixture&, AssistantRuntime& r, Claim&) { r.mark_exiting(); },
       "radezer_supervisor action=skip reason=exiting", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    module_on_ = true;
    bridge_answers_ = false;
    installed_ = true;
    probes_ = 0;
    {
      std::lock_guard g(m_);
      lines_.clear();
    }
    // The file is removed so that the power-off case's saved file cannot switch off later cases.
    fs::remove(dir_ / "config" / "radezer-power.json");
    AssistantRuntime runtime(deps());
    Claim claim;
    c.arrange(*this, runtime, claim);
    base::StopSource stop;
    ::quelto::testing::JoiningThread supervisor(
        [&runtime, token = stop.token()] { runtime.assistant_supervisor_loop(token); }, [&stop] { stop.request_stop(); });
    // One advance after this thread sleeps makes exactly one look.
    ASSERT_TRUE(clock_.wait_for_sleeper(supervisor.get_id()));
    clock_.advance(20s);
    // The look's line, then the shutdown's stop ends the loop wherever it sleeps.
    ASSERT_TRUE(::quelto::testing::eventually([&] { return !supervisor_lines().empty(); }));
    stop.request_stop();
    ASSERT_TRUE(supervisor.join());
    // Each look writes exactly one supervisor line: a skip reason, or the failed relaunch with its
    // error text.
    EXPECT_EQ(supervisor_lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(probes_.load(), c.probes);
  }
}

// The log has no size limit and the supervisor looks every 20 s: a run of looks that start
// nothing for one reason writes one line, and only a new reason, or a launch in between,
// writes the next.
TEST_F(AssistantFixture, SupervisorLogsASkipOncePerReason) {
  AssistantRuntime runtime(deps());
  module_on_ = false;
  base::StopSource stop;
  ::quelto::testing::JoiningThread supervisor(
      [&runtime, token = stop.token()] { runtime.assistant_supervisor_loop(token); }, [&stop] { stop.request_stop(); });
  // Moves the clock by `looks` supervisor periods, each once the supervisor sleeps again
  // (after a relaunch it also pauses 15 s, which one period covers).
  auto look = [&](int looks) {
    for (int i = 0; i < looks; ++i) {
      if (!clock_.wait_for_sleeper(supervisor.get_id())) return false;
      clock_.advance(20s);
    }
    return clock_.wait_for_sleeper(supervisor.get_id());
  };
  const std::string module_off = "radezer_supervisor action=skip reason=module_off";
  const std::string power_off = "radezer_supervisor action=skip reason=power_off";
  const std::string relaunched = "radezer_supervisor action=relaunch terminal_result=passed";

  // 180 looks × 20 s = 3600 s with the module off, which writes a single line.
  ASSERT_TRUE(look(180));  // an hour with the module off
  EXPECT_EQ(supervisor_lines(), std::vector<std::string>{module_off});

  module_on_ = true;
  // The module is back on but the power is off, which is a new reason and gets one line. Turning
  // the module off again is new relative to power off, so module_off is written a second time.
  ASSERT_TRUE(runtime.save_assistant_power(false));
  ASSERT_TRUE(look(30));
  module_on_ = false;
  ASSERT_TRUE(look(30));
  EXPECT_EQ(supervisor_lines(), (std::vector<std::string>{module_off, power_off, module_off}));

  // A launch ends the run: the same reason afterwards is logged again.
  module_on_ = true;
  ASSERT_TRUE(runtime.save_assistant_power(true));
  // One look with both switches on relaunches. The relaunch ends the run, so the module_off that
  // follows is written again.
  ASSERT_TRUE(look(1));
  module_on_ = false;
  ASSERT_TRUE(look(30));
  EXPECT_EQ(supervisor_lines(), (std::vector<std::string>{module_off, power_off, module_off, relaunched, module_off}));
  // Only one child was spawned across all the looks, at the single relaunch.
  EXPECT_EQ(started_.size(), 1u);
  EXPECT_EQ(probes_.load(), 2);  // only the look that launched asked the bridge (and its launch)
}

TEST_F(AssistantFixture, SupervisorSleepsWhileSwitchedOff) {
  AssistantRuntime runtime(deps());
  module_on_ = false;
  ::quelto::testing::JoiningThread supervisor([&runtime] { runtime.assistant_supervisor_loop(); },
                                              exit_supervisor(runtime));
  // Three periods pass with the module off, each advance waiting for the loop to sleep first.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(clock_.wait_for_waiters(1));
    clock_.advance(20s);
  }
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  // With the module off no look probes the bridge, so the module gate comes before any probe.
  EXPECT_EQ(probes_, 0);
  runtime.mark_exiting();
  // Exiting was marked while the loop sleeps, so moving one period wakes it to end, and the join
  // must succeed.
  clock_.advance(20s);
  EXPECT_TRUE(supervisor.join());
}

}  // namespace
}  // namespace quelto::app::assistant
