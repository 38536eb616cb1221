// Shutdown: the once-guard, the steps and their lines, two exits racing, and the paths that
// lead to it (the tray's quit item, the graceful-exit event, the session-end request).

#include <gtest/gtest.h>

#include <utility>

#include "app/tests/app_fixture.h"
#include "base/thread.h"
#include "winport/process.h"
#include "test-support/joining_thread.h"

namespace quelto::app::testing {
namespace {

using namespace std::chrono_literals;

// This is the outcome line of the one full shutdown. Tests append the elapsed time they expect,
// which the manual clock makes exact.
const char* const kAcked =
    "app_exit platform_shutdown phase=completed terminal_result=passed reason=session_cleanup_acked";
// This is the line each call after the first writes instead of shutting down again.
const char* const kAlready =
    "app_exit platform_shutdown phase=completed terminal_result=passed reason=already_shutdown elapsed_ms=0";

// platform_shutdown needs no shell, only the state setup registers.
class ShutdownTest : public AppFixture {
 public:
  // Builds an app holding only the state that setup would register, sharing the fixture's platform
  // fake. platform_shutdown can then run without the shell being started.
  AppHandle registered_app() {
    AppHandle app(make_env());
    auto state = std::make_shared<AppState>();
    state->platform = platform;
    app.manage(state);
    return app;
  }
};

TEST_F(ShutdownTest, FirstCallStopsEverythingInOrderAndLaterCallsOnlySaySo) {
  // The manual clock moves 1500 ms and 999 µs inside the helper stop. The outcome line then shows
  // elapsed_ms=1500, so the part under a millisecond is dropped.
  fake->during_stop_vox3 = [this] { clock.advance(1500ms + 999us); };  // the helper takes its time
  const AppHandle app = registered_app();

  platform_shutdown(app);
  EXPECT_TRUE(app.env().shutdown->exiting());
  EXPECT_EQ(fake->call_names(), (std::vector<std::string>{"mark_assistant_exiting", "local_voice_shutdown_status",
                                                          "stop_vox3_helper", "stop_assistant_process"}));
  // The platform is asked to shut down exactly once, with a 5 s limit.
  EXPECT_EQ(platform->shutdown_limits(), std::vector<std::chrono::nanoseconds>{5s});
  EXPECT_EQ(lines(), std::vector<std::string>{std::string(kAcked) + " elapsed_ms=1500"});

  // Later calls reach neither the fake nor the platform again. Each one only writes the
  // already-shutdown line.
  platform_shutdown(app);
  platform_shutdown(app);
  EXPECT_EQ(platform->shutdown_limits().size(), 1u);
  EXPECT_EQ(fake->call_names().size(), 4u);
  EXPECT_EQ(lines(), (std::vector<std::string>{std::string(kAcked) + " elapsed_ms=1500", kAlready, kAlready}));
}

// No failing step stops the ones after it. The helper failure is logged as is, and the assistant's
// failed stop is reported as killed with the application. The platform's failure turns the outcome
// into a failed line carrying the platform error's text.
TEST_F(ShutdownTest, FailuresAreLoggedAndTheShutdownGoesOn) {
  fake->stop_vox3_result = base::fail(std::string("VOX3 helper did not exit within 20s"));
  fake->stop_assistant_result = base::fail(std::string("assistant busy"));
  platform->fail_shutdown(model::PlatformError::ble_cleanup_failed("session 2 did not confirm"));
  platform_shutdown(registered_app());
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "vox3 shutdown_failed VOX3 helper did not exit within 20s",
                         "radezer_shutdown stop=failed then=killed_with_application reason=assistant busy",
                         "app_exit platform_shutdown phase=completed terminal_result=failed error_domain=platform "
                         "error_code=shutdown_failed retryable=false reason=session_cleanup_unconfirmed elapsed_ms=0 "
                         "detail=BLE cleanup failed: session 2 did not confirm",
                     }));
}

// The workers that use the platform on their own are stopped and joined first: none of
// them is still running when the platform shuts down.
TEST_F(ShutdownTest, PlatformWorkersEndBeforeThePlatformShutsDown) {
  const AppHandle app = registered_app();
  std::atomic<bool> ended_before_the_platform{false};
  // The worker sleeps on the manual clock in 1 s steps until it is stopped. It then records
  // whether the platform has been asked to shut down yet.
  auto worker = base::spawn_stoppable("platform-worker", [this, &ended_before_the_platform](base::StopToken stop) {
    while (stop.sleep_for(clock, 1s)) {
    }
    ended_before_the_platform = platform->shutdown_limits().empty();
  });
  ASSERT_TRUE(worker.has_value());
  app.state()->platform_workers.add(std::move(*worker));
  // Waiting until the worker sleeps makes sure it is running before the shutdown has to stop it.
  ASSERT_TRUE(clock.wait_for_sleeper("platform-worker"));

  platform_shutdown(app);
  EXPECT_TRUE(ended_before_the_platform);
  EXPECT_EQ(base::live_named_threads("platform-worker"), 0u);
  EXPECT_EQ(platform->shutdown_limits().size(), 1u);
  EXPECT_EQ(lines(), std::vector<std::string>{std::string(kAcked) + " elapsed_ms=0"});
}

