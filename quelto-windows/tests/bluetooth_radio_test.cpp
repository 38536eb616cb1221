// Bluetooth radio recovery over the simulated port on a manual clock: the radio cycle with
// its polls and retries, the once-per-run elevated adapter restart and its failures, the
// start-up preparation and the refresh after a connection, with every log line.

#include "quelto-windows/ble/bluetooth_radio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "quelto-windows/link/link_log.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/system_sim.h"
#include "test-support/scoped_env.h"
#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using winport::OpRule;
using winport::RadioAccessStatus;
using winport::SimFailure;
using quelto::testing::ManualWorld;

// Every deadline asserted below is reached on a step boundary: 300 ms is six steps and 5 s is a
// hundred. A deadline off that grid would be overshot by up to one step, and the exact elapsed
// values checked here would shift.
constexpr auto kStep = 50ms;  // every wait of the recovery is a multiple of it

// This is the instance id the default simulated world reports for its USB adapter. expected_launch
// quotes it into the /restart-device argument, so it must stay equal to what the world reports.
const std::string kAdapterId = "USB\\VID_8087&PID_0029\\5&1B2C3D4E&0&10";

// One world with its own recovery state.
struct Bench {
  // Every bench in these tests uses the default scenario and then adjusts the world through sim()
  // and system.
  explicit Bench(std::string_view scenario = "{}") : env(scenario) {}

  // The BLE side of the world is where tests set radio state, access results, settle times and
  // failure rules, and where calls per operation are counted.
  winport::BleSim& sim() { return env.sim(); }

  // Runs `op` on a thread of its own and moves the clock on in steps, each only once that
  // thread sleeps on the clock having handled the time before (the world's timer may wait
  // on the clock too), until `op` returns. So every wait of `op` ends exactly at its
  // deadline, however the threads are scheduled. `tick` runs before each step.
  RadioRecoveryResult drive(std::function<RadioRecoveryResult()> op, std::function<void()> tick = {}) {
    // op runs on a thread of its own, so the loop below can see it parked on the manual clock. The
    // second callable pushes the clock an hour ahead.
    auto runner = quelto::testing::start_task(std::move(op), [this] { env.clock.advance(1h); });
    // This bound uses real time, not the manual clock. Once kPatience passes, the loop stops
    // stepping and get() is called whether or not op has returned.
    const auto give_up = std::chrono::steady_clock::now() + quelto::testing::kPatience;
    while (!runner.ready() && std::chrono::steady_clock::now() < give_up) {
      if (!env.clock.wait_for_sleeper(runner.get_id(), 1ms)) continue;  // busy, or done
      // tick runs while op sleeps and before the clock moves. Whatever it changes, such as the
      // radio coming back or access flipping, is therefore seen by op when it wakes at the new
      // time.
      if (tick) tick();
      // Each step is exactly kStep. For example, a 300 ms settle is seen after six steps, never at
      // 320 ms.
      env.clock.advance(kStep);
    }
    return runner.get();
  }
  // The full cycle: access request, enumeration, switching off, switching on, and the
  // adapter-restart fallback.
  RadioRecoveryResult cycle() {
    return drive([this] { return recovery.radio_cycle(); });
  }
  // This calls the adapter restart directly, skipping the cycle's access and enumeration stages.
  // That is why only the two pnp_radio_recovery lines are logged for it.
  RadioRecoveryResult pnp() {
    return drive([this] { return recovery.run_pnp_radio_recovery(); });
  }
  // times limits how many calls fail; without it, every call to op fails. With a limit of 1, the
  // retry made after the adapter restart goes through.
  void fail(std::string op, winport::HResult hr, std::optional<std::uint32_t> times = std::nullopt) {
    OpRule rule = OpRule::failing(std::move(op), SimFailure::hresult_code(hr));
    if (times) rule.limit(*times);
    // Inside a void helper, ASSERT_TRUE returns from the helper only. The calling test is marked
    // failed but keeps running.
    ASSERT_TRUE(sim().add_rule(std::move(rule)));
  }
  // No limit is set, so every call to op fails with the given Win32 code.
  void fail_win32(std::string op, std::uint32_t code) {
    ASSERT_TRUE(sim().add_rule(OpRule::failing(std::move(op), SimFailure::win32_code(code))));
  }

  ManualWorld env;
  // env is declared first, so the world and clock already exist when the recovery is built from
  // them. Reordering these members would hand it unconstructed ones.
  BluetoothRadioRecovery recovery{*env.world, env.clock};
  // The system side of the same world: files, system directory, Bluetooth class devices, scripted
  // launches, and counts of open handles and device-info sets.
  winport::SystemSim system{*env.world};
};

