// Input-method switching over the simulated TSF: activation of WeType with its query and
// activation lines, the program's own foreground and the capture window, the 500 ms bound
// on a slow switch, the worker's failures, and the cycle through a temporary profile.

#include "quelto-windows/input/ime.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/thread.h"
#include "quelto-windows/link/link_log.h"
#include "test-support/eventually.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "winport/ime.h"
#include "winport/runtime.h"
#include "winport/sim/ime_sim.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using winport::ImeSim;
using winport::InputProfileScenario;
using winport::OpRule;
using winport::SimFailure;

// The worker threads' names; the fixture's waits for a sleeping worker, the count of live workers
// and the destructor's final join all look threads up by these names.
constexpr const char* kActivateThread = "quelto-ime-activate";
constexpr const char* kCycleThread = "quelto-ime-cycle";

// Builds an enabled-by-default text-service profile whose class and profile GUIDs share `data1`
// and differ only in their last field (1 and 2), so each call with a distinct `data1` gives a
// distinct service; the cycle reports that field, so 0xABCD shows as "clsid=0000ABCD".
InputProfileScenario text_service(std::string name, std::uint32_t data1, bool enabled = true) {
  InputProfileScenario p;
  p.name = std::move(name);
  p.clsid = winport::Guid::from_fields(data1, 0x0000, 0x0000, 0x0000000000000001ull);
  p.profile = winport::Guid::from_fields(data1, 0x0000, 0x0000, 0x0000000000000002ull);
  p.enabled = enabled;
  return p;
}

// Each test gets a manual world, a TSF simulation over it and a capture of the link log; nothing
// moves the clock unless a test advances it.
class ImeTest : public ::testing::Test {
 protected:
  ~ImeTest() override {
    // Hung simulated calls are let go first, since a worker blocked inside TSF could never end and
    // the waits below would fail.
    env_.sim().release_all();
    // Workers outlive their callers' waits; let them end before the world goes.
    EXPECT_TRUE(base::wait_for_live_named_threads(kActivateThread, 0));
    // The destructor body runs before any member is destroyed, so both workers have ended before
    // the simulation and the world go away.
    EXPECT_TRUE(base::wait_for_live_named_threads(kCycleThread, 0));
    // The capture window is set through a free function, not the fixture, so it is cleared here
    // and a later test starts without it.
    set_ime_capture_window(0);
  }

  // Bundles the world and the manual clock; the activation and the cycle read both through this
  // value.
  ImeEnv ime_env() { return ImeEnv{env_.world.get(), &env_.clock}; }

  // activate_wechat_ime on a thread of its own; `settle` advances the clock by 50 ms once
  // the worker sleeps after its switch.
  base::Expected<ImeActivationOutcome, std::string> activate(bool settle) {
    // The second callable, handed to start_task, moves the clock an hour ahead, past every bound
    // the call waits on.
    auto call = quelto::testing::start_task([this] { return activate_wechat_ime(ime_env()); }, [this] { env_.clock.advance(1h); });
    // The worker has to be asleep before the clock moves: advancing first would let its 50 ms
    // sleep start afterwards and run its full length again.
    if (settle) {
      EXPECT_TRUE(env_.clock.wait_for_sleeper(kActivateThread));
      env_.clock.advance(50ms);
    }
    // Blocks until activate_wechat_ime returns; with `settle` false the call must finish without
    // the clock moving at all.
    return call.get();
  }

  // Runs start_ime_cycle the same way, on the cycle worker's name, and answers its message or
  // error.
  base::Expected<std::string, std::string> cycle(bool settle) {
    auto call = quelto::testing::start_task([this] { return start_ime_cycle(ime_env()); }, [this] { env_.clock.advance(1h); });
    if (settle) {
      EXPECT_TRUE(env_.clock.wait_for_sleeper(kCycleThread));
      env_.clock.advance(50ms);
    }
    return call.get();
  }

