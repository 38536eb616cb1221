/*
 * Tests starting, stopping, restarting and restoring the desktop client's bridge process through
 * an McpBridgeEnv whose hooks the fixture wires to a scratch client folder, a simulated PowerShell
 * host, real detached launches and a manual clock. Start refuses early without a feature flag or
 * address, then counts matching processes with a PowerShell script and launches the bridge only
 * when the count is zero. Stop and restart run their own scripts, and restart then sleeps a pause
 * on the clock before launching the backend service. Tests copy the env and replace run_script or
 * launch to force each outcome, and one runs two starts at once to show that counting does not
 * hold the lock.
 */
#include "app/integrations/mcp_bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "app/integrations/tests/mcp_fixture.h"
#include "app/settings/feature_module_change.h"
#include "base/scope_exit.h"
#include "test-support/joining_thread.h"

namespace quelto::app::integrations {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using quelto::testing::eventually;
using testing::McpClientFolder;

class McpBridgeTest : public ::testing::Test {
 protected:
  McpBridgeTest() {
    // Registers the client folder's scripts with the host, which is what puts the process list
    // behind the count and stop scripts.
    client.register_scripts(powershell);
    env.client_dir = client.dir;
    env.mcp_on = [this] { return mcp_on; };
    // Scripts go through the real run_powershell_command on the simulated host, so exit codes,
    // output and signals are judged by that function.
    env.run_script = [this](std::string_view script, base::Clock::Duration limit) {
      return assistant::run_powershell_command(script, {}, limit, windows::ProgramEnv{.host = &powershell});
    };
    env.launch = [](const winport::DetachedProcessRequest& request) { return winport::create_detached_process(request); };
    env.clock = &clock;
    env.log = [this](std::string line) { log.push_back(std::move(line)); };
    // Env copies made in tests keep this pointer, so every copy shares one start lock with the
    // fixture's env.
    env.lock = &lock;
  }

  void set_address(std::string_view address) { ASSERT_TRUE(set_mcp_address(client.dir, address)); }

  // restart_mcp_client with its pause passed on the manual clock. Bounded: a restart that
  // never ends fails the test instead of hanging it, and its waits, all on the manual clock,
  // are then moved far on so that it returns and is joined.
  base::Expected<std::string, std::string> restart_mcp_client_after_pause(const McpBridgeEnv* other = nullptr) {
    const McpBridgeEnv& use = other != nullptr ? *other : env;
    quelto::testing::TestTask<base::Expected<std::string, std::string>> done(
        [&] { return restart_mcp_client(use); }, [this] { clock.advance(std::chrono::hours(1)); });
    const auto give_up = std::chrono::steady_clock::now() + quelto::testing::kPatience;
    while (!done.wait_for(std::chrono::milliseconds(5))) {
      if (std::chrono::steady_clock::now() > give_up) {
        ADD_FAILURE() << "the restart did not end within the patience";
        return base::fail(std::string("the restart did not end"));
      }
      // The clock is advanced only while something sleeps on it. 1200 ms per step covers the
      // restart's pause, which is 1200 ms, in one step.
      if (clock.waiters() > 0) clock.advance(std::chrono::milliseconds(1200));
    }
    return done.get();
  }

  // The scripts PowerShell was given, in order.
  std::vector<std::string> scripts_run() {
    std::vector<std::string> out;
    // The script text is always the last argument, as the launch-form assertion below shows.
    for (const auto& run : winport::PowerShellSim(powershell).runs()) out.push_back(run.arguments.back());
    return out;
  }

  // The bridge processes the stub reports, once each has written its line.
  std::vector<pid_t> running(std::string_view script) const {
    std::vector<pid_t> out;
    for (const auto& [pid, name] : client.runs()) {
      // alive drops processes that have already exited, so a stopped bridge no longer counts.
      if (name == script && McpClientFolder::alive(pid)) out.push_back(pid);
    }
    return out;
  }