// Folding the result into one string lets a failed expectation print the recovery's message
// instead of a bare boolean.
std::string outcome(const RadioRecoveryResult& r) { return r ? "ok" : r.error(); }

// The elapsed time a line reports, or -1.
long long elapsed_of(const std::string& line) {
  std::smatch m;
  static const std::regex re("elapsed_ms=([0-9]+)");
  // Only the first match is read. For example, "…terminal_result=passed elapsed_ms=2600" gives
  // 2600, and a line without the field gives -1.
  return std::regex_search(line, m, re) ? std::stoll(m[1]) : -1;
}

// Lines with their elapsed times masked, resource probe lines cut after their detail.
std::vector<std::string> masked(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  static const std::regex elapsed("elapsed_ms=[0-9]+");
  // The greedy .* before \) keeps everything up to the last closing parenthesis before "
  // process_handles=". Lines without that suffix do not match and pass through unchanged.
  static const std::regex probe("^(resource_probe .* raw_error=.*\\)) process_handles=.*$");
  // Elapsed times are masked first, then probe lines are cut. For example, "…raw_error=Unspecified
  // error (0x80004005) process_handles=3" ends at "(0x80004005)".
  for (const std::string& line : lines) out.push_back(std::regex_replace(std::regex_replace(line, elapsed, "elapsed_ms=*"), probe, "$1"));
  return out;
}

// These are expected lines after masked(), so the ones carrying elapsed_ms=* must only be compared
// against masked output.
const std::string kRequested = "radio_cycle stage=request_access phase=requested";
const std::string kAccessPassed =
    "radio_cycle stage=request_access phase=completed terminal_result=passed access_status=RadioAccessStatus(1)";
const std::string kOffRequested = "radio_cycle stage=radio_off phase=requested";
const std::string kOffPassed = "radio_cycle stage=radio_off phase=completed terminal_result=passed elapsed_ms=*";
const std::string kOnPassed = "radio_cycle stage=radio_on phase=completed terminal_result=passed elapsed_ms=*";
const std::string kSnapshotEmpty = "radio_cycle stage=enumerate phase=fallback reason=snapshot_empty method=device_query";
const std::string kPnpRequested = "pnp_radio_recovery phase=requested reason=winrt_stack_unavailable elevation=required";

class BluetoothRadioTest : public ::testing::Test {
 protected:
  // take() hands over the lines logged since the previous take and empties the capture. A second
  // take with nothing logged in between is empty, which is how each test isolates the stage it
  // checks.
  LinkLogCaptureForTests log_;
};

// --- The radio cycle --------------------------------------------------------------------------

TEST_F(BluetoothRadioTest, CycleSwitchesTheRadioOffAndOnAgain) {
  Bench b;
  b.sim().set_radio_settle(300ms);
  const auto start = b.env.clock.now();
  EXPECT_EQ(outcome(b.cycle()), "ok");
  const auto lines = log_.take();
  EXPECT_EQ(masked(lines), (std::vector<std::string>{kRequested, kAccessPassed, kOffRequested, kOffPassed, kOnPassed}));
  // Off takes effect after its settle time, seen by the poll at 300 ms; on is asked 2 s
  // later and settles 300 ms after that.
  EXPECT_EQ(elapsed_of(lines[3]), 300);
  EXPECT_EQ(elapsed_of(lines[4]), 2600);
  EXPECT_EQ(b.env.clock.now() - start, 2600ms);
  EXPECT_EQ(b.sim().radio_state(), winport::RadioState::on);
  // Two calls: one to switch off and one to switch back on.
  EXPECT_EQ(b.sim().op_calls("Radio.SetStateAsync"), 2u);
  // Both the granted access and the enumerated radio are kept by the recovery after the first
  // cycle, and the second cycle relies on them.
  EXPECT_TRUE(b.recovery.radio_access_allowed());
  EXPECT_TRUE(b.recovery.prewarmed_radio());

  // The next cycle asks neither for access nor for the radio again.
  EXPECT_EQ(outcome(b.cycle()), "ok");
  // The second cycle still logs the request_access lines although no request is made. It adds an
  // enumerate line naming the kept radio as its source, which the first cycle did not log.
  EXPECT_EQ(masked(log_.take()),
            (std::vector<std::string>{kRequested, kAccessPassed,
                                      "radio_cycle stage=enumerate phase=completed terminal_result=passed "
                                      "source=prewarmed_cache",
                                      kOffRequested, kOffPassed, kOnPassed}));
  // Both counts stay at 1 across two cycles, so access and enumeration came from the kept state.
  EXPECT_EQ(b.sim().op_calls("Radio.RequestAccessAsync"), 1u);
  EXPECT_EQ(b.sim().op_calls("Radio.GetRadiosAsync"), 1u);
}

