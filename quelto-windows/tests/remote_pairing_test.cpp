// Pairing a remote with Windows over the simulated port: the gate, the name check, the basic
// attempt and the confirmation ceremony, the final status, and verify_paired.

#include "quelto-windows/ble/remote_pairing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "quelto-windows/link/link_log.h"
#include "winport/sim/ble_sim.h"
#include "winport/runtime.h"
#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using winport::DevicePairingKinds;
using winport::DevicePairingResultStatus;
using winport::OpRule;
using winport::PairingScript;
using winport::SimFailure;
using quelto::testing::ManualWorld;

// Four remotes. bonded has no "paired": false entry and starts paired, while the other three start
// unpaired. far is also out of range. keyboard is the only name the tests refuse.
constexpr std::string_view kScenario = R"({"remotes": [
  {"key": "bonded", "name": "小米蓝牙遥控器2"},
  {"key": "fresh", "name": "Xiaomi Bluetooth Remote 2", "paired": false},
  {"key": "keyboard", "name": "Generic Keyboard", "paired": false},
  {"key": "far", "name": "mi rc", "paired": false, "inRange": false}]})";

std::string pair_line(std::string rest) { return "remote_pairing action=pair " + std::move(rest); }
std::string verify_line(std::string_view result) {
  return "remote_pairing action=verify_paired source=ble result=" + std::string(result);
}
// Expected user message for a pairing that did not complete. Only the numeric status inside it
// changes from case to case.
std::string incomplete(int status) {
  return "Windows 蓝牙配对未完成（状态 " + std::to_string(status) +
         "），尚未开始语音连接。请保持遥控器处于配对模式，并处理 Windows 配对确认；需要 PIN 的设备请在 Windows "
         "蓝牙设置中完成配对。";
}

class RemotePairingTest : public ::testing::Test {
 protected:
  winport::BleSim& sim() { return env_.sim(); }
  std::string id(std::string_view key) { return *sim().device_id(key); }
  base::Expected<void, model::PlatformError> pair(std::string_view key) {
    // Each call uses the fixture's one world and manual clock, so the gate and the simulated state
    // carry over between calls in a test.
    return run_remote_pairing(id(key), *env_.world, env_.clock);
  }
  // "ok", or the error's display text.
  std::string outcome(const base::Expected<void, model::PlatformError>& r) {
    return r ? "ok" : r.error().display_text();
  }
  // Counts the confirmation (custom) attempts only. Basic attempts go through
  // DeviceInformationPairing.PairAsync.
  std::uint64_t custom_attempts() { return sim().op_calls("DeviceInformationCustomPairing.PairAsync"); }

  // Nothing of `key` left open, the handler registrations undone, the thread's runtime
  // initialisation undone.
  void expect_released(std::string_view key) {
    // An open device or an unbalanced PairingRequested add/remove would leak past the pairing
    // call. The runtime count of 0 shows that every RoInitialize on this thread was undone.
    EXPECT_EQ(sim().observe(key)->open_devices, 0u);
    EXPECT_EQ(sim().op_calls("DeviceInformationCustomPairing.PairingRequested.remove"),
              sim().op_calls("DeviceInformationCustomPairing.PairingRequested.add"));
    EXPECT_EQ(winport::runtime_initialisations_on_this_thread(), 0);
  }

  // log_ is declared before env_, so it is constructed before the world and destroyed after it.
  LinkLogCaptureForTests log_;
  ManualWorld env_{kScenario};
};

TEST_F(RemotePairingTest, BasicPairingPairsAnUnpairedRemote) {
  EXPECT_EQ(outcome(pair("fresh")), "ok");
  EXPECT_TRUE(sim().remote("fresh")->paired);
  // An unpaired remote is first verified, which logs unpaired. elapsed_ms stays 0 because the
  // manual clock is never advanced.
  EXPECT_EQ(log_.take(), (std::vector<std::string>{
                             verify_line("unpaired"),
                             pair_line("phase=requested mode=basic can_pair=true"),
                             pair_line("mode=basic status=0 elapsed_ms=0"),
                         }));
  EXPECT_EQ(custom_attempts(), 0u);
  expect_released("fresh");
}

TEST_F(RemotePairingTest, ARemoteWindowsReportsPairedLogsOnlyThat) {
  EXPECT_EQ(outcome(pair("bonded")), "ok");
  // An already paired remote is reported without a verify line and without any pairing request.
  EXPECT_EQ(log_.take(), std::vector<std::string>{pair_line("phase=complete result=already_paired")});
  EXPECT_EQ(sim().op_calls("DeviceInformationPairing.PairAsync"), 0u);
  expect_released("bonded");
}