  // Takes and clears the captured lines, so each check sees only what was logged since the
  // previous take.
  Lines lines() { return log_.take(); }
  // Builds the expected activation line; e.g. ("switched", 50, true) gives "ime_activation
  // outcome=switched elapsed_ms=50 foreground_observed=true error_domain=none error_code=none
  // retryable=false", and only "failed" carries the tsf domain and retryable=true.
  static std::string activation_line(std::string_view outcome, int elapsed_ms, bool observed) {
    const bool failed = outcome == "failed";
    return "ime_activation outcome=" + std::string(outcome) + " elapsed_ms=" + std::to_string(elapsed_ms) +
           " foreground_observed=" + (observed ? "true" : "false") +
           (failed ? " error_domain=tsf error_code=activation_failed retryable=true"
                   : " error_domain=none error_code=none retryable=false");
  }

  // Declared first, so it is destroyed last and still records while the world and the simulation
  // are torn down.
  LinkLogCaptureForTests log_;
  quelto::testing::ManualWorld env_;
  // Built over the world inside `env_`, so it has to be declared after it.
  ImeSim sim_{*env_.world};
};

// The query line expected when the world's default active profile is another text service, the
// starting state of most tests.
const std::string kQuerySwitch = "ime_query ok=true active_is_wetype=false active_profile_present=true";

TEST_F(ImeTest, WetypeAlreadyActiveChangesNothing) {
  ASSERT_TRUE(sim_.set_active("WeType"));
  // WeType is already active, so no worker sleep follows and no clock advance is needed; the
  // elapsed time stays 0.
  EXPECT_EQ(activate(false).value(), ImeActivationOutcome::already_active);
  EXPECT_EQ(lines(), (Lines{"ime_query ok=true active_is_wetype=true active_profile_present=true",
                            activation_line("already_active", 0, true)}));
  EXPECT_TRUE(sim_.activations().empty()) << "no activation and no settling sleep";
}

TEST_F(ImeTest, AnotherInputMethodIsSwitchedToWetypeForTheSession) {
  // The 50 ms in the expected line is the settle sleep the worker takes after its switch, which
  // `activate(true)` advances.
  EXPECT_EQ(activate(true).value(), ImeActivationOutcome::switched);
  EXPECT_EQ(lines(), (Lines{kQuerySwitch, activation_line("switched", 50, true)}));
  const auto activations = sim_.activations();
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(activations[0].profile, "WeType");
  // The switch is made for the session only, and on the worker thread rather than the caller.
  EXPECT_EQ(activations[0].flags, winport::kTfIppmfForSession);
  EXPECT_EQ(activations[0].thread, kActivateThread);
  EXPECT_EQ(sim_.foreground_active(), "WeType");
}

TEST_F(ImeTest, TheProgramsOwnWindowIsSkippedButTheCaptureWindowIsNot) {
  const auto main = env_.world->create_window(winport::program_window("main", "Quelto"));
  const auto capture = env_.world->create_window(winport::program_window("capture", "对岚宝说话"));
  ASSERT_TRUE(env_.world->set_foreground(main));
  // The program's main window is in front, so the call returns at once without the query line or a
  // worker.
  EXPECT_EQ(activate(false).value(), ImeActivationOutcome::skipped_self_foreground);
  EXPECT_EQ(lines(), (Lines{"ime_activation outcome=skipped_self_foreground elapsed_ms=0 foreground_observed=true "
                            "error_domain=none error_code=foreground_is_self retryable=false"}));
  EXPECT_EQ(base::live_named_threads(kActivateThread), 0u) << "no worker was started";

  set_ime_capture_window(capture);
  // Registering the capture window does not change the check: only a capture window in front lets
  // activation through.
  EXPECT_EQ(activate(false).value(), ImeActivationOutcome::skipped_self_foreground) << "the main window is still its own";
  // Drops the skip line of the call above.
  lines();
  ASSERT_TRUE(env_.world->set_foreground(capture));
  EXPECT_EQ(activate(true).value(), ImeActivationOutcome::switched);
  EXPECT_EQ(lines(), (Lines{kQuerySwitch, activation_line("switched", 50, true)}));
}