TEST_F(BluetoothRadioTest, AccessGrantedAtStartUpIsNotAskedAgain) {
  Bench b;
  // The preparation's own lines are discarded so that only the cycle's lines are checked.
  b.recovery.prepare_radio_recovery();
  log_.take();
  EXPECT_EQ(outcome(b.cycle()), "ok");
  const auto lines = masked(log_.take());
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[1], kAccessPassed);
  EXPECT_EQ(lines[2], "radio_cycle stage=enumerate phase=completed terminal_result=passed source=prewarmed_cache");
  EXPECT_EQ(b.sim().op_calls("Radio.RequestAccessAsync"), 1u);  // the preparation's only
}

TEST_F(BluetoothRadioTest, CycleFailuresBeforeTheRadioIsBackOn) {
  // This builds an arrangement that fixes what RequestAccessAsync and SetStateAsync report: the
  // first argument is the request result, the second the result of a state change.
  const auto access = [](RadioAccessStatus request, RadioAccessStatus set) {
    return [=](Bench& b) { b.sim().set_radio_access(request, set); };
  };
  const struct {
    const char* what;
    std::function<void(Bench&)> arrange;
    std::string message;
    std::vector<std::string> lines;
  } cases[] = {
      {"access refused",
       access(RadioAccessStatus::denied_by_user, RadioAccessStatus::allowed),
       "蓝牙无线电控制权限不可用（RadioAccessStatus(2)）",
       {kRequested,
        "radio_cycle stage=request_access phase=completed terminal_result=failed access_status=RadioAccessStatus(2)"}},
      {"access request fails",
       [](Bench& b) { b.fail("Radio.RequestAccessAsync", winport::kEFail); },
       "请求蓝牙无线电控制权限失败：Unspecified error (0x80004005)",
       {kRequested,
        "radio_cycle stage=request_access phase=completed terminal_result=failed error_code=request_failed "
        "retryable=true"}},
      {"no radio",
       [](Bench& b) { b.sim().set_radio_state(winport::RadioState::absent); },
       "未找到蓝牙无线电",
       {kRequested, kAccessPassed, kSnapshotEmpty,
        "radio_cycle stage=enumerate phase=completed terminal_result=failed error_code=bluetooth_radio_missing "
        "retryable=false"}},
      {"enumeration fails",
       [](Bench& b) {
         // Both enumeration paths fail, with different codes. The probe line carries the first
         // failure (0x80004005), while the returned message carries the device-query fallback's
         // (0x80070005).
         b.fail("Radio.GetRadiosAsync", winport::kEFail);
         b.fail("DeviceInformation.FindAllAsync", winport::kEAccessDenied);
       },
       "枚举蓝牙无线电失败：Access is denied. (0x80070005)",
       {kRequested, kAccessPassed,
        "resource_probe reason=radio_enumerate_failed reason=snapshot_failed method=device_query hresult=0x80004005 "
        "raw_error=Unspecified error (0x80004005)",
        "radio_cycle stage=enumerate phase=completed terminal_result=failed error_code=enumeration_failed "
        "retryable=true"}},
      {"switching off fails",
       [](Bench& b) { b.fail("Radio.SetStateAsync", winport::kEFail); },
       "关闭蓝牙无线电失败：Unspecified error (0x80004005)",
       {kRequested, kAccessPassed, kOffRequested,
        "radio_cycle stage=radio_off phase=completed terminal_result=failed error_code=set_failed retryable=true"}},
      {"switching off refused",
       access(RadioAccessStatus::allowed, RadioAccessStatus::denied_by_system),
       "关闭蓝牙无线电未获允许（RadioAccessStatus(3)）",
       {kRequested, kAccessPassed, kOffRequested,
        "radio_cycle stage=radio_off phase=completed terminal_result=failed error_code=set_denied "
        "access_status=RadioAccessStatus(3) retryable=false"}},
      {"state unreadable",
       [](Bench& b) { b.fail("Radio.State", winport::kEFail); },
       "读取蓝牙无线电关闭状态失败：Unspecified error (0x80004005)",
       {kRequested, kAccessPassed, kOffRequested}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh bench, so failure rules and radio state do not leak between cases.
    // log_ is shared, but take() empties it per case.
    Bench b;
    c.arrange(b);
    EXPECT_EQ(outcome(b.cycle()), c.message);
    EXPECT_EQ(masked(log_.take()), c.lines);
    // The E_FAIL, access-denied and refused-access outcomes used here never lead to the elevated
    // restart, unlike the abort and out-of-memory codes in the tests further down.
    EXPECT_TRUE(b.system.launches().empty());
  }
}

TEST_F(BluetoothRadioTest, RadioThatDoesNotGoOffWithinFiveSecondsTimesOut) {
  Bench b;
  b.sim().set_radio_settle(0ms, /*stuck=*/true);
  const auto start = b.env.clock.now();
  EXPECT_EQ(outcome(b.cycle()), "关闭蓝牙无线电在 5 秒内未生效");
  const auto lines = log_.take();
  // Four lines: the access request, its success, the off request and the timeout. Nothing is
  // logged for a switch-on.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3],
            "radio_cycle stage=radio_off phase=completed terminal_result=failed error_code=state_timeout "
            "retryable=true elapsed_ms=5000");
  EXPECT_EQ(b.env.clock.now() - start, 5s);  // polled until the deadline, not a step longer
  EXPECT_EQ(b.sim().op_calls("Radio.SetStateAsync"), 1u);  // no switch-on after a failed off
}

