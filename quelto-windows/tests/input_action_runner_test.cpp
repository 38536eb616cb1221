// The runner of bound actions: each slot reaches the backend it was built over and answers
// the display text of a failure; open_app answers until the launcher fills its slot.

#include "quelto-windows/input/input_action_runner.h"

#include <gtest/gtest.h>

#include "quelto-windows/input/send_input.h"
#include "test-support/sim/world.h"
#include "winport/sim/input_sim.h"

namespace quelto::windows::runner_test {
namespace {

using model::KeyCode;
using quelto::testing::ManualWorld;

// Each test builds backends over one manual world, so the input they send reaches that world's
// simulated input.
class InputActionRunnerTest : public ::testing::Test {
 protected:
  // Each call makes a new backend with its own status; the log is discarded and no open-with guard
  // is armed.
  std::shared_ptr<WindowsSendInput> backend() {
    return create_send_input_backend(
        SendInputOptions{.clock = &env_.clock, .world = env_.world.get(), .log = [](std::string) {}, .arm_open_with_guard = {}});
  }

  ManualWorld env_;
};

TEST_F(InputActionRunnerTest, SlotsRunOnTheBackendAndAnswerTheFailureText) {
  auto platform_backend = backend();
  const InputActionRunner runner = make_input_action_runner(platform_backend);

  EXPECT_TRUE(runner.run_shortcut(model::KeyChord{{KeyCode::control, KeyCode::v}}));
  EXPECT_TRUE(runner.run_mouse_click(model::MouseClickKind::right));
  EXPECT_TRUE(runner.run_mouse_move(model::MoveDirection::left, 5));
  EXPECT_TRUE(runner.run_scroll(model::ScrollDirection::down, 2));
  // Each of the four actions goes out as one batch, eight events in all.
  EXPECT_EQ(platform_backend->send_input_status_snapshot().submitted_batches, 4u);
  EXPECT_EQ(platform_backend->send_input_status_snapshot().submitted_events, 8u);
  // Counts what the world delivered, which is not compared with the submitted count.
  EXPECT_EQ(winport::InputSim(*env_.world).take_delivered().events.size(), 7u);

  // A scroll amount of 0 is outside 1..=100: the backend's own error comes back under the runner's
  // "SendInput failed: " prefix.
  EXPECT_EQ(runner.run_scroll(model::ScrollDirection::up, 0).error(),
            "SendInput failed: SendInput backend failed with unknown delivery state: mouse amount must be within 1..=100");
  EXPECT_EQ(runner.run_shortcut(model::KeyChord{}).error(), "SendInput failed: a shortcut must contain at least one key");
  // The backend records the last failure in its status under a different prefix than the runner's
  // answer.
  EXPECT_EQ(platform_backend->send_input_status_snapshot().last_error, "SendInput：a shortcut must contain at least one key");
}

TEST_F(InputActionRunnerTest, ARunnerOverItsOwnBackendLeavesThePlatformsStatus) {
  auto platform_backend = backend();
  const InputActionRunner own = make_input_action_runner(backend());
  EXPECT_TRUE(own.run_shortcut(model::KeyChord{{KeyCode::enter}}));
  EXPECT_FALSE(own.run_mouse_move(model::MoveDirection::up, 0));
  // The runner's own backend took both the success and the failure, so the platform backend still
  // shows available with no error.
  EXPECT_EQ(platform_backend->send_input_status_snapshot(), (model::SendInputStatus{.available = true, .last_error = {}}));
}

TEST_F(InputActionRunnerTest, OpenAppGoesToTheLauncherSlot) {
  const InputActionRunner without = make_input_action_runner(backend());
  // Built without a launcher, open_app answers a fixed error.
  EXPECT_EQ(without.run_open_app("C:\\Windows\\notepad.exe").error(),
            "the application launcher is not available in this build");

  std::string opened;
  // The launcher gets the target unchanged, and its failure text is passed back as the runner's
  // answer.
  const InputActionRunner with = make_input_action_runner(backend(), [&](std::string target) -> ActionOutcome {
    opened = target;
    return base::fail("应用不存在：" + target);
  });
  EXPECT_EQ(with.run_open_app("C:\\missing.exe").error(), "应用不存在：C:\\missing.exe");
  EXPECT_EQ(opened, "C:\\missing.exe");
}

TEST_F(InputActionRunnerTest, WithoutABackendEveryInputSlotFails) {
  // With no backend, the input slots fail with the same unavailable text.
  const InputActionRunner runner = make_input_action_runner(nullptr);
  EXPECT_EQ(runner.run_mouse_click(model::MouseClickKind::left).error(),
            "SendInput failed: SendInput backend is unavailable");
  EXPECT_EQ(runner.run_shortcut(model::KeyChord{{KeyCode::a}}).error(),
            "SendInput failed: SendInput backend is unavailable");
}

}  // namespace
}  // namespace quelto::windows::runner_test