  quelto::testing::ScratchDir scratch;
  McpClientFolder client{scratch.path()};
  winport::PowerShellHost powershell;
  base::ManualClock clock;
  BridgeStartLock lock;
  bool mcp_on = true;
  std::vector<std::string> log;
  McpBridgeEnv env;
};

TEST_F(McpBridgeTest, ScriptsAreTheExactTexts) {
  // Exact lengths pin the script texts, so any change to a script must change this test too.
  EXPECT_EQ(kCountBridgeScript.size(), 205u);
  EXPECT_EQ(kStopBridgeScript.size(), 254u);
  EXPECT_EQ(settings::kStopComputerControlScript.size(), 211u);
  EXPECT_EQ(kCountBridgeScript,
            "@(Get-CimInstance Win32_Process -Filter \"Name='pythonw.exe' or Name='python.exe'\" | Where-Object { "
            "$_.ExecutablePath -like '*radezer_mcp_desktop_client*' -and $_.CommandLine -match 'mcp_pipe[.]py' "
            "}).Count");
}

TEST_F(McpBridgeTest, StartLaunchesOneBridgeAndFindsItRunningAfterwards) {
  // The stored address has spaces around it. Start accepts it because it refuses only blank
  // addresses.
  set_address("  wss://access.example/mcp  ");
  auto first = start_mcp_bridge(env);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, "started");
  ASSERT_TRUE(eventually([&] { return running("mcp_pipe.py").size() == 1; }));

  // The count now sees the first bridge, so start answers already_running and launches nothing.
  // Both calls ran only the count script.
  auto second = start_mcp_bridge(env);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, "already_running");
  EXPECT_EQ(client.runs().size(), 1u);
  EXPECT_THAT(scripts_run(), ElementsAre(kCountBridgeScript, kCountBridgeScript));
  // PowerShell by its full path, hidden, with the script as one argument.
  const auto runs = winport::PowerShellSim(powershell).runs();
  EXPECT_THAT(runs[0].program, ::testing::EndsWith("\\WindowsPowerShell\\v1.0\\powershell.exe"));
  EXPECT_THAT(runs[0].arguments, ElementsAre("-NoProfile", "-NonInteractive", "-Command", kCountBridgeScript));
}

TEST_F(McpBridgeTest, LaunchFormIsTheInterpreterWithTheScriptNameInTheClientFolder) {
  // The bridge runs under the pythonw interpreter of the folder's own venv, with the script name
  // as the only argument, the folder as its working directory, the standard streams left as they
  // are, and no extra environment.
  const winport::DetachedProcessRequest request = mcp_client_launch(client.dir, "mcp_pipe.py");
  EXPECT_EQ(request.application, (client.dir / "mcp_mini_venv" / "Scripts" / "pythonw.exe").string());
  EXPECT_THAT(request.arguments, ElementsAre("mcp_pipe.py"));
  EXPECT_EQ(request.working_directory, client.dir.string());
  EXPECT_EQ(request.creation_flags, 0x08000200u);
  EXPECT_FALSE(request.null_standard_streams);
  EXPECT_THAT(request.environment, IsEmpty());
}

TEST_F(McpBridgeTest, ProcessesOutsideTheClientFolderAreNeverCountedOrStopped) {
  // The same interpreter and script in a folder whose name only begins like the client's.
  const fs::path other = scratch / "radezer_mcp_desktop_client_old";
  fs::create_directories(other);
  McpClientFolder::install_interpreter(other);
  auto outsider = winport::create_detached_process(mcp_client_launch(other, "mcp_pipe.py"));
  ASSERT_TRUE(outsider);
  ASSERT_TRUE(eventually([&] { return McpClientFolder::runs_in(other).size() == 1; }));
  const pid_t outsider_pid = McpClientFolder::runs_in(other)[0].first;

  set_address("wss://access.example/mcp");
  EXPECT_EQ(start_mcp_bridge(env).value_or("?"), "started");
  ASSERT_TRUE(eventually([&] { return running("mcp_pipe.py").size() == 1; }));
  EXPECT_EQ(stop_mcp_bridge(env).value_or("?"), "stopped");
  EXPECT_THAT(running("mcp_pipe.py"), IsEmpty());
  mcp_on = true;
  EXPECT_EQ(restart_mcp_client_after_pause().value_or("?"), "restarted");
  EXPECT_TRUE(McpClientFolder::alive(outsider_pid));
  ::kill(outsider_pid, SIGKILL);
}