TEST_F(BluetoothRadioTest, SecondSwitchOnOneSecondLaterSucceeds) {
  Bench b;
  // Off is granted; the first switch-on is refused; the second is granted.
  auto refuse_then_allow = [&b] {
    // Before the first call the count is 0, so the off is granted. After the off it is 1, so the
    // first switch-on is refused. Once that refused call is counted (2), access is granted again.
    const auto calls = b.sim().op_calls("Radio.SetStateAsync");
    b.sim().set_radio_access(RadioAccessStatus::allowed,
                             calls == 1 ? RadioAccessStatus::denied_by_user : RadioAccessStatus::allowed);
  };
  EXPECT_EQ(outcome(b.drive([&b] { return b.recovery.radio_cycle(); }, refuse_then_allow)), "ok");
  const auto lines = log_.take();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(masked(lines)[4], "radio_cycle stage=radio_on phase=completed terminal_result=passed retry=true elapsed_ms=*");
  EXPECT_EQ(elapsed_of(lines[4]), 3000);  // off at once, 2 s, the refused switch-on, 1 s
  // Three calls: one off, the refused switch-on, and the retry.
  EXPECT_EQ(b.sim().op_calls("Radio.SetStateAsync"), 3u);
  EXPECT_EQ(b.sim().radio_state(), winport::RadioState::on);
}