// The assistant's autostart and supervisor are stopped and joined before the assistant's own
// stop, so neither can start it again behind it.
TEST_F(ShutdownTest, AssistantWorkersEndBeforeTheAssistantIsStopped) {
  const AppHandle app = registered_app();
  std::atomic<bool> ended_before_the_stop{false};
  auto worker = base::spawn_stoppable("assistant-worker", [this, &ended_before_the_stop](base::StopToken stop) {
    while (stop.sleep_for(clock, 20s)) {
    }
    // This records whether the assistant's stop had already been called when the worker ended.
    ended_before_the_stop = !fake->called("stop_assistant_process");
  });
  ASSERT_TRUE(worker.has_value());
  app.state()->assistant_workers.add(std::move(*worker));
  ASSERT_TRUE(clock.wait_for_sleeper("assistant-worker"));

  platform_shutdown(app);
  EXPECT_TRUE(ended_before_the_stop);
  EXPECT_EQ(base::live_named_threads("assistant-worker"), 0u);
  EXPECT_EQ(lines(), std::vector<std::string>{std::string(kAcked) + " elapsed_ms=0"});
}

// One that does not end in time is named and left behind; the shutdown goes on.
TEST_F(ShutdownTest, AWorkerThatDoesNotEndIsLoggedAndLeftBehind) {
  const AppHandle app = registered_app();
  std::promise<void> release;
  // The worker ignores its stop token and blocks on a future that only the test resolves, so it
  // cannot end in time.
  auto worker = base::spawn_stoppable("stuck-platform-worker",
                                      [released = release.get_future().share()](base::StopToken) { released.wait(); });
  ASSERT_TRUE(worker.has_value());
  app.state()->platform_workers.add(std::move(*worker));
  // The driver waits until the shutdown waits on the clock for the join, then moves the clock by
  // exactly the stop limit. That is why the outcome line reports 3000 ms.
  std::thread driver([this] {
    ASSERT_TRUE(clock.wait_for_waiters(1));
    clock.advance(kPlatformWorkerStopLimit);
  });
  platform_shutdown(app);
  driver.join();
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "app_exit worker_stop phase=completed terminal_result=failed error_domain=thread "
                         "error_code=join_timeout reason=worker_still_running retryable=false "
                         "thread=stuck-platform-worker",
                         std::string(kAcked) + " elapsed_ms=3000"}));
  EXPECT_EQ(platform->shutdown_limits().size(), 1u);
  // Releasing the stuck worker lets its thread end before the test finishes.
  release.set_value();
  EXPECT_TRUE(base::wait_for_live_named_threads("stuck-platform-worker", 0));
}

// The second caller waits for the first, so the process never ends in the middle of it.
TEST_F(ShutdownTest, TheLoserWaitsForTheWinnerToFinish) {
  std::promise<void> winner_inside;
  std::promise<void> release;
  auto released = release.get_future().share();
  // The winner blocks inside its helper stop until it is released.
  fake->during_stop_vox3 = [&] {
    winner_inside.set_value();
    released.wait();
  };
  const AppHandle app = registered_app();
  bool let_go = false;
  // A promise may be set only once, since a second set_value throws. release_once lets both the
  // test and each JoiningThread's cleanup release the winner without that happening.
  auto release_once = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };
  quelto::testing::JoiningThread winner([&] { platform_shutdown(app); }, release_once);
  ASSERT_EQ(winner_inside.get_future().wait_for(kPatience), std::future_status::ready);

  // The loser logs the already-shutdown reason and then waits on the clock. It must not return
  // before the winner is released.
  quelto::testing::JoiningThread loser([&] { platform_shutdown(app); }, release_once);
  EXPECT_TRUE(log().wait_for("reason=already_shutdown"));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_FALSE(loser.done());  // still waiting for the winner

  release_once();
  ASSERT_TRUE(loser.join());
  EXPECT_TRUE(winner.join());
  // The winner's outcome came before the loser returned.
  EXPECT_TRUE(log().contains(kAcked));
}

// This uses the same set-up, but the loser's wait ends at kShutdownWaitLimit. At the limit less 1
// ms it still waits; at the limit it returns while the winner is still blocked.
TEST_F(ShutdownTest, TheLosersWaitIsBounded) {
  std::promise<void> winner_inside;
  std::promise<void> release;
  auto released = release.get_future().share();
  fake->during_stop_vox3 = [&] {
    winner_inside.set_value();
    released.wait();
  };
  const AppHandle app = registered_app();
  bool let_go = false;
  auto release_once = [&] {
    if (!std::exchange(let_go, true)) release.set_value();
  };
  quelto::testing::JoiningThread winner([&] { platform_shutdown(app); }, release_once);
  ASSERT_EQ(winner_inside.get_future().wait_for(kPatience), std::future_status::ready);

  quelto::testing::JoiningThread loser([&] { platform_shutdown(app); }, release_once);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(kShutdownWaitLimit - 1ms);
  ASSERT_TRUE(clock.wait_for_waiters(1));  // it has looked at the new time and waits on
  EXPECT_FALSE(loser.done());
  clock.advance(1ms);
  EXPECT_TRUE(loser.join());
  EXPECT_FALSE(log().contains(kAcked));  // the winner is still stuck

  release_once();
  EXPECT_TRUE(winner.join());
}