TEST_F(McpBridgeTest, StopEndsOnlyTheBridgeAndAnswersStoppedWhenNoneRuns) {
  // Stop with nothing running still answers stopped.
  EXPECT_EQ(stop_mcp_bridge(env).value_or("?"), "stopped");
  set_address("wss://access.example/mcp");
  // The backend is launched directly through env.launch, without start, to show that stop leaves
  // it alone.
  ASSERT_TRUE(env.launch(mcp_client_launch(client.dir, "backend_server.py")));
  ASSERT_EQ(start_mcp_bridge(env).value_or("?"), "started");
  ASSERT_TRUE(eventually([&] { return running("mcp_pipe.py").size() == 1 && running("backend_server.py").size() == 1; }));
  EXPECT_EQ(stop_mcp_bridge(env).value_or("?"), "stopped");
  EXPECT_THAT(running("mcp_pipe.py"), IsEmpty());
  EXPECT_EQ(running("backend_server.py").size(), 1u);
  // Stop ran its own script after the count script.
  EXPECT_EQ(scripts_run().back(), kStopBridgeScript);
}

TEST_F(McpBridgeTest, RestartEndsEveryClientProcessThenStartsTheServiceAfterThePause) {
  set_address("wss://access.example/mcp");
  ASSERT_EQ(start_mcp_bridge(env).value_or("?"), "started");
  ASSERT_TRUE(eventually([&] { return running("mcp_pipe.py").size() == 1; }));

  quelto::testing::TestTask<base::Expected<std::string, std::string>> restarted(
      [&] { return restart_mcp_client(env); }, [this] { clock.advance(std::chrono::hours(1)); });
  // One sleeper on the clock means the restart has ended the client processes and reached its
  // pause.
  ASSERT_TRUE(eventually([&] { return clock.waiters() == 1; }));
  EXPECT_THAT(running("mcp_pipe.py"), IsEmpty());
  EXPECT_EQ(scripts_run().back(), settings::kStopComputerControlScript);
  // A millisecond short of the pause: the restart has handled that time and sleeps again.
  clock.advance(std::chrono::milliseconds(1199));
  // Makes sure the restart thread is asleep again, rather than still handling the advance, before
  // the test checks that it has not finished.
  EXPECT_TRUE(clock.wait_for_sleeper(restarted.get_id()));
  EXPECT_FALSE(restarted.ready());
  // The final millisecond completes the 1200 ms pause. The restart then launches backend_server.py
  // and answers restarted.
  clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(restarted.get().value_or("?"), "restarted");
  ASSERT_TRUE(eventually([&] { return running("backend_server.py").size() == 1; }));
  // The bridge is not brought back by a restart.
  EXPECT_THAT(running("mcp_pipe.py"), IsEmpty());
}