TEST_F(BluetoothRadioTest, BothSwitchOnAttemptsFailing) {
  const struct {
    const char* what;
    std::function<void(Bench&)> after_off;
    std::string message;
  } cases[] = {
      {"refused", [](Bench& b) { b.sim().set_radio_access(RadioAccessStatus::allowed, RadioAccessStatus::denied_by_user); },
       "蓝牙无线电恢复打开未确认（访问状态 RadioAccessStatus(2)），将在后续自动恢复窗口重试"},
      {"failing", [](Bench& b) { b.fail("Radio.SetStateAsync", winport::kEFail); },
       "蓝牙无线电恢复打开失败：Unspecified error (0x80004005)，将在后续自动恢复窗口重试"},
      // Granted, but the radio never reports On: the status of the second request is shown.
      {"never on", [](Bench& b) { b.sim().set_radio_settle(0ms, /*stuck=*/true); },
       "蓝牙无线电恢复打开未确认（访问状态 RadioAccessStatus(1)），将在后续自动恢复窗口重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    bool arranged = false;
    // This arranges the case only once, at the first step after the off request. The off itself
    // still succeeds, and only the switch-on attempts meet the failure.
    auto tick = [&] {
      if (!arranged && b.sim().op_calls("Radio.SetStateAsync") == 1) {
        c.after_off(b);
        arranged = true;
      }
    };
    EXPECT_EQ(outcome(b.drive([&b] { return b.recovery.radio_cycle(); }, tick)), c.message);
    // No line for the switch-on attempts.
    EXPECT_EQ(masked(log_.take()), (std::vector<std::string>{kRequested, kAccessPassed, kOffRequested, kOffPassed}));
    // Three calls mean exactly one retry after the first failed switch-on, whatever the kind of
    // failure.
    EXPECT_EQ(b.sim().op_calls("Radio.SetStateAsync"), 3u);
  }
}

// --- The elevated adapter restart -------------------------------------------------------------

winport::ShellExecuteInfo expected_launch(std::string tool = "C:\\Windows\\System32\\pnputil.exe") {
  // The exact launch structure the restart must hand to the system: the elevated "runas" verb, the
  // tool path, and the adapter's quoted instance id as the only argument of /restart-device. The
  // numeric fields are compared as they stand.
  winport::ShellExecuteInfo info;
  info.cb_size = 112;
  info.mask = 0x540;
  info.hwnd = 0;
  info.verb = "runas";
  info.file = std::move(tool);
  info.parameters = "/restart-device \"" + kAdapterId + "\"";
  info.show = 0;
  return info;
}

TEST_F(BluetoothRadioTest, UnavailableStackRestartsTheAdapterOncePerConnection) {
  Bench b;
  // A single adapter under the default instance id with the BTHUSB service, so the restart has
  // exactly one target.
  b.system.set_bluetooth_class_devices(std::vector<winport::SetupDeviceSpec>{
      {std::u16string(winport::kDefaultAdapterInstanceId), u"BTHUSB", {}}});
  b.sim().set_radio_state(winport::RadioState::absent);
  // The aborted access request, together with the missing radio, sends the cycle to the
  // adapter-restart fallback instead of failing.
  b.fail("Radio.RequestAccessAsync", winport::kEAbort);
  b.system.script_launch(winport::LaunchOutcome::exits(0, 1s));
  // The radio comes back 2.75 s after the launch, between two polls of the stack check
  // (every 500 ms from the helper's exit at 1 s): the poll at 3 s finds it.
  const auto start = b.env.clock.now();
  auto radio_back = [&] {
    if (b.env.clock.now() - start >= 2750ms && b.sim().radio_state() == winport::RadioState::absent) {
      b.sim().set_radio_state(winport::RadioState::on);
    }
  };
  EXPECT_EQ(outcome(b.drive([&b] { return b.recovery.radio_cycle(); }, radio_back)), "ok");
  auto lines = log_.take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(masked(lines),
            (std::vector<std::string>{
                kRequested,
                "radio_cycle stage=request_access phase=fallback method=pnp_restart reason=winrt_stack_unavailable",
                kPnpRequested, "pnp_radio_recovery phase=completed terminal_result=passed elapsed_ms=*"}));
  // The helper exits at 1 s, and the stack check polls at 1.5, 2.0, 2.5 and 3.0 s. The radio
  // returns at 2.75 s, so the 3.0 s poll sees it.
  EXPECT_EQ(elapsed_of(lines[3]), 3000);
  auto launches = b.system.launches();
  ASSERT_EQ(launches.size(), 1u);
  EXPECT_EQ(launches[0].info, expected_launch());
  // The process handle and the device-info set opened for the restart are both released on
  // success.
  EXPECT_EQ(b.system.open_process_handles(), 0u);
  EXPECT_EQ(b.system.open_device_info_sets(), 0u);
  EXPECT_TRUE(b.recovery.prewarmed_radio());  // ready for the next cycle

  // A second failure in the same run does not launch the tool again, and logs nothing more.
  EXPECT_EQ(outcome(b.cycle()), "本次运行已请求过系统级蓝牙恢复；应用将继续自动重连");
  // Only the cycle's own lines are logged. The refusal comes from the once-per-run flag before any
  // launch.
  EXPECT_EQ(log_.take().size(), 2u);
  EXPECT_EQ(b.system.launches().size(), 1u);

  // A connection that worked re-arms it.
  b.recovery.refresh_radio_cache_after_connection();
  // The refresh clears the once-per-run flag that the restart had set.
  EXPECT_FALSE(b.recovery.pnp_recovery_requested());
  // RequestAccessAsync still aborts here, because that rule has no limit. So this cycle takes the
  // fallback again, and being re-armed it launches a second time.
  EXPECT_EQ(outcome(b.cycle()), "ok");
  EXPECT_EQ(b.system.launches().size(), 2u);
}

TEST_F(BluetoothRadioTest, StackFailureWhileEnumeratingAlsoRestartsTheAdapter) {
  Bench b;
  // Each rule fails a single call. After the restart, the stack check's own enumeration succeeds
  // and the cycle ends ok.
  b.fail("Radio.GetRadiosAsync", winport::kENotEnoughMemory, 1);
  b.fail("DeviceInformation.FindAllAsync", winport::kENotEnoughMemory, 1);
  EXPECT_EQ(outcome(b.cycle()), "ok");
  const auto lines = masked(log_.take());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[3], "radio_cycle stage=enumerate phase=fallback method=pnp_restart reason=winrt_stack_unavailable");
  EXPECT_EQ(lines[4], kPnpRequested);
  EXPECT_EQ(b.system.launches().size(), 1u);
}