TEST_F(ImeTest, WithoutAForegroundWindowActivationProceedsUnobserved) {
  // Destroys whichever window is in front, so foreground() answers 0 and the line reports
  // foreground_observed=false.
  ASSERT_TRUE(env_.world->destroy_window(env_.world->foreground()));
  ASSERT_EQ(env_.world->foreground(), 0u);
  EXPECT_EQ(activate(true).value(), ImeActivationOutcome::switched);
  EXPECT_EQ(lines(), (Lines{kQuerySwitch, activation_line("switched", 50, false)}));
}

TEST_F(ImeTest, AFailedQueryIsLoggedAndTheActivationFollows) {
  ASSERT_TRUE(sim_.set_active("WeType"));
  // GetActiveProfile fails once, so WeType being active is never seen: the query reports ok=false
  // and the switch still happens.
  ASSERT_TRUE(sim_.add_rule(
      OpRule::failing("ITfInputProcessorProfileMgr.GetActiveProfile", SimFailure::hresult_code(winport::kEFail)).limit(1)));
  EXPECT_EQ(activate(true).value(), ImeActivationOutcome::switched);
  EXPECT_EQ(lines(), (Lines{"ime_query ok=false active_is_wetype=false active_profile_present=false",
                            activation_line("switched", 50, true)}));
  EXPECT_EQ(sim_.activations().size(), 1u);
}

TEST_F(ImeTest, AKeyboardLayoutIsNoActiveProfile) {
  // A keyboard layout is active: the query answers ok but counts no active profile.
  ASSERT_TRUE(sim_.set_active("US"));
  EXPECT_EQ(activate(true).value(), ImeActivationOutcome::switched);
  EXPECT_EQ(lines().front(), "ime_query ok=true active_is_wetype=false active_profile_present=false");
}

TEST_F(ImeTest, ASlowSwitchTimesOutAfter500MsAndItsLateResultIsDropped) {
  // ActivateProfile takes 800 ms, longer than the caller's 500 ms bound.
  ASSERT_TRUE(sim_.add_rule(OpRule::delayed("ITfInputProcessorProfileMgr.ActivateProfile", 800ms)));
  auto call = quelto::testing::start_task([this] { return activate_wechat_ime(ime_env()); }, [this] { env_.clock.advance(1h); });
  ASSERT_TRUE(env_.clock.wait_for_sleeper(kActivateThread));
  // The two waiters are the worker inside its delayed call and the caller's bounded wait for it.
  ASSERT_TRUE(env_.clock.wait_for_waiters(2));  // the caller waits for the worker
  // Reaches only the caller's bound: the caller returns the timeout and logs elapsed_ms=500, while
  // the worker is still 300 ms into its delay.
  env_.clock.advance(500ms);
  auto result = call.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "激活微信输入法超时（500ms）");
  EXPECT_EQ(lines(), (Lines{kQuerySwitch, activation_line("failed", 500, true)}));

  // The switch still lands once TSF returns; the worker then finds nobody waiting.
  ASSERT_TRUE(env_.clock.wait_for_sleeper(kActivateThread));
  // 500 + 300 = 800 ms: the delayed ActivateProfile returns and the switch lands.
  env_.clock.advance(300ms);
  // The worker's settle sleep after the late switch.
  ASSERT_TRUE(env_.clock.wait_for_sleeper(kActivateThread));
  EXPECT_EQ(sim_.active(), "WeType");
  env_.clock.advance(50ms);
  EXPECT_TRUE(base::wait_for_live_named_threads(kActivateThread, 0));
  // The late result writes no second line.
  EXPECT_TRUE(lines().empty());
}