// The tray's quit item ends the loop with exit code 0 after exactly one shutdown, and writes no
// already-shutdown line.
TEST_F(ShutdownTest, TheTraysQuitShutsDownOnceAndEndsTheLoopWithZero) {
  start();
  ASSERT_TRUE(setup_result_);
  ASSERT_TRUE(shell_->tray_menu(kTrayQuitItem));
  EXPECT_EQ(wait_for_exit(), std::optional<int>(0));
  EXPECT_EQ(log().count("app_exit platform_shutdown"), 1u);
  EXPECT_TRUE(log().contains(kAcked));
  EXPECT_FALSE(log().contains("already_shutdown"));
}

TEST_F(ShutdownTest, TheGracefulExitEventShutsDownAndExits) {
  start();
  ASSERT_TRUE(setup_result_);
  // The event is set only once the listener has logged that it listens.
  ASSERT_TRUE(log().wait_for("reason=listening"));
  ASSERT_TRUE(winport::set_named_event(env_->graceful_exit_event));

  EXPECT_EQ(wait_for_exit(), std::optional<int>(0));
  // The expected order is the listener's signal line, then the single shutdown outcome, then an
  // already-shutdown line from a later call.
  const int signal = log().index_of("reason=installer_requested_exit");
  const int outcome = log().index_of(kAcked);
  const int already = log().index_of("reason=already_shutdown");
  ASSERT_GE(signal, 0);
  EXPECT_LT(signal, outcome);
  EXPECT_LT(outcome, already);
  EXPECT_EQ(platform->shutdown_limits().size(), 1u);
}

// A session-end request takes the tray's road: an exit request, the shutdown on the loop's
// thread; a second request while it runs adds nothing.
TEST_F(ShutdownTest, TheSessionEndRequestShutsDownOnceOnTheLoopsThread) {
  std::thread::id shutdown_thread;
  // This runs inside the helper stop, so it records the thread the shutdown actually ran on.
  fake->during_stop_vox3 = [&] { shutdown_thread = std::this_thread::get_id(); };
  start();
  ASSERT_TRUE(setup_result_);
  const winport::SessionEndHandler handler = session_end_handler(*app_);
  // Two requests arrive in a row. Only the first, SIGTERM, is logged and leads to the one
  // shutdown.
  handler(winport::SessionEndRequest{"SIGTERM"});
  handler(winport::SessionEndRequest{"SIGINT"});

  EXPECT_EQ(wait_for_exit(), std::optional<int>(0));
  EXPECT_EQ(shutdown_thread, setup_thread_);
  EXPECT_EQ(log().count("app_exit session_end_signal"), 1u);
  EXPECT_TRUE(log().contains(
      "app_exit session_end_signal phase=completed terminal_result=passed reason=session_end_requested signal=SIGTERM"));
  EXPECT_LT(log().index_of("app_exit session_end_signal"), log().index_of(kAcked));
  EXPECT_EQ(log().count("app_exit platform_shutdown"), 1u);
  EXPECT_FALSE(log().contains("already_shutdown"));
  EXPECT_EQ(platform->shutdown_limits().size(), 1u);
}

// Spawning the named watch thread is made to fail. The only output is one failed session-end line
// with the os domain.
TEST_F(ShutdownTest, ASessionEndWatchTheSystemRefusesIsLogged) {
  base::ThreadSpawnFailureForTests refuse("quelto-session-end");
  const AppHandle app(make_env());
  watch_session_end_requests(app);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(lines()[0].starts_with(
      "app_exit session_end_signal phase=completed terminal_result=failed error_domain=os error_code=watch_failed "
      "retryable=false detail="))
      << lines()[0];
}

// Spawning the named listener thread is made to fail. It is logged as a single failed line in the
// thread domain.
TEST_F(ShutdownTest, AListenerThreadTheSystemRefusesIsLogged) {
  base::ThreadSpawnFailureForTests refuse("quelto-graceful-exit");
  const AppHandle app(make_env());
  spawn_graceful_exit_listener(app);
  ASSERT_EQ(lines().size(), 1u);
  EXPECT_TRUE(
      lines()[0].starts_with("app_exit graceful_exit_signal phase=completed terminal_result=failed error_domain=thread "
                             "error_code=spawn_failed retryable=false detail="))
      << lines()[0];
}

}  // namespace
}  // namespace quelto::app::testing