TEST_F(BluetoothRadioTest, AdapterRestartFailures) {
  using winport::LaunchOutcome;
  using winport::SetupDeviceSpec;
  // Replaces the world's Bluetooth class devices. Each spec gives an instance id, an optional
  // service name and an optional error for reading the service.
  const auto devices = [](std::vector<SetupDeviceSpec> d) {
    return [d](Bench& b) { b.system.set_bluetooth_class_devices(d); };
  };
  const auto launch = [](LaunchOutcome o) { return [o](Bench& b) { b.system.script_launch(o); }; };
  // In the two-adapter case the lower-case "bthusb" still counts, so service names are matched
  // without regard to case. In the no-USB case, another service or a missing one does not count.
  const struct {
    const char* what;
    std::function<void(Bench&)> arrange;
    std::string code;
    std::string message;
    std::size_t launches;
  } cases[] = {
      {"set cannot be opened", [](Bench& b) { b.fail_win32("SetupDiGetClassDevsW", 5); }, "adapter_enumeration_failed",
       "无法枚举蓝牙适配器设备节点", 0},
      {"walk fails", [](Bench& b) { b.fail_win32("SetupDiEnumDeviceInfo", 13); }, "adapter_enumeration_failed",
       "枚举蓝牙适配器设备节点失败", 0},
      {"service unreadable", devices({{u"USB\\A", u"BTHUSB", 13u}}), "adapter_property_failed", "读取蓝牙适配器属性失败",
       0},
      {"instance id unreadable", [](Bench& b) { b.fail_win32("SetupDiGetDeviceInstanceIdW", 13); },
       "adapter_identity_failed", "读取蓝牙适配器设备标识失败", 0},
      {"no USB adapter", devices({{u"ROOT\\A", u"BthLEEnum", {}}, {u"ROOT\\B", std::nullopt, {}}}), "adapter_missing",
       "未找到可恢复的 USB 蓝牙适配器", 0},
      {"two USB adapters", devices({{u"USB\\A", u"BTHUSB", {}}, {u"USB\\B", u"bthusb", {}}}), "adapter_ambiguous",
       "检测到多个 USB 蓝牙适配器，无法安全选择恢复目标", 0},
      {"id with a quote", devices({{u"USB\\A\"&calc", u"BTHUSB", {}}}), "adapter_identity_invalid",
       "蓝牙适配器设备标识无效", 0},
      {"id with a line feed", devices({{u"USB\\A\nB", u"BTHUSB", {}}}), "adapter_identity_invalid",
       "蓝牙适配器设备标识无效", 0},
      {"id too long", devices({{std::u16string(513, u'A'), u"BTHUSB", {}}}), "adapter_identity_invalid",
       "蓝牙适配器设备标识无效", 0},
      {"tool missing", [](Bench& b) { b.system.set_file("C:\\Windows\\System32\\pnputil.exe", false); },
       "pnputil_missing", "Windows PnP 设备恢复工具不可用", 0},
      {"elevation declined", launch(LaunchOutcome::declined_by_user()), "elevation_cancelled",
       "蓝牙适配器自动恢复未获得系统授权", 1},
      {"launch fails", launch(LaunchOutcome::failing(2)), "helper_launch_failed", "无法启动蓝牙适配器自动恢复", 1},
      {"no process handle", launch(LaunchOutcome::without_process()), "helper_process_missing",
       "蓝牙适配器自动恢复进程未启动", 1},
      {"helper never ends", launch(LaunchOutcome::never_exits()), "helper_timeout", "蓝牙适配器自动恢复超时", 1},
      {"exit code unreadable", [](Bench& b) { b.fail_win32("GetExitCodeProcess", 6); }, "helper_result_failed",
       "无法读取蓝牙适配器自动恢复结果", 1},
      {"helper fails", launch(LaunchOutcome::exits(1)), "helper_failed", "Windows 未能重启蓝牙适配器", 1},
      {"stack stays down", [](Bench& b) { b.fail("Radio.GetRadiosAsync", winport::kEAbort); },
       "stack_verification_failed", "蓝牙适配器已请求重启，但系统 BLE 栈仍不可用", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    c.arrange(b);
    const auto start = b.env.clock.now();
    EXPECT_EQ(outcome(b.pnp()), c.message);
    const auto lines = log_.take();
    // Only a declined elevation is reported as not retryable. Every other failure here is logged
    // with retryable=true.
    const bool retryable = c.code != "elevation_cancelled";
    EXPECT_EQ(masked(lines), (std::vector<std::string>{kPnpRequested,
                                                       "pnp_radio_recovery phase=completed terminal_result=failed "
                                                       "error_code=" +
                                                           c.code + " retryable=" + (retryable ? "true" : "false") +
                                                           " elapsed_ms=*"}));
    // Failures found before the launch start no process at all. Failures from the launch onward
    // each launch exactly once.
    EXPECT_EQ(b.system.launches().size(), c.launches);
    // Every failure path, including the timeout that leaves the helper running, releases its
    // process handle and device-info set.
    EXPECT_EQ(b.system.open_process_handles(), 0u);
    EXPECT_EQ(b.system.open_device_info_sets(), 0u);
    // The once-per-run flag is set even when the restart fails before launching. Any failed
    // attempt therefore uses up the run's single restart.
    EXPECT_TRUE(b.recovery.pnp_recovery_requested());
    if (c.code == "helper_timeout") {
      EXPECT_EQ(elapsed_of(lines[1]), 45000);
      EXPECT_TRUE(b.system.launches()[0].running);  // left running, not killed
    }
    if (c.code == "stack_verification_failed") {
      // The helper exits at once; the stack is polled for 15 s.
      EXPECT_EQ(elapsed_of(lines[1]), 15000);
      EXPECT_EQ(b.env.clock.now() - start, 15s);
    }
  }
}

using quelto::testing::ScopedEnv;

TEST_F(BluetoothRadioTest, ToolPathComesFromTheSystemDirectoryNotSystemRoot) {
  // The environment names a decoy directory that really holds the tool. Success with the
  // C:\Windows path shows the path comes from the system-directory query, not from SystemRoot.
  const ScopedEnv decoy("SystemRoot", "D:\\Decoy");
  Bench b;
  b.system.set_file("D:\\Decoy\\System32\\pnputil.exe", true);
  EXPECT_EQ(outcome(b.pnp()), "ok");
  ASSERT_EQ(b.system.launches().size(), 1u);
  EXPECT_EQ(b.system.launches()[0].info.file, "C:\\Windows\\System32\\pnputil.exe");

  // Wherever Windows says its system folder is.
  Bench moved;
  // The reported directory ends in a separator, yet the expected path has a single one between
  // System32 and the tool name.
  moved.system.set_system_directory("E:\\WinNT\\System32\\");
  moved.system.set_file("E:\\WinNT\\System32\\pnputil.exe", true);
  EXPECT_EQ(outcome(moved.pnp()), "ok");
  EXPECT_EQ(moved.system.launches()[0].info, expected_launch("E:\\WinNT\\System32\\pnputil.exe"));
}

TEST_F(BluetoothRadioTest, FailedSystemDirectoryQueryIsSystemPathMissing) {
  // Even with a usable SystemRoot, a failed system-directory query is a failure, not a fall back
  // to the environment.
  const ScopedEnv valid("SystemRoot", "C:\\Windows");  // would have named a real tool
  Bench b;
  b.fail_win32("GetSystemDirectoryW", 8);
  EXPECT_EQ(outcome(b.pnp()), "无法定位 Windows 系统目录");
  EXPECT_EQ(masked(log_.take())[1],
            "pnp_radio_recovery phase=completed terminal_result=failed error_code=system_path_missing retryable=true "
            "elapsed_ms=*");
  EXPECT_TRUE(b.system.launches().empty());
}

// --- Preparation and refresh ------------------------------------------------------------------

TEST_F(BluetoothRadioTest, PreparationOutcomes) {
  // prepare_radio_recovery is called directly on the test thread, without drive, so the manual
  // clock never moves and every result line reports elapsed_ms=0.
  const std::string prefix = "radio_recovery_prepare phase=completed terminal_result=";
  const struct {
    const char* what;
    std::function<void(Bench&)> arrange;
    std::string last_line;
    bool cached;
    bool allowed;
  } cases[] = {
      {"ready", [](Bench&) {}, prefix + "passed cache=ready access=allowed elapsed_ms=0", true, true},
      {"no radio", [](Bench& b) { b.sim().set_radio_state(winport::RadioState::absent); },
       prefix + "failed error_code=bluetooth_radio_missing cache=unavailable retryable=true elapsed_ms=0", false, false},
      {"enumeration fails",
       [](Bench& b) {
         b.fail("Radio.GetRadiosAsync", winport::kEFail);
         b.fail("DeviceInformation.FindAllAsync", winport::kEFail);
       },
       prefix + "failed error_code=prepare_failed cache=unavailable retryable=true elapsed_ms=0", false, false},
      {"enumeration out of memory",
       [](Bench& b) {
         b.fail("Radio.GetRadiosAsync", winport::kENotEnoughMemory);
         b.fail("Radio.GetDeviceSelector", winport::kENotEnoughMemory);
       },
       prefix + "failed error_code=windows_resource_exhausted cache=unavailable retryable=true elapsed_ms=0", false,
       false},
      {"access request fails", [](Bench& b) { b.fail("Radio.RequestAccessAsync", winport::kEAbort); },
       prefix + "failed error_code=prepare_failed cache=ready retryable=true elapsed_ms=0", true, false},
      {"access request out of memory", [](Bench& b) { b.fail("Radio.RequestAccessAsync", winport::kENotEnoughMemory); },
       prefix + "failed error_code=windows_resource_exhausted cache=ready retryable=true elapsed_ms=0", true, false},
      {"access refused",
       [](Bench& b) { b.sim().set_radio_access(RadioAccessStatus::denied_by_system, RadioAccessStatus::allowed); },
       prefix + "failed error_code=access_denied cache=ready retryable=true elapsed_ms=0", true, false},
  };
  // In the access cases, cache=ready and cached=true show that the radio is enumerated and kept
  // even when access is then refused or the request fails.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bench b;
    c.arrange(b);
    b.recovery.prepare_radio_recovery();
    const auto lines = log_.take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.front(), "radio_recovery_prepare phase=requested");
    EXPECT_EQ(lines.back(), c.last_line);
    EXPECT_EQ(b.recovery.prewarmed_radio().has_value(), c.cached);
    EXPECT_EQ(b.recovery.radio_access_allowed(), c.allowed);
  }
}