TEST_F(ImeTest, WorkerFailuresCarryTheirStepAndTheWindowsText) {
  struct Case {
    const char* call;
    winport::HResult hr;
    std::string error;
  };
  // The error text names the failing step and, for the TSF calls, the system's text and the
  // HRESULT in hex.
  const std::vector<Case> cases = {
      {"CoInitializeEx", winport::kEFail, "CoInitializeEx(STA) 失败：HRESULT(0x80004005)"},
      {"ITfInputProcessorProfileMgr.Create", winport::kEClassNotRegistered,
       "创建 TSF 配置管理器失败：Class not registered (0x80040154)"},
      {"ITfInputProcessorProfileMgr.ActivateProfile", winport::kEAccessDenied,
       "激活微信输入法会话失败：Access is denied. (0x80070005)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    const OpRule rule = OpRule::failing(c.call, SimFailure::hresult_code(c.hr)).limit(1);
    // CoInitializeEx belongs to the world's runtime simulation, the TSF calls to ImeSim, so each
    // rule goes to its own one; `limit(1)` lets each fail only once.
    ASSERT_TRUE(std::string_view(c.call) == "CoInitializeEx" ? env_.sim().add_rule(rule) : sim_.add_rule(rule));
    auto result = activate(false);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.error);
    const Lines logged = lines();
    ASSERT_FALSE(logged.empty());
    // The failure comes before any settle sleep, so the line reports elapsed 0 and no clock
    // advance is needed.
    EXPECT_EQ(logged.back(), activation_line("failed", 0, true));
  }
  EXPECT_TRUE(sim_.activations().empty());
  // No runtime initialisation is left behind on the test thread.
  EXPECT_EQ(winport::runtime_initialisations_on_this_thread(), 0);
}

TEST_F(ImeTest, AWorkerThatCannotStartIsAnErrorWithoutALine) {
  // Both guards refuse to start threads of their name for the whole test.
  base::ThreadSpawnFailureForTests refuse_activate(kActivateThread);
  base::ThreadSpawnFailureForTests refuse_cycle(kCycleThread);
  // The expected text is the system message for EAGAIN, appended to each step's own prefix.
  const std::string system_text = base::os_error_message(base::os_error_from_errno(EAGAIN));
  EXPECT_EQ(activate_wechat_ime(ime_env()).error(), "创建激活线程失败：" + system_text);
  EXPECT_EQ(start_ime_cycle(ime_env()).error(), "创建切换线程失败：" + system_text);
  // A worker that never started writes no query or activation line.
  EXPECT_TRUE(lines().empty());
}

// --- The cycle ----------------------------------------------------------------------------------

TEST_F(ImeTest, TheCycleSkipsDisabledServicesAndLayoutsAndComesBackToWetype) {
  InputProfileScenario layout;
  layout.name = "Chinese layout";
  layout.type = winport::kTfProfileTypeKeyboardLayout;
  layout.hkl = 0x08040804;
  // WeType, a keyboard layout and a disabled service are all passed over, so the only candidate
  // left is "Temporary".
  ASSERT_TRUE(sim_.set_profiles({winport::wetype_profile(), layout, text_service("Disabled", 0x1234, false),
                                 text_service("Temporary", 0xABCD)}));
  auto result = cycle(true);
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, "switched via clsid=0000ABCD and back to WeType");
  const auto activations = sim_.activations();
  ASSERT_EQ(activations.size(), 2u);
  EXPECT_EQ(activations[0].profile, "Temporary");
  EXPECT_EQ(activations[1].profile, "WeType");
  // The cycle waits the 50 ms settle between the switch away and the switch back.
  EXPECT_EQ(activations[1].at - activations[0].at, 50ms);
  EXPECT_EQ(activations[1].thread, kCycleThread);
  EXPECT_EQ(sim_.active(), "WeType");
  EXPECT_TRUE(lines().empty()) << "the cycle logs nothing itself";
}

TEST_F(ImeTest, TheSearchGoesOnPastTheFirstBatchOf16) {
  std::vector<InputProfileScenario> installed{winport::wetype_profile()};
  // Twenty disabled services follow WeType, so the one enabled service is profile 22 and lies past
  // the first batch of 16; `0x100 + i` keeps their GUIDs distinct.
  for (std::uint32_t i = 0; i < 20; ++i) installed.push_back(text_service("Off" + std::to_string(i), 0x100 + i, false));
  installed.push_back(text_service("On", 0xBEEF0001));
  ASSERT_TRUE(sim_.set_profiles(installed));
  EXPECT_EQ(cycle(true).value(), "switched via clsid=BEEF0001 and back to WeType");
}

