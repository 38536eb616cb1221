/*
 * Tests Vox3Controller's start guard, status and stop protocol with fake helper processes and a
 * manual clock whose pause only advances time. A stop writes one stop line to the helper's
 * standard input, then asks exited() at once and after each pause until it reports true or the
 * wait runs out. A helper that never exits is kept and not killed, and the stop fails with
 * kVox3StillReleasing. PipeHelper reads that line from a real non-blocking pipe, and the last test
 * drives the same protocol through the application's shutdown.
 */
#include "app/integrations/vox3_helper.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "app/shutdown.h"
#include "app/tests/app_fixture.h"
#include "base/clock.h"

namespace quelto::app::integrations {
namespace {

using namespace std::chrono_literals;

// A helper child of the test: its standard input is a real pipe, and it "exits" once it has
// read the stop line there, unless it ignores it.
class PipeHelper final : public Vox3HelperProcess {
 public:
  PipeHelper(int stdin_read, bool obeys, std::shared_ptr<std::string> received, std::shared_ptr<int> checks)
      : stdin_read_(stdin_read), obeys_(obeys), received_(std::move(received)), checks_(std::move(checks)) {}
  // Owns the read end of the pipe; the write end belongs to the helper record's stdin_write.
  ~PipeHelper() override { ::close(stdin_read_); }

  // Counts each check, drains whatever is readable now, and reports exited only when it obeys and
  // has seen the whole stop line.
  base::Result<bool> exited() override {
    ++*checks_;
    char buffer[64];
    for (;;) {
      const ssize_t n = ::read(stdin_read_, buffer, sizeof buffer);
      // 0 is end of file once the writer has closed, and -1 on the non-blocking end means nothing
      // more yet; either way this check stops reading.
      if (n <= 0) break;
      received_->append(buffer, static_cast<std::size_t>(n));
    }
    return obeys_ && received_->find("stop\n") != std::string::npos;
  }

 private:
  int stdin_read_;
  bool obeys_;
  std::shared_ptr<std::string> received_;
  std::shared_ptr<int> checks_;
};

class FailingCheck final : public Vox3HelperProcess {
 public:
  // Every check fails, with code 5 and the text the stop must hand back.
  base::Result<bool> exited() override { return base::fail(base::Error{5, "Access is denied."}); }
};

struct Vox3Fixture {
  base::ManualClock clock;
  bool exiting = false;
  bool module_on = false;
  int pauses = 0;
  Vox3Controller vox3{Vox3Env{.app_exiting = [this] { return exiting; },
                              .module_on = [this] { return module_on; },
                              .clock = &clock,
                              .pause = [this](base::Clock::Duration d) {
                                ++pauses;
                                clock.advance(d);
                              }}};
  std::shared_ptr<std::string> received = std::make_shared<std::string>();
  std::shared_ptr<int> checks = std::make_shared<int>(0);

  // Records a helper whose standard input is a pipe; its other ends are pipes too.
  void install(bool obeys) {
    int in[2];
    int out[2];
    // O_NONBLOCK lets PipeHelper drain the pipe without blocking when nothing was written.
    ASSERT_EQ(::pipe2(in, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    ::close(out[1]);
    Vox3Helper helper;
    helper.process = std::make_unique<PipeHelper>(in[0], obeys, received, checks);
    helper.stdin_write = base::UniqueFd(in[1]);
    helper.stdout_read = base::UniqueFd(out[0]);
    vox3.install_helper(std::move(helper));
  }
};

const model::Vox3Status kVox3StoppedStatus{.running = false, .phase = "stopped", .detail = "连接已停止", .feedback = ""};

TEST(Vox3HelperTest, StatusStartsEmptyAndAStopWithoutHelperReportsStopped) {
  Vox3Fixture f;
  EXPECT_EQ(f.vox3.status(), model::Vox3Status{});
  ASSERT_TRUE(f.vox3.stop_helper());
  EXPECT_EQ(f.vox3.status(), kVox3StoppedStatus);
}

TEST(Vox3HelperTest, StartIsRefusedAndLeavesTheStatusAlone) {
  struct Case {
    bool exiting;
    bool module_on;
    bool broken;
    std::string_view text;
  };
  // Refusal order: exiting wins whether the module is on or off, a broken lock wins over module
  // off, and with the module on and no exit this build reports no helper; none of them touches the
  // status or records a helper.
  const Case cases[] = {
      {false, false, false, kVox3ModuleOff},
      {true, false, false, kVox3AppExiting},
      {true, true, false, kVox3AppExiting},
      {false, true, false, kVox3HelperNotIncluded},  // this build launches no helper
      {false, false, true, kVox3Busy},
  };
  for (const Case& c : cases) {
    Vox3Fixture f;
    f.exiting = c.exiting;
    f.module_on = c.module_on;
    f.vox3.set_status("recording", "正在录音", true);
    if (c.broken) f.vox3.break_helper_lock_for_tests();
    auto started = f.vox3.start_guard();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error(), c.text);
    EXPECT_EQ(f.vox3.status().phase, "recording");
    EXPECT_FALSE(f.vox3.has_helper());
  }
}

TEST(Vox3HelperTest, AHelperThatObeysGetsOneStopLineAndIsReleasedAtOnce) {
  Vox3Fixture f;
  f.install(true);
  ASSERT_TRUE(f.vox3.stop_helper());
  EXPECT_EQ(*f.received, "stop\n");
  EXPECT_EQ(*f.checks, 1);  // asked at once, before any pause
  EXPECT_EQ(f.pauses, 0);
  EXPECT_FALSE(f.vox3.has_helper());
  // Once released, the status becomes the stopped status.
  EXPECT_EQ(f.vox3.status(), kVox3StoppedStatus);
}

TEST(Vox3HelperTest, AHelperThatIgnoresTheLineIsNeverKilledAndStaysRecorded) {
  Vox3Fixture f;
  f.vox3.set_status("recording", "正在录音", true);
  f.install(false);
  const auto started = f.clock.now();
  auto stopped = f.vox3.stop_helper();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), kVox3StillReleasing);
  // 20 s exactly still waits once more: the refusal comes at the first check past it.
  EXPECT_EQ(f.clock.now() - started, 20s + 50ms);
  // Checks come at 0 ms and after each 50 ms pause up to 20050 ms: 20050 / 50 = 401 pauses, plus
  // the first check, gives 402.
  EXPECT_EQ(*f.checks, 402);
  EXPECT_TRUE(f.vox3.has_helper());
  // The failed stop leaves the status as it was.
  EXPECT_EQ(f.vox3.status().phase, "recording");