TEST_F(RemotePairingTest, AnUnsupportedNameIsRefusedBeforePairing) {
  const auto result = pair("keyboard");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), model::PlatformErrorKind::atvv_protocol);
  // The name check fails before anything is logged or paired, and reports an atvv_protocol error
  // rather than a message error.
  EXPECT_EQ(result.error().display_text(), "ATVV protocol failed: 请选择扫描结果中的受支持遥控器");
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_EQ(sim().op_calls("DeviceInformationPairing.PairAsync"), 0u);
  EXPECT_FALSE(sim().remote("keyboard")->paired);
  expect_released("keyboard");
}

// required_handler_not_registered (16) and failed (19) lead to one confirm-only attempt, while
// cancelled (14) and rejected (4) end at once. After the confirmation, only a failed (19) result
// re-verifies, and a paired result then completes as paired_after_refresh. Status 9 ends without a
// verify line.
TEST_F(RemotePairingTest, OnlyStatuses16And19LeadToTheConfirmationAttempt) {
  using S = DevicePairingResultStatus;
  const struct {
    const char* what;
    PairingScript script;
    std::string outcome;
    std::vector<std::string> after_basic;  // the lines after the basic attempt's status line
  } cases[] = {
      {"needs a ceremony handler", {.basic_status = S::required_handler_not_registered}, "ok",
       {pair_line("phase=requested mode=custom_confirm_only"), pair_line("phase=ceremony kind=1"),
        pair_line("mode=custom_confirm_only status=0 elapsed_ms=0")}},
      {"basic failed", {.basic_status = S::failed}, "ok",
       {pair_line("phase=requested mode=custom_confirm_only"), pair_line("phase=ceremony kind=1"),
        pair_line("mode=custom_confirm_only status=0 elapsed_ms=0")}},
      {"cancelled: no second attempt", {.basic_status = S::pairing_canceled}, incomplete(14), {}},
      {"rejected: no second attempt", {.basic_status = S::connection_rejected}, incomplete(4), {}},
      {"confirmation fails",
       {.basic_status = S::required_handler_not_registered, .custom_status = S::authentication_failure},
       incomplete(9),
       {pair_line("phase=requested mode=custom_confirm_only"), pair_line("phase=ceremony kind=1"),
        pair_line("mode=custom_confirm_only status=9 elapsed_ms=0")}},
      {"failed and still unpaired", {.basic_status = S::failed, .custom_status = S::failed}, incomplete(19),
       {pair_line("phase=requested mode=custom_confirm_only"), pair_line("phase=ceremony kind=1"),
        pair_line("mode=custom_confirm_only status=19 elapsed_ms=0"), verify_line("unpaired")}},
      {"failed but paired after all",
       {.basic_status = S::required_handler_not_registered, .custom_status = S::failed, .paired_despite_failure = true},
       "ok",
       {pair_line("phase=requested mode=custom_confirm_only"), pair_line("phase=ceremony kind=1"),
        pair_line("mode=custom_confirm_only status=19 elapsed_ms=0"), verify_line("paired"),
        pair_line("phase=complete result=paired_after_refresh")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case builds a fresh world, but log_ belongs to the fixture and collects this world's
    // lines as well.
    ManualWorld env(kScenario);
    env.sim().set_pairing_script("fresh", c.script);
    const auto result = run_remote_pairing(*env.sim().device_id("fresh"), *env.world, env.clock);
    EXPECT_EQ(outcome(result), c.outcome);
    if (!result) {
      EXPECT_EQ(result.error().kind(), model::PlatformErrorKind::message);
    }
    EXPECT_EQ(env.sim().remote("fresh")->paired, c.outcome == "ok");
    std::vector<std::string> expected{
        verify_line("unpaired"), pair_line("phase=requested mode=basic can_pair=true"),
        pair_line("mode=basic status=" + std::to_string(static_cast<int>(c.script.basic_status)) + " elapsed_ms=0")};
    expected.insert(expected.end(), c.after_basic.begin(), c.after_basic.end());
    EXPECT_EQ(log_.take(), expected);
    // One confirmation attempt exactly when the case expects lines after the basic attempt, and
    // none otherwise.
    EXPECT_EQ(env.sim().op_calls("DeviceInformationCustomPairing.PairAsync"), c.after_basic.empty() ? 0u : 1u);
    EXPECT_EQ(env.sim().op_calls("DeviceInformationCustomPairing.PairingRequested.remove"),
              env.sim().op_calls("DeviceInformationCustomPairing.PairingRequested.add"));
  }
}

TEST_F(RemotePairingTest, ACeremonyOtherThanConfirmationIsNotAccepted) {
  // The remote asks for a PIN display besides the confirmation; only a plain confirmation
  // is answered.
  sim().set_pairing_script(
      "fresh", {.basic_status = DevicePairingResultStatus::required_handler_not_registered,
                .ceremony = static_cast<DevicePairingKinds>(static_cast<std::uint32_t>(DevicePairingKinds::confirm_only) |
                                                            static_cast<std::uint32_t>(DevicePairingKinds::display_pin))});
  EXPECT_EQ(outcome(pair("fresh")), incomplete(17));
  const auto lines = log_.take();
  // Six lines: verify, basic request, basic status, custom request, ceremony, custom status.
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[4], pair_line("phase=ceremony kind=3"));
  EXPECT_EQ(lines[5], pair_line("mode=custom_confirm_only status=17 elapsed_ms=0"));
  EXPECT_EQ(sim().op_calls("DevicePairingRequestedEventArgs.Accept"), 0u);
  EXPECT_FALSE(sim().remote("fresh")->paired);

  // A remote whose only ceremony is a PIN never gets as far as the handler.
  sim().set_pairing_script("fresh", {.basic_status = DevicePairingResultStatus::required_handler_not_registered,
                                     .ceremony = DevicePairingKinds::display_pin});
  // With display_pin alone, no ceremony line is logged and the result is status 8.
  EXPECT_EQ(outcome(pair("fresh")), incomplete(8));
  expect_released("fresh");
}

// The basic attempt fails with 19 and the confirmation succeeds. Each PairAsync is delayed on the
// manual clock, 1500 ms and then 700 ms.
TEST_F(RemotePairingTest, ElapsedTimeRunsFromTheBasicRequest) {
  sim().set_pairing_script("fresh", {.basic_status = DevicePairingResultStatus::failed});
  ASSERT_TRUE(sim().add_rule(OpRule::delayed("DeviceInformationPairing.PairAsync", 1500ms)));
  ASSERT_TRUE(sim().add_rule(OpRule::delayed("DeviceInformationCustomPairing.PairAsync", 700ms)));
  // The release step advances an hour, so an attempt still asleep at teardown finishes.
  auto running = quelto::testing::start_task([this] { return pair("fresh"); }, [this] { env_.clock.advance(1h); });
  ASSERT_TRUE(env_.clock.wait_for_waiters(1));
  env_.clock.advance(1500ms);
  // Advance again only once the confirmation attempt waits: the basic one, woken, is no
  // sleeper any more.
  ASSERT_TRUE(env_.clock.wait_for_waiters(1));
  ASSERT_EQ(custom_attempts(), 1u);
  env_.clock.advance(700ms);
  EXPECT_EQ(outcome(running.get()), "ok");
  const auto lines = log_.take();
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], pair_line("mode=basic status=19 elapsed_ms=1500"));
  // 1500 + 700 = 2200. The confirmation's elapsed time keeps counting from the basic request
  // instead of restarting.
  EXPECT_EQ(lines[5], pair_line("mode=custom_confirm_only status=0 elapsed_ms=2200"));
}

