// The shell's lifecycle threads and hooks: the raw-input supervisor, the bounded capture
// queue, and the voice-session hooks.

#include "app/lifecycle.h"

#include <gtest/gtest.h>

#include "app/tests/app_fixture.h"
#include "base/thread.h"

namespace quelto::app::testing {
namespace {

using namespace std::chrono_literals;
using model::ConnectionPhase;
using model::RawInputPhase;
using model::RemoteModel;

model::ConnectionSnapshot connection(RemoteModel m, ConnectionPhase p) {
  model::ConnectionSnapshot s;
  s.remote_model = m;
  s.phase = p;
  return s;
}

class RawInputSupervisorTest : public ::testing::Test {
 public:
  std::shared_ptr<FakePlatform> platform = std::make_shared<FakePlatform>();
  std::shared_ptr<Recorder> log = std::make_shared<Recorder>();
  LogSink sink = [log = log](std::string line) { log->add(std::move(line)); };
};

TEST_F(RawInputSupervisorTest, WritesItsLineOnlyWhenItChangesAndAsksForRawInputEveryCycle) {
  RawInputSupervisor supervisor(platform, sink);

  supervisor.cycle();  // nothing connected
  supervisor.cycle();
  // An RC003 connects; the listener is still stopped when the cycle reads it.
  platform->set_connection(connection(RemoteModel::rc003, ConnectionPhase::ready));
  platform->set_connected_models({RemoteModel::rc003});
  supervisor.cycle();
  // The start took effect: the next cycle shows it.
  platform->set_listener_phase(RawInputPhase::ready);
  supervisor.cycle();
  supervisor.cycle();
  // A G10 alone is no reason for raw input.
  platform->set_connection(connection(RemoteModel::g10, ConnectionPhase::streaming));
  platform->set_connected_models({RemoteModel::g10});
  supervisor.cycle();
  // Nor is an RC001 that is not connected yet.
  platform->set_connection(connection(RemoteModel::rc001, ConnectionPhase::awaiting_capabilities));
  platform->set_connected_models({});
  platform->set_listener_phase(RawInputPhase::unsupported);
  supervisor.cycle();

  EXPECT_EQ(log->lines(), (std::vector<std::string>{
                              "input_supervisor model=Unknown phase=Idle listener=Stopped eligible=false",
                              "input_supervisor model=Rc003 phase=Ready listener=Stopped eligible=true",
                              "input_supervisor model=Rc003 phase=Ready listener=Ready eligible=true",
                              "input_supervisor model=G10 phase=Streaming listener=Ready eligible=false",
                              "input_supervisor model=Rc001 phase=AwaitingCapabilities listener=Unsupported "
                              "eligible=false",
                          }));
  EXPECT_EQ(platform->raw_input_requests(), (std::vector<bool>{false, false, true, true, true, false, false}));
}

TEST_F(RawInputSupervisorTest, TheLoopRunsOneCycleASecondOnItsClockUntilStopped) {
  base::ManualClock clock;
  auto loop = base::spawn_stoppable("raw-input-supervisor-test",
                                    [platform = platform, &clock, sink = sink](base::StopToken stop) {
                                      raw_input_supervisor_loop(platform, clock, sink, stop);
                                    });
  ASSERT_TRUE(loop.has_value());
  ASSERT_TRUE(log->wait_for("eligible=false"));
  ASSERT_TRUE(clock.wait_for_waiters(1));
  platform->set_connected_models({RemoteModel::rc001});

  clock.advance(kRawInputSupervisorPeriod - 1ms);
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_EQ(platform->raw_input_requests(), std::vector<bool>{false});
  clock.advance(1ms);
  EXPECT_TRUE(log->wait_for("eligible=true"));
  // The request follows the line within the same cycle.
  EXPECT_TRUE(quelto::testing::eventually([&] { return platform->raw_input_requests().size() >= 2; }));
  EXPECT_EQ(platform->raw_input_requests(), (std::vector<bool>{false, true}));

  // The stop ends the sleep at once, and no cycle follows it: the listener is left to the
  // platform's shutdown.
  ASSERT_TRUE(clock.wait_for_waiters(1));
  EXPECT_TRUE(loop->stop_and_join_until(clock.now() + 1s, clock));
  EXPECT_EQ(platform->raw_input_requests(), (std::vector<bool>{false, true}));
}

TEST(CaptureQueueTest, HoldsThirtyTwoEdgesAndDropsTheRestWithoutWaiting) {
  base::ManualClock clock;
  auto [sender, receiver] = base::channel<services::CapturedKeyEdge>(clock, kCaptureQueueCapacity);
  auto sink = make_capture_sink(std::move(sender));
  for (int i = 0; i < 40; ++i) sink(static_cast<model::KeyCode>(i), i % 2 == 0);

  std::vector<services::CapturedKeyEdge> received;
  while (auto edge = receiver.try_recv()) received.push_back(*edge);
  ASSERT_EQ(received.size(), kCaptureQueueCapacity);
  for (std::size_t i = 0; i < received.size(); ++i) {
    EXPECT_EQ(received[i], (services::CapturedKeyEdge{static_cast<model::KeyCode>(i), i % 2 == 0}));
  }
  // With the receiving thread gone, edges are dropped too.
  { auto gone = std::move(receiver); }
  sink(model::KeyCode{1}, true);
}

using VoiceHookTest = AppFixture;

TEST_F(VoiceHookTest, OnlyTheTypingModePressesTheChord) {
  const auto env = make_env();
  struct Case {
    std::optional<std::string> mode;
    bool press;
  };
  for (const Case& c :
       {Case{"typing", true}, Case{"listen", false}, Case{std::nullopt, false}, Case{"Typing", false}}) {
    fake->listen_mode = c.mode;
    EXPECT_EQ(on_remote_voice_session_start(*env), c.press) << c.mode.value_or("<none>");
  }
  // Every start interrupts the assistant first and says remote voice is active.
  EXPECT_EQ(fake->remote_voice_notifications(), (std::vector<bool>{true, true, true, true}));
  EXPECT_EQ(log().count("voice_session mode=radezer action=skip_chord reason=direct_audio"), 3u);
  const auto names = fake->call_names();
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
            (std::vector<std::string>{"spawn_voice_session_thread", "notify_remote_voice"}));

  on_remote_voice_session_end(*env);
  EXPECT_EQ(fake->remote_voice_notifications().back(), false);
}

TEST_F(VoiceHookTest, WithoutAnAssistantEveryStartTypesWithoutASkipLine) {
  auto env = std::make_shared<AppEnv>(*make_env());
  env->services.voice = services::make_voice_service();
  env->services.assistant = services::make_assistant_service();
  EXPECT_TRUE(on_remote_voice_session_start(*env));
  on_remote_voice_session_end(*env);
  EXPECT_TRUE(lines().empty());
}

}  // namespace
}  // namespace quelto::app::testing
