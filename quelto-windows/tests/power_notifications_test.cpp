// Suspend/resume registration of a BLE worker and the power-throttling opt-out, over the
// simulated power port.

#include "quelto-windows/platform/power_notifications.h"

#include <gtest/gtest.h>

#include <variant>

#include "quelto-windows/platform/windows_errors.h"
#include "winport/sim/ble_sim.h"
#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"

namespace quelto::windows {
namespace {

using winport::OpRule;
using winport::SimFailure;
using quelto::testing::ManualWorld;

// One row: the event code handed to the callback and the message it should put on the channel.
struct PowerEventCase {
  std::uint32_t event_type;
  const char* expected;  // "suspend", "resume" or "" (ignored)
};

// The callback returns 0 for every code, sends a suspend or resume message only for the codes
// listed with one, and sends nothing for the rest, the largest 32-bit value included.
TEST(PowerBroadcastCallback, MapsEventTypesToWorkerMessages) {
  const PowerEventCase cases[] = {
      {4, "suspend"}, {6, "resume"}, {7, "resume"}, {18, "resume"}, {0, ""},  {5, ""},
      {8, ""},        {9, ""},       {10, ""},      {0x8013, ""},   {UINT32_MAX, ""},
  };
  for (const auto& c : cases) {
    auto [tx, rx] = base::unbounded_channel<WorkerMessage>(base::default_clock());
    EXPECT_EQ(power_broadcast_callback(c.event_type, tx), 0u) << c.event_type;
    auto got = rx.try_recv();
    const std::string kind = !got                                                   ? ""
                             : std::holds_alternative<SystemSuspendMessage>(*got) ? "suspend"
                             : std::holds_alternative<SystemResumeMessage>(*got)  ? "resume"
                                                                                  : "other";
    EXPECT_EQ(kind, c.expected) << "event type " << c.event_type;
  }
}

// The receiver is destroyed in the inner block, so the send fails; the callback drops that failure
// and still returns 0.
TEST(PowerBroadcastCallback, AFailedSendIsDropped) {
  auto [tx, rx] = base::unbounded_channel<WorkerMessage>(base::default_clock());
  { auto gone = std::move(rx); }
  EXPECT_EQ(power_broadcast_callback(4, tx), 0u);
}

TEST(SuspendResumeRegistration, SleepAndWakeReachTheWorkerUntilReleased) {
  ManualWorld env;
  auto [tx, rx] = base::unbounded_channel<WorkerMessage>(env.clock);
  // A live registration has a nonzero handle and counts once in the simulator until it is
  // released.
  auto registration = register_suspend_resume_notification(tx, *env.world);
  ASSERT_TRUE(registration) << registration.error().display_text();
  EXPECT_NE((*registration)->handle(), 0u);
  EXPECT_EQ(env.sim().power_registrations(), 1u);

  env.world->suspend();
  env.world->resume();
  // The channel is drained only after settle() succeeds, once the world has delivered the
  // notifications.
  ASSERT_TRUE(env.settle());
  std::vector<std::string> got;
  while (auto m = rx.try_recv()) {
    got.push_back(std::holds_alternative<SystemSuspendMessage>(*m)  ? "suspend"
                  : std::holds_alternative<SystemResumeMessage>(*m) ? "resume"
                                                                    : "other");
  }
  // Wake comes as PBT_APMRESUMEAUTOMATIC, then PBT_APMRESUMESUSPEND.
  EXPECT_EQ(got, (std::vector<std::string>{"suspend", "resume", "resume"}));

  // Resetting the owner unregisters: the count goes to zero and a later suspend puts nothing on
  // the channel.
  registration->reset();
  EXPECT_EQ(env.sim().power_registrations(), 0u) << "released registrations are unregistered";
  env.world->suspend();
  ASSERT_TRUE(env.settle());
  EXPECT_FALSE(rx.try_recv());
}

// limit(1) fails only the first call; the Win32 code 5 appears in the message and nothing stays
// registered.
TEST(SuspendResumeRegistration, ARefusalGivesTheWindowsFailureWithItsCode) {
  ManualWorld env;
  ASSERT_TRUE(env.sim().add_rule(
      OpRule::failing("PowerRegisterSuspendResumeNotification", SimFailure::win32_code(5)).limit(1)));
  auto [tx, rx] = base::unbounded_channel<WorkerMessage>(env.clock);
  auto registration = register_suspend_resume_notification(tx, *env.world);
  ASSERT_FALSE(registration);
  EXPECT_EQ(registration.error().display_text(), "Windows API failed: 注册 Windows 睡眠恢复通知失败，错误码 5");
  EXPECT_EQ(env.sim().power_registrations(), 0u);
}

TEST(PowerThrottling, OptsOutOfBothKindsAndReportsARefusal) {
  ManualWorld env;
  ASSERT_TRUE(disable_process_power_throttling(*env.world));
  // A successful opt-out leaves the simulator holding this throttling state.
  EXPECT_EQ(env.sim().power_throttling(), (winport::ProcessPowerThrottlingState{1, 5, 0}));

  // Win32 code 87 is 0x57, so hresult_from_win32 gives 0x80070057, which the message must contain.
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("SetProcessInformation", SimFailure::win32_code(87)).limit(1)));
  auto refused = disable_process_power_throttling(*env.world);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), model::PlatformErrorKind::windows_api);
  EXPECT_NE(refused.error().display_text().find("(0x80070057)"), std::string::npos)
      << refused.error().display_text();
}

TEST(WindowsErrors, VersionTextAndWin32Codes) {
  EXPECT_EQ(windows_version_text(10, 0, 17763), "10.0.17763");
  EXPECT_EQ(hresult_from_win32(5), winport::hresult(0x80070005));
  // Code 0 maps to 0 without the 0x8007 prefix, so success stays success.
  EXPECT_EQ(hresult_from_win32(0), 0);
  EXPECT_EQ(platform_error_from_hresult(winport::kEDeviceNotConnected).display_text(),
            "Windows API failed: The device is not connected. (0x8007048F)");
}

}  // namespace
}  // namespace quelto::windows