TEST_F(ImeTest, WithoutAnotherEnabledChineseServiceNothingIsSwitched) {
  ASSERT_TRUE(sim_.set_profiles({winport::wetype_profile(), text_service("Off", 0x42, false)}));
  // No switch is made, so no sleep follows and the clock need not move.
  EXPECT_EQ(cycle(false).error(), "无可用作切换的其他输入法配置");
  EXPECT_TRUE(sim_.activations().empty());

  // A fetch that fails ends the search as an empty batch does.
  ASSERT_TRUE(sim_.set_profiles({winport::wetype_profile(), text_service("On", 0x43)}));
  ASSERT_TRUE(sim_.add_rule(
      OpRule::failing("IEnumTfInputProcessorProfiles.Next", SimFailure::hresult_code(winport::kEFail)).limit(1)));
  EXPECT_EQ(cycle(false).error(), "无可用作切换的其他输入法配置");
}

TEST_F(ImeTest, CycleFailuresNameTheirStep) {
  ASSERT_TRUE(sim_.add_rule(
      OpRule::failing("ITfInputProcessorProfileMgr.EnumProfiles", SimFailure::hresult_code(winport::kEFail)).limit(1)));
  // EnumProfiles fails once, before any switch.
  EXPECT_EQ(cycle(false).error(), "枚举输入法配置失败：Unspecified error (0x80004005)");
  ASSERT_TRUE(sim_.add_rule(OpRule::failing("ITfInputProcessorProfileMgr.ActivateProfile",
                                            SimFailure::hresult_code(winport::kEAccessDenied))
                                .limit(1)));
  // The switch to the temporary profile fails, so nothing is switched and nothing sleeps.
  EXPECT_EQ(cycle(false).error(), "切换到临时输入法失败：Access is denied. (0x80070005)");

  // WeType cannot come back: the temporary input method stays.
  ASSERT_TRUE(sim_.set_enabled("WeType", false));
  // The first switch succeeds and sleeps, hence `settle`; the switch back then fails because
  // WeType is disabled.
  EXPECT_EQ(cycle(true).error(), "切回微信输入法失败：Unspecified error (0x80004005)");
  // The temporary profile picked from the simulation's default set stays active.
  EXPECT_EQ(sim_.active(), "Microsoft Pinyin");
}

TEST_F(ImeTest, ACycleThatTakesTooLongTimesOut) {
  // EnumProfiles blocks until the simulation releases it.
  ASSERT_TRUE(sim_.add_rule(OpRule::hanging("ITfInputProcessorProfileMgr.EnumProfiles")));
  auto call = quelto::testing::start_task([this] { return start_ime_cycle(ime_env()); }, [this] { env_.clock.advance(1h); });
  ASSERT_TRUE(env_.sim().wait_for_hung(1));
  ASSERT_TRUE(env_.clock.wait_for_waiters(2));  // the hung worker and its caller
  // Only the caller's 500 ms bound expires; the worker stays hung in EnumProfiles.
  env_.clock.advance(500ms);
  EXPECT_EQ(call.get().error(), "切换输入法配置超时（500ms）");

  // Once TSF answers, the worker goes through its cycle with nobody waiting. (Still hung,
  // it counted as asleep: wait for its switch before looking for its sleep.)
  env_.sim().release_all();
  ASSERT_TRUE(quelto::testing::eventually([&] { return sim_.activations().size() == 1; }));
  ASSERT_TRUE(env_.clock.wait_for_sleeper(kCycleThread));
  env_.clock.advance(50ms);
  // After its settle sleep the worker switches back and ends, with nobody waiting for its result.
  EXPECT_TRUE(base::wait_for_live_named_threads(kCycleThread, 0));
  EXPECT_EQ(sim_.active(), "WeType");
}

}  // namespace
}  // namespace quelto::windows