TEST_F(McpBridgeTest, StartRefusesBeforeAnyProcessQuery) {
  // Each case refuses before any PowerShell run. The config file is removed each round and written
  // only when an address is given.
  const struct {
    const char* name;
    bool mcp;
    std::optional<std::string> address;  // none: no client_config.json
    const char* error;
  } cases[] = {
      {"computer control off", false, "wss://a", "请先在添加功能中添加电脑控制"},
      {"no configuration file", true, std::nullopt, "请先填写 MCP 接入点 WSS 地址"},
      {"blank address", true, "   ", "请先填写 MCP 接入点 WSS 地址"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(client.dir / "client_config.json");
    if (c.address) set_address(*c.address);
    mcp_on = c.mcp;
    EXPECT_EQ(start_mcp_bridge(env).error(), c.error);
    EXPECT_THAT(scripts_run(), IsEmpty());
  }
}

TEST_F(McpBridgeTest, StartFailuresAfterTheLock) {
  set_address("wss://access.example/mcp");
  using Run = base::Expected<assistant::PowerShellRun, std::string>;
  // run_script returns the case's count result and launch only records the script name. No case
  // expects a real process.
  const struct {
    const char* name;
    Run count;
    bool remove_interpreter;
    std::optional<std::string> answer;
    const char* error;
  } cases[] = {
      {"PowerShell missing", base::fail(std::string("not found")), false, std::nullopt, "无法检查桥接进程"},
      {"count script failed", assistant::PowerShellRun{1, "", "boom"}, false, std::nullopt, "无法检查桥接进程"},
      {"count output is a warning", assistant::PowerShellRun{0, "WARNING: slow\r\n", ""}, false, "started", ""},
      {"a signed count", assistant::PowerShellRun{0, " +2\r\n", ""}, false, "already_running", ""},
      {"zero", assistant::PowerShellRun{0, "0\r\n", ""}, false, "started", ""},
      {"venv missing", assistant::PowerShellRun{0, "0\r\n", ""}, true,
       std::nullopt, "找不到电脑控制虚拟环境（mcp_mini_venv），请先用 InstallAndRun.bat 安装"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.remove_interpreter) fs::remove(mcp_client_interpreter(client.dir));
    std::vector<std::string> launched;
    McpBridgeEnv e = env;
    e.run_script = [&](std::string_view, base::Clock::Duration) { return c.count; };
    e.launch = [&](const winport::DetachedProcessRequest& r) -> winport::Win32Result<std::uint32_t> {
      launched.push_back(r.arguments.at(0));
      return 4242u;
    };
    auto started = start_mcp_bridge(e);
    if (c.answer) {
      EXPECT_EQ(started.value_or("?"), *c.answer);
    } else {
      EXPECT_EQ(started.error(), c.error);
    }
    // A launch happens exactly when the answer is started. A nullopt answer never equals
    // "started".
    EXPECT_EQ(launched.size(), c.answer == "started" ? 1u : 0u);
  }
}

TEST_F(McpBridgeTest, RefusedLaunchesCarryTheSystemText) {
  set_address("wss://access.example/mcp");
  McpBridgeEnv e = env;
  // The count reads zero, so both calls reach their launch, which fails with system error code 5.
  e.run_script = [](std::string_view, base::Clock::Duration) { return assistant::PowerShellRun{0, "0", ""}; };
  e.launch = [](const winport::DetachedProcessRequest&) -> winport::Win32Result<std::uint32_t> {
    return base::fail(std::uint32_t{5});
  };
  // The system's message and code are appended to the start prefix. Restart gives the same text
  // under its own prefix, and needs the pause helper because it launches only after sleeping.
  EXPECT_EQ(start_mcp_bridge(e).error(), "MCP 桥接启动失败: Access is denied. (os error 5)");
  EXPECT_EQ(restart_mcp_client_after_pause(&e).error(), "电脑控制后台服务启动失败: Access is denied. (os error 5)");
}

TEST_F(McpBridgeTest, StopAndRestartFailures) {
  winport::PowerShellSim(powershell).set_start_failure(winport::powershell_not_found_error());
  EXPECT_EQ(stop_mcp_bridge(env).error(), "无法调用 PowerShell: The system cannot find the file specified. (os error 2)");
  // Both calls fail before any pause, so restart can be called directly here.
  EXPECT_EQ(restart_mcp_client(env).error(), "无法调用 PowerShell: The system cannot find the file specified. (os error 2)");
  McpBridgeEnv e = env;
  e.run_script = [](std::string_view, base::Clock::Duration) { return assistant::PowerShellRun{1, "", "denied"}; };
  // Restart needs its stop script to exit 0 before it goes on, while stop answers stopped whatever
  // its script's exit code.
  EXPECT_EQ(restart_mcp_client(e).error(), "结束旧进程失败");
  EXPECT_EQ(stop_mcp_bridge(e).value_or("?"), "stopped");  // its exit code does not matter
  mcp_on = false;
  // Restart refuses when computer control is off, as start does.
  EXPECT_EQ(restart_mcp_client(env).error(), "请先在添加功能中添加电脑控制");
}

TEST_F(McpBridgeTest, AStartThatEndsAbnormallyBreaksTheLockForGood) {
  set_address("wss://access.example/mcp");
  McpBridgeEnv e = env;
  // The exception passes out of start, so the shared lock is left in its broken state.
  e.run_script = [](std::string_view, base::Clock::Duration) -> base::Expected<assistant::PowerShellRun, std::string> {
    throw std::runtime_error("out of memory");
  };
  EXPECT_THROW((void)start_mcp_bridge(e), std::runtime_error);
  // A later start through the fixture's env, which shares the same lock, is refused with a request
  // to retry. Restore then reports failed.
  EXPECT_EQ(start_mcp_bridge(env).error(), "桥接启动正在恢复，请重试");
  restore_mcp_bridge(env);
  EXPECT_THAT(log, ElementsAre("mcp_bridge phase=restore result=failed"));
}

// A run cut off or ended from elsewhere says nothing of the processes: no start, stop or
// restart reads it as "none running" or "old processes ended".
TEST_F(McpBridgeTest, ARunThatDidNotEndByItselfIsAFailure) {
  set_address("wss://access.example/mcp");
  // A host without the process list behind it, so its scripted outcome is what every run gets.
  winport::PowerShellHost scripted;
  winport::PowerShellSim(scripted).set_output(winport::PowerShellOutput{0, "0\r\n", ""});
  // Each run ends by signal 9 despite its exit-0 "0" output. No command may read that output as a
  // count or as a successful stop.
  winport::PowerShellSim(scripted).set_child_script(winport::PowerShellChildScript{.signal = 9});
  McpBridgeEnv e = env;
  e.run_script = [&scripted](std::string_view script, base::Clock::Duration limit) {
    return assistant::run_powershell_command(script, {}, limit, windows::ProgramEnv{.host = &scripted});
  };
  const std::string ended = "无法调用 PowerShell: PowerShell 被外部结束（信号 9）";
  EXPECT_EQ(start_mcp_bridge(e).error(), "无法检查桥接进程");
  EXPECT_EQ(stop_mcp_bridge(e).error(), ended);
  EXPECT_EQ(restart_mcp_client(e).error(), ended);
  // One run each for start, stop and restart, with nothing launched and no sleeper on the clock.
  EXPECT_EQ(winport::PowerShellSim(scripted).runs().size(), 3u);
  EXPECT_TRUE(client.runs().empty());
  EXPECT_EQ(clock.waiters(), 0u);  // the restart never reached its pause
}

// The count runs without the lock: a start whose PowerShell is slow holds up no other, and
// the one that counted first but launches second finds the other's bridge.
TEST_F(McpBridgeTest, AStartCountsWithoutHoldingTheLock) {
  set_address("wss://access.example/mcp");
  std::promise<void> counting;
  std::promise<void> release;
  std::future<void> counted = counting.get_future();
  std::vector<std::string> launched;
  std::mutex m;
  // Both starts share this launch, so the recording is guarded by m.
  auto launch = [&](const winport::DetachedProcessRequest& r) -> winport::Win32Result<std::uint32_t> {
    std::lock_guard g(m);
    launched.push_back(r.arguments.at(0));
    return 4242u;
  };
  McpBridgeEnv slow = env;
  slow.launch = launch;
  // Checks the count's time limit, reports that counting has begun, then blocks until released or
  // until the patience runs out.
  slow.run_script = [&, released = release.get_future().share()](std::string_view, base::Clock::Duration limit) {
    EXPECT_EQ(limit, kCountBridgeLimit);
    counting.set_value();
    // Bounded too: were the other start to wait for this count, the test fails instead of
    // both waiting for each other.
    EXPECT_EQ(released.wait_for(quelto::testing::kPatience), std::future_status::ready)
        << "the slow count was never let go: the other start did not get past it";
    return base::Expected<assistant::PowerShellRun, std::string>(assistant::PowerShellRun{0, "0\r\n", ""});
  };
  McpBridgeEnv quick = env;
  quick.launch = launch;
  quick.run_script = [](std::string_view, base::Clock::Duration) {
    return base::Expected<assistant::PowerShellRun, std::string>(assistant::PowerShellRun{0, "0\r\n", ""});
  };

  bool let_go = false;
  auto let_go_once = [&] {
    // Sets the promise only once. Setting a promise that already holds a value throws.
    if (!std::exchange(let_go, true)) release.set_value();
  };
  auto first = std::async(std::launch::async, [&] { return start_mcp_bridge(slow); });
  std::future<base::Expected<std::string, std::string>> second;
  // On every way out the slow count is let go before the starts are waited for.
  base::ScopeExit let_go_at_end(let_go_once);
  ASSERT_EQ(counted.wait_for(quelto::testing::kPatience), std::future_status::ready)
      << "the first start never reached its count";

  // The second start runs entirely while the first is blocked in its count. It can finish only if
  // counting does not hold the lock.
  second = std::async(std::launch::async, [&] { return start_mcp_bridge(quick); });
  ASSERT_EQ(second.wait_for(quelto::testing::kPatience), std::future_status::ready)
      << "a start waited for another start's count: the count holds the lock";
  EXPECT_EQ(second.get().value_or("?"), "started");
  let_go_once();
  ASSERT_EQ(first.wait_for(quelto::testing::kPatience), std::future_status::ready)
      << "the first start did not end once its count was let go";
  // The first start counted zero but launched second. It finds the other bridge and launches
  // nothing, so exactly one launch is recorded.
  EXPECT_EQ(first.get().value_or("?"), "already_running");
  EXPECT_THAT(launched, ElementsAre("mcp_pipe.py"));
}

TEST_F(McpBridgeTest, RestoreWritesOneLineOnlyWhenItTriesAStart) {
  mcp_on = false;
  set_address("wss://access.example/mcp");
  // With computer control off, and then with a blank address, restore tries nothing: it writes no
  // log line and runs no script.
  restore_mcp_bridge(env);
  mcp_on = true;
  set_address(" ");
  restore_mcp_bridge(env);
  EXPECT_THAT(log, IsEmpty());
  EXPECT_THAT(scripts_run(), IsEmpty());

  set_address("wss://access.example/mcp");
  restore_mcp_bridge(env);
  // Each restore that tries a start logs one line, whether it launched or found the bridge
  // running.
  restore_mcp_bridge(env);  // finds the first one running
  ASSERT_TRUE(eventually([&] { return running("mcp_pipe.py").size() == 1; }));
  EXPECT_THAT(log, ElementsAre("mcp_bridge phase=restore result=started_or_running",
                               "mcp_bridge phase=restore result=started_or_running"));

  // With the interpreter gone and the bridge stopped, the next restore's start fails and is logged
  // as failed.
  fs::remove(mcp_client_interpreter(client.dir));
  ASSERT_EQ(stop_mcp_bridge(env).value_or("?"), "stopped");
  restore_mcp_bridge(env);
  EXPECT_EQ(log.back(), "mcp_bridge phase=restore result=failed");
}

}  // namespace
}  // namespace quelto::app::integrations