  // Its standard input went with the first stop: a second stop writes nothing and waits again.
  f.received->clear();
  auto again = f.vox3.stop_helper();
  ASSERT_FALSE(again);
  EXPECT_EQ(*f.received, "");
  EXPECT_TRUE(f.vox3.has_helper());
}

TEST(Vox3HelperTest, AFailedExitCheckKeepsTheHelperAndItsText) {
  Vox3Fixture f;
  Vox3Helper helper;
  helper.process = std::make_unique<FailingCheck>();
  f.vox3.install_helper(std::move(helper));
  auto stopped = f.vox3.stop_helper();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), "Access is denied.");
  EXPECT_TRUE(f.vox3.has_helper());
  // The status keeps its initial empty value; a failed check never sets the stopped status.
  EXPECT_EQ(f.vox3.status(), model::Vox3Status{});
}

TEST(Vox3HelperTest, AHelperWithoutStandardInputGetsNoLineButTheSameWait) {
  Vox3Fixture f;
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC | O_NONBLOCK), 0);
  ::close(in[1]);
  Vox3Helper helper;
  helper.process = std::make_unique<PipeHelper>(in[0], false, f.received, f.checks);
  f.vox3.install_helper(std::move(helper));
  EXPECT_FALSE(f.vox3.stop_helper());
  EXPECT_EQ(*f.received, "");
  // Still 402 checks: the length of the wait does not depend on the line being sent.
  EXPECT_EQ(*f.checks, 402);
}

TEST(Vox3HelperTest, TheStopJoinsTheCompanionThreadAndABrokenLockRefuses) {
  Vox3Fixture f;
  std::atomic<bool> ran{false};
  auto companion = base::spawn_named("vox3-companion-test", [&] { ran = true; });
  ASSERT_TRUE(companion);
  int in[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC | O_NONBLOCK), 0);
  Vox3Helper helper;
  helper.process = std::make_unique<PipeHelper>(in[0], true, f.received, f.checks);
  helper.stdin_write = base::UniqueFd(in[1]);
  // The companion thread is handed over together with the helper.
  f.vox3.install_helper(std::move(helper), std::move(*companion));
  ASSERT_TRUE(f.vox3.stop_helper());
  EXPECT_TRUE(ran);  // joined before the stop returned

  // With the lock broken, a later stop is refused as busy.
  f.vox3.break_helper_lock_for_tests();
  auto busy = f.vox3.stop_helper();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), kVox3Busy);
}

TEST(Vox3HelperTest, OnlyTheExactRecordingPhaseCountsAsRecording) {
  Vox3Fixture f;
  // Case and surrounding spaces matter: only the exact string recording counts.
  for (const auto& [phase, recording] : {std::pair<std::string, bool>{"recording", true}, {"", false},
                                         {"Recording", false}, {"recording ", false}, {"stopped", false}}) {
    f.vox3.set_status(phase, "x", true);
    EXPECT_EQ(f.vox3.is_recording(), recording) << phase;
  }
}

}  // namespace
}  // namespace quelto::app::integrations

namespace quelto::app::integrations {
namespace {

// The application's shutdown over the real stop protocol with a helper that never exits:
// the shutdown reports it and goes on; the helper is left running, never killed.
class Vox3ShutdownTest : public quelto::app::testing::AppFixture {};

TEST_F(Vox3ShutdownTest, AHelperThatKeepsRunningIsReportedAndTheShutdownGoesOn) {
  Vox3Fixture f;
  f.install(false);
  // The fake platform runs this during its vox3 step of the shutdown and reports the result stored
  // here.
  fake->during_stop_vox3 = [&] { fake->stop_vox3_result = f.vox3.stop_helper(); };
  AppHandle app(make_env());
  auto state = std::make_shared<AppState>();
  state->platform = platform;
  app.manage(state);
  platform_shutdown(app);
  const auto logged = lines();
  ASSERT_FALSE(logged.empty());
  // The failure text is the first logged line, and the shutdown still ends as passed.
  EXPECT_EQ(logged[0], "vox3 shutdown_failed ESP32 仍在释放音频和连接，请稍后再试");
  EXPECT_TRUE(logged.back().starts_with("app_exit platform_shutdown phase=completed terminal_result=passed"))
      << logged.back();
  EXPECT_EQ(*f.received, "stop\n");
  // The helper got its stop line and is still recorded, so it was never killed.
  EXPECT_TRUE(f.vox3.has_helper());
}

}  // namespace
}  // namespace quelto::app::integrations