TEST_F(BluetoothRadioTest, NoRadioAtStartUpIsSearchedAgainByTheFirstCycle) {
  Bench b;
  // The preparation finds no radio, so nothing is kept. The radio is switched on only afterwards.
  b.sim().set_radio_state(winport::RadioState::absent);
  b.recovery.prepare_radio_recovery();
  log_.take();
  b.sim().set_radio_state(winport::RadioState::on);
  EXPECT_EQ(outcome(b.cycle()), "ok");
  const auto lines = masked(log_.take());
  // The cycle's lines match a first cycle's: no prewarmed_cache line, so it enumerated afresh and
  // found the radio.
  EXPECT_EQ(lines, (std::vector<std::string>{kRequested, kAccessPassed, kOffRequested, kOffPassed, kOnPassed}));
}

TEST_F(BluetoothRadioTest, RefreshAfterConnectionFindsTheRadioOnlyWhenNoneIsKept) {
  Bench b;
  b.recovery.refresh_radio_cache_after_connection();
  EXPECT_EQ(log_.take(), std::vector<std::string>{
                             "radio_recovery_prepare phase=completed terminal_result=passed "
                             "cache=refreshed_after_connection"});
  EXPECT_TRUE(b.recovery.prewarmed_radio());
  // A radio is already kept, so the second refresh logs nothing and does not enumerate. This is
  // why GetRadiosAsync stays at one call.
  b.recovery.refresh_radio_cache_after_connection();
  EXPECT_TRUE(log_.take().empty());
  EXPECT_EQ(b.sim().op_calls("Radio.GetRadiosAsync"), 1u);

  Bench none;
  none.sim().set_radio_state(winport::RadioState::absent);
  none.recovery.refresh_radio_cache_after_connection();
  // With no radio, the only line is the device-query fallback for an empty snapshot, and nothing
  // is kept.
  EXPECT_EQ(log_.take(), std::vector<std::string>{kSnapshotEmpty});
  EXPECT_FALSE(none.recovery.prewarmed_radio());
}

TEST(RadioAccessStatusText, NumberInParentheses) {
  // The text is the enum's numeric value in parentheses, as the log lines above show for values 1,
  // 2 and 3.
  EXPECT_EQ(radio_access_status_text(RadioAccessStatus::unspecified), "RadioAccessStatus(0)");
  EXPECT_EQ(radio_access_status_text(RadioAccessStatus::denied_by_user), "RadioAccessStatus(2)");
}

}  // namespace
}  // namespace quelto::windows