TEST_F(RemotePairingTest, ASecondPairingIsRefusedAtOnceWhileOneWaitsForWindows) {
  // limit(1) hangs only the first basic PairAsync, so the later pairing of bonded is not held by
  // this rule.
  ASSERT_TRUE(sim().add_rule(OpRule::hanging("DeviceInformationPairing.PairAsync").limit(1)));
  auto first = quelto::testing::start_task([this] { return pair("fresh"); }, [this] { sim().release_all(); });
  ASSERT_TRUE(sim().wait_for_hung(1));
  // Drops the first attempt's lines so that the check below sees only what the refused call logs.
  log_.take();
  const std::uint64_t runtime_calls = sim().op_calls("RoInitialize");
  const std::uint64_t lookups = sim().op_calls("DeviceInformation.CreateFromIdAsync");

  const auto second = pair("bonded");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), model::PlatformErrorKind::message);
  EXPECT_EQ(second.error().display_text(), "已有配对请求正在进行，请等待 Windows 确认结果。");
  // The refusal comes before runtime initialisation and before the device lookup, and logs
  // nothing.
  EXPECT_EQ(sim().op_calls("RoInitialize"), runtime_calls);
  EXPECT_EQ(sim().op_calls("DeviceInformation.CreateFromIdAsync"), lookups);
  EXPECT_TRUE(log_.lines().empty());

  sim().release_all();
  EXPECT_EQ(outcome(first.get()), "ok");
  // The gate is free again.
  EXPECT_EQ(outcome(pair("bonded")), "ok");
}

TEST_F(RemotePairingTest, WindowsFailuresArePairingErrors) {
  const struct {
    const char* op;
    // Confirmation-only operations need a basic status of required_handler_not_registered, or the
    // failing rule would never be reached.
    bool custom = false;  // reached only on the confirmation attempt
  } cases[] = {
      {"RoInitialize"},
      {"DeviceInformation.CreateFromIdAsync"},
      {"DeviceInformation.Name"},
      {"DeviceInformation.Pairing"},
      {"DeviceInformationPairing.IsPaired"},
      {"DeviceInformationPairing.CanPair"},
      {"DeviceInformationPairing.PairAsync"},
      {"DeviceInformationPairing.Custom", true},
      {"DeviceInformationCustomPairing.PairingRequested.add", true},
      {"DeviceInformationCustomPairing.PairAsync", true},
      {"DeviceInformationCustomPairing.PairingRequested.remove", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    ManualWorld env(kScenario);
    if (c.custom) {
      env.sim().set_pairing_script("fresh", {.basic_status = DevicePairingResultStatus::required_handler_not_registered});
    }
    ASSERT_TRUE(env.sim().add_rule(OpRule::failing(c.op, SimFailure::hresult_code(winport::kEFail))));
    const auto result = run_remote_pairing(*env.sim().device_id("fresh"), *env.world, env.clock);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), model::PlatformErrorKind::windows_api);
    EXPECT_EQ(result.error().display_text(), "Windows API failed: Unspecified error (0x80004005)");
    EXPECT_EQ(winport::runtime_initialisations_on_this_thread(), 0);
    const std::uint64_t added = env.sim().op_calls("DeviceInformationCustomPairing.PairingRequested.add");
    const bool add_failed = std::string_view(c.op) == "DeviceInformationCustomPairing.PairingRequested.add";
    // A failed add registers nothing, so the remove count falls one short of the add count. In
    // every other case each add is removed.
    EXPECT_EQ(env.sim().op_calls("DeviceInformationCustomPairing.PairingRequested.remove"), added - (add_failed ? 1 : 0));
    log_.take();
  }

  // An id the simulation does not know fails in the device lookup as a Windows API error.
  const auto unknown = run_remote_pairing("BluetoothLE#BluetoothLEc0:3c:59:00:00:01-00:11:22:33:44:55", *env_.world,
                                          env_.clock);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().display_text(), "Windows API failed: Element not found. (0x80070490)");
}

// Any failure in verify_paired reads as not paired and is logged as unavailable, and no device is
// left open.
TEST_F(RemotePairingTest, VerifyPairedReadsFailuresAsNotPaired) {
  const struct {
    const char* what;
    std::string device_id;
    const char* failing_op;
    bool paired;
    const char* logged;
  } cases[] = {
      {"paired", id("bonded"), nullptr, true, "paired"},
      {"unpaired in range", id("fresh"), nullptr, false, "unpaired"},
      {"unpaired out of range: no device", id("far"), nullptr, false, "unavailable"},
      {"unknown id", "BluetoothLE#BluetoothLEc0:3c:59:00:00:01-00:11:22:33:44:55", nullptr, false, "unavailable"},
      {"lookup fails", id("bonded"), "BluetoothLEDevice.FromIdAsync", false, "unavailable"},
      {"device information fails", id("bonded"), "BluetoothLEDevice.DeviceInformation", false, "unavailable"},
      {"paired state fails", id("bonded"), "DeviceInformationPairing.IsPaired", false, "unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.failing_op != nullptr) {
      // limit(1) makes each failing rule fire once. The rules pile up on the fixture's shared
      // simulation, so this keeps a rule from affecting later cases.
      ASSERT_TRUE(sim().add_rule(OpRule::failing(c.failing_op, SimFailure::hresult_code(winport::kEFail)).limit(1)));
    }
    EXPECT_EQ(verify_paired(c.device_id, *env_.world), c.paired);
    EXPECT_EQ(log_.take(), std::vector<std::string>{verify_line(c.logged)});
    EXPECT_EQ(sim().observe("bonded")->open_devices, 0u);
    EXPECT_EQ(sim().observe("fresh")->open_devices, 0u);
  }
}

}  // namespace
}  // namespace quelto::windows
