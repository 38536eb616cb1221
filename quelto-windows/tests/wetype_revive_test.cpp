// WeType readiness over the simulated audio sessions, processes and consent store: the
// capture probe, the one-second wait for WeType's capture on the manual clock, the
// consent-store history and its combination with the probe, and the arming of the
// reaction check.

#include "quelto-windows/input/wetype_revive.h"

#include "quelto-windows/ble/wetype_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "base/thread.h"
#include "quelto-windows/link/link_log.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/audio_stream.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "winport/runtime.h"
#include "winport/sim/audio_sim.h"
#include "winport/sim/ime_sim.h"
#include "winport/sim/registry_sim.h"
#include "winport/sim/system_sim.h"

namespace quelto::windows {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;
using quelto::testing::kCableOutput;
using winport::AudioSessionState;
using winport::RegistryType;
using winport::RegistryValue;

// Name of the thread the reaction check runs on: the bench's destructor, the arming tests and
// WetypeCheckTest::run all find the check through this name.
constexpr const char* kCheckThread = "quelto-wetype-check";
// Full path of the consent store, with the HKCU prefix that RegistrySim writes take; each store
// entry is a subkey below it.
const std::string kStore = "HKCU\\" + std::string(kMicrophoneNonPackagedKey);

// Packs `v` into the eight-byte little-endian form of a registry QWORD, lowest byte first:
// 0x0102030405060708 becomes {0x08, 0x07, …, 0x01}, which read_registry_qword turns back into the
// same number.
std::vector<std::uint8_t> qword(std::uint64_t v) {
  std::vector<std::uint8_t> out(8);
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(v >> (8 * i));
  return out;
}

// A world on a manual clock, a registry of its own and the lines captured.
struct Bench {
  // The world is started with WeType off, so a probe sees WeType's capture only where a test
  // starts that process or a session for it.
  Bench() {
    // WeType itself does not run: the tests start the processes they need.
    winport::ImeSim(*env_.world).set_wetype_running(false);
  }
  // No check thread may outlive the bench, since its env points at this bench's world, registry
  // and clock; the installed check is then cleared so a later test runs the link's own check.
  ~Bench() {
    EXPECT_TRUE(base::wait_for_live_named_threads(kCheckThread, 0));
    set_wetype_reaction_check(nullptr);
  }

  // The env holds raw pointers into this bench and stays valid only while the bench lives.
  WetypeEnv wetype_env() { return WetypeEnv{env_.world.get(), &registry_, &env_.clock}; }

  // A process with `image` holding a session in `state` on the endpoint named `endpoint`.
  std::uint32_t session(const std::string& image, AudioSessionState state,
                        std::string_view endpoint = kCableOutput) {
    winport::ProcessSpec spec;
    spec.image = image;
    spec.window = false;
    // .value() stops the test if the simulated process cannot start; its pid then owns the
    // session.
    const std::uint32_t pid = winport::SystemSim(*env_.world).start_process(spec).value().pid;
    session_of(pid, state, endpoint);
    return pid;
  }
  // Adds a session for `pid` and then moves it to `state`; the pid need not belong to a started
  // process (tests use 0 and 0x7FF00004), which is how sessions without a process are made.
  void session_of(std::uint32_t pid, AudioSessionState state, std::string_view endpoint = kCableOutput) {
    auto audio = env_.audio();
    ASSERT_TRUE(audio.add_session(endpoint, pid));
    winport::AudioSessionChange change;
    change.state = state;
    ASSERT_TRUE(audio.change_session(endpoint, pid, change));
  }

  // An entry of the consent store with the values given.
  void entry(const std::string& name, std::optional<std::uint64_t> start, std::optional<std::uint64_t> stop) {
    winport::RegistrySim sim(registry_);
    const std::string key = kStore + "\\" + name;
    // The placeholder value makes the entry's key exist even when both times are left out; every
    // write must return 0.
    ASSERT_EQ(sim.write(key, "Placeholder", {RegistryType::dword, {0, 0, 0, 0}}), 0u);
    // An absent start or stop leaves that value out of the entry, so a missing stop time can be
    // modelled apart from a stop of 0.
    if (start) {
      ASSERT_EQ(sim.write(key, "LastUsedTimeStart", {RegistryType::qword, qword(*start)}), 0u);
    }
    if (stop) {
      ASSERT_EQ(sim.write(key, "LastUsedTimeStop", {RegistryType::qword, qword(*stop)}), 0u);
    }
  }

  WetypeCaptureProbe probe() { return probe_wetype_capture_session(wetype_env()); }

  // The log capture is declared first so it is live before any code logs and is destroyed last;
  // dir_ precedes registry_ because the registry file lives in that directory.
  LinkLogCaptureForTests log_;
  quelto::testing::ManualWorld env_;
  quelto::testing::ScratchDir dir_;
  winport::Registry registry_{dir_.path() / "registry.json"};
};

// Deriving from Bench gives the TEST_F bodies its members and helpers directly.
class WetypeReviveTest : public ::testing::Test, protected Bench {};

// --- The capture probe ---------------------------------------------------------------------------

TEST(WetypeProcessName, WetypeAndItsUnderscoreVariantsOnly) {
  // Only these exact names count; the stems with a suffix, other extensions, a missing extension
  // and a trailing extension are all refused.
  for (std::string_view name : {"wetype.exe", "wetype_x64.exe", "wetype_.exe"}) EXPECT_TRUE(is_wetype_process_name(name)) << name;
  for (std::string_view name : {"wetypehelper.exe", "wetype_x64.dll", "mywetype.exe", "wetype", "wetype.exe.bak"}) {
    EXPECT_FALSE(is_wetype_process_name(name)) << name;
  }
}

// Each session added before the mixed-case one fails a different way: wrong image name, inactive,
// expired, or pid 0 with no process.
TEST_F(WetypeReviveTest, OnlyAnActiveSessionOfAWetypeProcessCounts) {
  EXPECT_EQ(probe(), WetypeCaptureProbe::inactive) << "no sessions at all";
  session("C:\\Program Files\\Tencent\\WeType\\wetypehelper.exe", AudioSessionState::active);
  session("C:\\Program Files\\Tencent\\WeType\\WeType.exe", AudioSessionState::inactive);
  session("C:\\Program Files\\Tencent\\WeType\\WeType_arm.exe", AudioSessionState::expired);
  session_of(0, AudioSessionState::active);  // the system's sounds: no process
  EXPECT_EQ(probe(), WetypeCaptureProbe::inactive);

  session("C:\\Program Files\\Tencent\\WeType\\WeType_x64.EXE", AudioSessionState::active);
  EXPECT_EQ(probe(), WetypeCaptureProbe::active);
  // A count of 0 means the probe started the runtime on this thread itself and shut it down again
  // before returning.
  EXPECT_EQ(winport::runtime_initialisations_on_this_thread(), 0) << "the apartment is left again";
}

// The headset session is added while the endpoint is present and then unplugged, and the
// kCableInput session is expected not to count either, so neither is active WeType capture.
TEST_F(WetypeReviveTest, OnlyActiveCaptureEndpointsAreLookedAt) {
  winport::AudioEndpointScenario unplugged;
  unplugged.name = "Headset Microphone";
  unplugged.flow = winport::AudioFlow::capture;
  ASSERT_TRUE(env_.audio().add(unplugged));
  session("C:\\WeType\\WeType.exe", AudioSessionState::active, "Headset Microphone");
  ASSERT_TRUE(env_.audio().set_state("Headset Microphone", winport::EndpointState::unplugged));
  session("C:\\WeType\\WeType.exe", AudioSessionState::active, quelto::testing::kCableInput);
  EXPECT_EQ(probe(), WetypeCaptureProbe::inactive);
}

// The bench is shared, so sessions from earlier cases stay in place; only the failure rules are
// cleared, and no case holds an active WeType session, so each must give unknown.
TEST_F(WetypeReviveTest, WhatCannotBeReadMakesTheProbeUnknownUnlessWetypeIsFound) {
  struct Case {
    const char* what;
    std::function<void(Bench&)> arrange;
  };
  const std::vector<Case> cases = {
      {"a state outside the three",
       [](Bench& t) { t.session("C:\\x\\other.exe", static_cast<AudioSessionState>(7)); }},
      {"a process that is gone", [](Bench& t) { t.session_of(0x7FF00004, AudioSessionState::active); }},
      {"the sessions of an endpoint",
       [](Bench& t) {
         ASSERT_TRUE(t.env_.audio().add_rule(winport::OpRule::failing(
             "IAudioSessionManager2.GetSessionEnumerator", winport::SimFailure::hresult_code(winport::kEFail))));
       }},
      {"the endpoint list",
       [](Bench& t) {
         ASSERT_TRUE(t.env_.audio().add_rule(winport::OpRule::failing(
             "IMMDeviceEnumerator.EnumAudioEndpoints", winport::SimFailure::hresult_code(winport::kEFail))));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the previous case's failing rule so each case tests only its own failure.
    env_.sim().clear_rules();
    c.arrange(*this);
    EXPECT_EQ(probe(), WetypeCaptureProbe::unknown);
  }
}

// The bad-state session comes first on kCableOutput, so the WeType session after it is never seen
// and the result is unknown; an active WeType session on another capture endpoint then outweighs
// that unknown and gives active.
TEST_F(WetypeReviveTest, ABadSessionStateHidesTheRestOfItsEndpointOnly) {
  session("C:\\x\\other.exe", static_cast<AudioSessionState>(7));
  session("C:\\WeType\\WeType.exe", AudioSessionState::active);
  EXPECT_EQ(probe(), WetypeCaptureProbe::unknown);

  winport::AudioEndpointScenario headset;
  headset.name = "Headset Microphone";
  headset.flow = winport::AudioFlow::capture;
  ASSERT_TRUE(env_.audio().add(headset));
  session("C:\\WeType\\WeType.exe", AudioSessionState::active, "Headset Microphone");
  EXPECT_EQ(probe(), WetypeCaptureProbe::active);
}

// The unopenable pid 0x7FF00004 is skipped rather than making the probe unknown, so the WeType
// session after it still gives active.
TEST_F(WetypeReviveTest, AProcessThatCannotBeOpenedSkipsOnlyItsSession) {
  session_of(0x7FF00004, AudioSessionState::active);
  session("C:\\WeType\\WeType.exe", AudioSessionState::active);
  EXPECT_EQ(probe(), WetypeCaptureProbe::active);
}

TEST_F(WetypeReviveTest, AThreadWithASingleThreadedApartmentCannotProbe) {
  session("C:\\WeType\\WeType.exe", AudioSessionState::active);
  // std::async runs this on a new thread, so the single-threaded apartment is entered there and
  // not on the test thread; co_uninitialize balances it.
  auto on_sta = std::async(std::launch::async, [this] {
    EXPECT_TRUE(winport::co_initialize_ex(winport::kCoInitApartmentThreaded, *env_.world));
    auto probed = probe();
    auto waited = wait_wetype_voice_prefix(wetype_env());
    winport::co_uninitialize();
    return std::make_pair(probed, waited);
  });
  const auto [probed, waited] = on_sta.get();
  EXPECT_EQ(probed, WetypeCaptureProbe::unknown);
  // No one advances the clock here, so a wait that slept would never return and get() would block.
  EXPECT_EQ(waited, VoicePrefixResult::unavailable) << "at once: the wait never slept on the manual clock";
  EXPECT_EQ(log_.take(), (Lines{"voice_prefix consumer=wetype result=unavailable elapsed_ms=0 packets=queued"}));
}

// --- The wait for the voice prefix ---------------------------------------------------------------

TEST_F(WetypeReviveTest, WetypeAlreadyCapturingIsReadyAtOnce) {
  session("C:\\WeType\\WeType.exe", AudioSessionState::active);
  EXPECT_EQ(wait_wetype_voice_prefix(wetype_env()), VoicePrefixResult::ready);
  // Ready with elapsed 0: the first probe already sees the active session.
  EXPECT_EQ(log_.take(), (Lines{"voice_prefix consumer=wetype result=ready elapsed_ms=0 packets=queued"}));
}

TEST_F(WetypeReviveTest, TheWaitPollsEvery20MsAndEndsAtTheFirstProbeAfterOneSecond) {
  auto wait = quelto::testing::start_task([this] { return wait_wetype_voice_prefix(wetype_env()); }, [this] { env_.clock.advance(1s); });
  // Counts how many 20 ms sleeps the wait takes before it ends.
  int sleeps = 0;
  const auto give_up = std::chrono::steady_clock::now() + quelto::testing::kPatience;
  // kPatience caps the real time spent; wait_for(0ms) only polls whether the task is done.
  while (!wait.wait_for(0ms) && std::chrono::steady_clock::now() < give_up) {
    // Advancing only when one waiter is asleep keeps each step to exactly one sleep; if none
    // appears within 100 ms, the loop goes round again and rechecks whether the task is done.
    if (!env_.clock.wait_for_waiters(1, 100ms)) continue;
    env_.clock.advance(20ms);
    ++sleeps;
  }
  EXPECT_EQ(wait.get(), VoicePrefixResult::timeout);
  // 50 sleeps of 20 ms reach 1000 ms; the probe after the 50th sleep still finds nothing, so the
  // wait ends with timeout at elapsed 1000.
  EXPECT_EQ(sleeps, 50);
  EXPECT_EQ(log_.take(), (Lines{"voice_prefix consumer=wetype result=timeout elapsed_ms=1000 packets=queued"}));
}

TEST_F(WetypeReviveTest, CaptureThatStartsDuringTheWaitEndsItAtTheNextProbe) {
  winport::ImeSim ime(*env_.world);
  // The running simulated WeType is what set_wetype_capturing later gives an active session.
  ime.set_wetype_running(true);
  auto wait = quelto::testing::start_task([this] { return wait_wetype_voice_prefix(wetype_env()); }, [this] { env_.clock.advance(1s); });
  // Fifteen 20 ms steps bring the manual clock to 300 ms with no capture seen.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(env_.clock.wait_for_waiters(1));
    env_.clock.advance(20ms);
  }
  ASSERT_TRUE(env_.clock.wait_for_waiters(1));
  // Capture starts while the wait sleeps, so the next probe, at 300 + 20 = 320 ms, is the first to
  // see it and ends the wait with ready.
  ASSERT_TRUE(ime.set_wetype_capturing(true));
  env_.clock.advance(20ms);
  EXPECT_EQ(wait.get(), VoicePrefixResult::ready);
  EXPECT_EQ(log_.take(), (Lines{"voice_prefix consumer=wetype result=ready elapsed_ms=320 packets=queued"}));
}

// --- The consent store ---------------------------------------------------------------------------

TEST_F(WetypeReviveTest, RegistryQwordsMustBeEightByteQwords) {
  winport::RegistrySim sim(registry_);
  const std::string key = kStore + "\\x";
  // Only this value is a QWORD of exactly eight bytes; the others are a binary value of the right
  // size, four bytes and nine bytes.
  ASSERT_EQ(sim.write(key, "good", {RegistryType::qword, qword(0x0102030405060708)}), 0u);
  ASSERT_EQ(sim.write(key, "binary", {RegistryType::binary, qword(1)}), 0u);
  ASSERT_EQ(sim.write(key, "short", {RegistryType::qword, {1, 0, 0, 0}}), 0u);
  ASSERT_EQ(sim.write(key, "long", {RegistryType::qword, std::vector<std::uint8_t>(9, 1)}), 0u);
  // The root is given separately, so the path here omits the HKCU prefix that kStore carries.
  auto open = registry_.open_key(winport::RegistryRoot::current_user, std::string(kMicrophoneNonPackagedKey) + "\\x",
                                 winport::kKeyRead);
  ASSERT_TRUE(open);
  EXPECT_EQ(read_registry_qword(registry_, *open, "good"), 0x0102030405060708u);
  // A wrong type, a wrong size and a missing value all read as nullopt rather than as a partial
  // number.
  for (const char* name : {"binary", "short", "long", "missing"}) {
    EXPECT_EQ(read_registry_qword(registry_, *open, name), std::nullopt) << name;
  }
}

// A fresh Bench per case gives each case its own registry and world; the expected value is {last
// start, entry count, state}, and the logged line reports the probe and the history separately.
TEST(WetypeConsent, TheHistoryOfTheWetypeEntriesWithTheProbe) {
  using Obs = WetypeMicObservation;
  struct Case {
    const char* what;
    std::function<void(Bench&)> arrange;
    Obs expected;
    std::string line;
  };
  // Store entry names spell the path with '#' in place of the backslash.
  const std::string wetype = "C:#Program Files#Tencent#WeType#WeType.exe";
  const std::vector<Case> cases = {
      {"two entries, one in use",
       [&](Bench& t) {
         // Stop 0 marks an entry as in use: the observation takes the largest WeType start (900
         // over 500), counts the two WeType entries and leaves notepad out.
         t.entry(wetype, 500, 0);
         t.entry("C:#Users#me#AppData#wetype_old#WETYPE.exe", 900, 950);
         t.entry("C:#Windows#notepad.exe", 5000, 0);  // not WeType's: ignored
       },
       Obs{900, 2, MicUseState::active}, "wetype_observation capture=inactive history_active=true"},
      {"every entry stopped",
       [&](Bench& t) {
         // Both entries stopped: the start is the larger one, 700, the count is 2 and the state is
         // inactive.
         t.entry(wetype, 500, 600);
         t.entry("D:#WeTypeBeta#x.exe", 700, 800);
       },
       Obs{700, 2, MicUseState::inactive}, "wetype_observation capture=inactive history_active=false"},
      {"an entry that never started is not in use", [&](Bench& t) { t.entry(wetype, 0, 0); },
       Obs{0, 1, MicUseState::inactive}, "wetype_observation capture=inactive history_active=false"},
      {"an entry lacking its stop time",
       [&](Bench& t) {
         t.entry(wetype, 500, 0);
         // One missing stop time makes the whole history unusable, so the default observation
         // results even though the other entry is in use.
         t.entry("D:#WeTypeBeta#x.exe", 700, std::nullopt);
       },
       Obs{}, "wetype_observation capture=inactive history_active=false"},
      {"no WeType entry", [&](Bench& t) { t.entry("C:#Windows#notepad.exe", 5000, 0); }, Obs{},
       "wetype_observation capture=inactive history_active=false"},
      {"no store at all", [](Bench&) {}, Obs{}, "wetype_observation capture=inactive history_active=false"},
      {"an entry that cannot be opened",
       [&](Bench& t) {
         t.entry(wetype, 500, 0);
         // The failure is injected only on opening this entry's key, and an entry that cannot be
         // read spoils the whole history.
         winport::RegistrySim(t.registry_).inject_failure(winport::RegistryOp::open_key, 5, std::nullopt,
                                                          "HKCU\\" + std::string(kMicrophoneNonPackagedKey) + "\\" + wetype);
       },
       Obs{}, "wetype_observation capture=inactive history_active=false"},
      {"an enumeration that fails before its end",
       [&](Bench& t) {
         t.entry(wetype, 500, 0);
         // An enumeration failure part-way through also gives the default observation rather than
         // a partial count.
         winport::RegistrySim(t.registry_).inject_failure(winport::RegistryOp::enum_key, 1016);
       },
       Obs{}, "wetype_observation capture=inactive history_active=false"},
      {"capturing, with a readable history",
       [&](Bench& t) {
         t.entry(wetype, 500, 600);
         // Active capture makes the state active even though the history is stopped; the start and
         // count still come from the history, 500 and 1.
         t.session("C:\\WeType\\WeType.exe", AudioSessionState::active);
       },
       Obs{500, 1, MicUseState::active}, "wetype_observation capture=active history_active=false"},
      {"capturing, with a store that cannot be read",
       [&](Bench& t) {
         t.entry(wetype, 500, 0);
         t.session("C:\\WeType\\WeType.exe", AudioSessionState::active);
         // With the store unreadable, capture alone still reports active, with a start and count
         // of 0.
         winport::RegistrySim(t.registry_).inject_failure(winport::RegistryOp::open_key, 5);
       },
       Obs{0, 0, MicUseState::active}, "wetype_observation capture=active history_active=false"},
      {"a probe that cannot tell",
       [&](Bench& t) {
         t.entry(wetype, 500, 0);
         // An unknown probe gives the default observation even though the log shows the history in
         // use.
         t.session_of(0x7FF00004, AudioSessionState::active);
       },
       Obs{}, "wetype_observation capture=unknown history_active=true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bench t;
    c.arrange(t);
    EXPECT_EQ(read_wetype_microphone_consent(t.wetype_env()), c.expected);
    EXPECT_EQ(t.log_.take(), Lines{c.line});
  }
}

// The simulated WeType writes its consent entry into registry_ when the dictation chord is pressed
// and stamps the stop when it is released.
TEST_F(WetypeReviveTest, TheSimulatedWetypeLeavesTheRecordTheObservationReads) {
  winport::ImeSim ime(*env_.world);
  ime.set_consent_store(&registry_);
  ime.set_wetype_running(true);
  ASSERT_TRUE(ime.set_active("WeType"));
  ime.dictation_chord(true);
  const WetypeMicObservation during = read_wetype_microphone_consent(wetype_env());
  EXPECT_EQ(during.state, MicUseState::active);
  EXPECT_EQ(during.entry_count, 1u);
  env_.clock.advance(3s);
  ime.dictation_chord(false);
  const WetypeMicObservation after = read_wetype_microphone_consent(wetype_env());
  // After release, the start stays the one from during the press, the count is still 1 and the
  // state turns inactive.
  EXPECT_EQ(after, (WetypeMicObservation{during.last_used_start, 1, MicUseState::inactive}));
}

// --- Arming the reaction check -------------------------------------------------------------------

TEST_F(WetypeReviveTest, ArmingLogsAndRunsTheInstalledCheckOnItsThread) {
  auto current = std::make_shared<std::atomic<std::uint64_t>>(7);
  auto session = std::make_shared<ConnectionSession>();
  std::promise<std::pair<WetypeCheckArgs, std::string>> ran;
  // The promise may be set only once, so a second run of the check would throw; it also carries
  // out the name of the thread the check ran on.
  set_wetype_reaction_check([&ran](WetypeCheckArgs args) {
    ran.set_value({std::move(args), base::current_thread_name().value_or("")});
  });
  const WetypeMicObservation baseline{900, 2, MicUseState::inactive};
  // baseline_available=true in the log follows from the baseline passed here not being the default
  // observation.
  start_wetype_check({}, session, 1, 7, current, baseline, wetype_env());
  auto has_run = ran.get_future();
  ASSERT_EQ(has_run.wait_for(quelto::testing::kPatience), std::future_status::ready);
  auto [args, thread] = has_run.get();
  EXPECT_EQ(thread, kCheckThread);
  EXPECT_EQ(args.attempt, 1u);
  EXPECT_EQ(args.epoch, 7u);
  EXPECT_EQ(args.baseline, baseline);
  EXPECT_EQ(args.session, session);
  EXPECT_EQ(args.current_epoch, current);
  EXPECT_EQ(args.env.registry, &registry_);
  EXPECT_EQ(log_.take(), (Lines{"wetype_check armed attempt=1 epoch=7 baseline_available=true"}));
}

// With no check installed, the link's own check first sleeps on the manual clock; 700 ms wakes it,
// and the fresh ConnectionSession is not streaming, so it logs session_ended and sends the worker
// nothing.
TEST_F(WetypeReviveTest, WithoutAnInstalledCheckTheArmedThreadRunsTheLinksOwn) {
  auto [sender, receiver] = base::unbounded_channel<WorkerMessage>(env_.clock);
  start_wetype_check(sender, std::make_shared<ConnectionSession>(), 0, 3,
                     std::make_shared<std::atomic<std::uint64_t>>(3), WetypeMicObservation{}, wetype_env());
  ASSERT_TRUE(env_.clock.wait_for_sleeper(kCheckThread));
  env_.clock.advance(700ms);
  EXPECT_TRUE(base::wait_for_live_named_threads(kCheckThread, 0));
  EXPECT_EQ(log_.take(), (Lines{"wetype_check armed attempt=0 epoch=3 baseline_available=false",
                                "wetype_check skipped reason=session_ended"}));
  EXPECT_EQ(receiver.try_recv().error(), base::RecvError::empty);

  // A thread that cannot start: the armed line only.
  base::ThreadSpawnFailureForTests refuse(kCheckThread);
  start_wetype_check(sender, nullptr, 1, 3, nullptr, WetypeMicObservation{}, wetype_env());
  EXPECT_EQ(log_.take(), (Lines{"wetype_check armed attempt=1 epoch=3 baseline_available=false"}));
}

// --- The reaction check --------------------------------------------------------------------------

class WetypeCheckTest : public WetypeReviveTest {
 protected:
  static constexpr const char* kWetypeEntry = "C:#Program Files#Tencent#WeType#WeType.exe";

  // The session is made to stream and a single stopped entry is written, so the current
  // observation is {100, 1, inactive}, equal to unchanged_.
  WetypeCheckTest() {
    session_->record.voice_state = model::VoiceSessionState::streaming;
    entry(kWetypeEntry, 100, 200);  // used once, long ago, not now
  }

  // Runs the check of `attempt` on its thread, moving the clock on in 100 ms steps while it
  // sleeps; `between` runs once the first wait is over.
  Lines run(std::uint32_t attempt, WetypeMicObservation baseline, std::function<void()> between = {}) {
    auto [sender, receiver] = base::unbounded_channel<WorkerMessage>(env_.clock);
    receiver_.emplace(std::move(receiver));
    WetypeCheckArgs args{sender, session_, attempt, 5, current_, baseline, wetype_env()};
    auto done = std::make_shared<std::atomic<bool>>(false);
    // `done` lets this thread see when the check returns without joining early.
    auto thread = base::spawn_named(kCheckThread, [args = std::move(args), done]() mutable {
      run_wetype_check(std::move(args));
      done->store(true);
    });
    EXPECT_TRUE(thread.has_value());
    std::chrono::milliseconds moved{0};
    while (!done->load()) {
      // The clock moves 100 ms only while the check thread sleeps; a real wait of 20 ms lets the
      // loop recheck `done`.
      if (!env_.clock.wait_for_sleeper(kCheckThread, std::chrono::milliseconds(20))) continue;
      env_.clock.advance(std::chrono::milliseconds(100));
      moved += std::chrono::milliseconds(100);
      // `between` runs once, when exactly 800 ms have passed.
      if (moved == std::chrono::milliseconds(800) && between) between();
    }
    if (thread) thread->join();
    // An input-method cycle the check stopped waiting for still sleeps on this clock.
    while (base::live_named_threads("quelto-ime-cycle") > 0) {
      if (env_.clock.wait_for_sleeper("quelto-ime-cycle", std::chrono::milliseconds(20))) {
        env_.clock.advance(std::chrono::milliseconds(100));
      }
    }
    return log_.take();
  }
  // std::get throws if the worker got a message other than a chord retry.
  std::optional<ChordRetryMessage> retry() {
    auto m = receiver_->try_recv();
    if (!m) return std::nullopt;
    return std::get<ChordRetryMessage>(*m);
  }

  // Matches what the constructor's entry reads as, so a check given this baseline sees no
  // reaction.
  const WetypeMicObservation unchanged_{100, 1, MicUseState::inactive};
  std::shared_ptr<ConnectionSession> session_ = std::make_shared<ConnectionSession>();
  std::shared_ptr<std::atomic<std::uint64_t>> current_ = std::make_shared<std::atomic<std::uint64_t>>(5);
  std::optional<base::Receiver<WorkerMessage>> receiver_;
};

TEST_F(WetypeCheckTest, AStreamThatEndedOrWasReplacedIsLeftAlone) {
  // The check returns before looking at WeType, since the stream is idle.
  session_->record.voice_state = model::VoiceSessionState::idle;
  EXPECT_EQ(run(0, unchanged_), Lines{"wetype_check skipped reason=session_ended"});
  // With current_ at 6, the epoch 5 of the args is stale; even while the stream is idle, the
  // report is replaced, not ended, so the epoch is checked first.
  current_->store(6);
  EXPECT_EQ(run(0, unchanged_), Lines{"wetype_check skipped reason=session_replaced epoch=5"});
  session_->record.voice_state = model::VoiceSessionState::streaming;
  EXPECT_EQ(run(0, unchanged_), Lines{"wetype_check skipped reason=session_replaced epoch=5"});
}

TEST_F(WetypeCheckTest, AReactionOrAnUnusableReadingEndsTheCheck) {
  struct Case {
    const char* what;
    WetypeMicObservation baseline;
    const char* line;
  };
  // Against the current {100, 1}: a baseline start of 90 means WeType used the microphone since, a
  // start of 110 means the history went back, and a count of 2 means entries vanished; the last
  // two, like the default baseline, count as unusable readings.
  for (const Case& c : {Case{"used since", {90, 1, MicUseState::inactive}, "wetype_check reacted=true attempt=0 epoch=5"},
                        Case{"baseline unknown", {}, "wetype_check skipped reason=observation_unavailable attempt=0 epoch=5"},
                        Case{"history went back", {110, 1, MicUseState::inactive},
                             "wetype_check skipped reason=observation_unavailable attempt=0 epoch=5"},
                        Case{"fewer entries", {100, 2, MicUseState::inactive},
                             "wetype_check skipped reason=observation_unavailable attempt=0 epoch=5"}}) {
    SCOPED_TRACE(c.what);
    const Lines lines = run(0, c.baseline);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), c.line);
    EXPECT_FALSE(retry());
  }
}

TEST_F(WetypeCheckTest, NoReactionRevivesWaitsAndAsksTheWorkerToPressAgain) {
  const Lines lines = run(1, unchanged_);
  // Attempt 1 without reaction revives WeType once and then asks the worker to press again.
  EXPECT_TRUE(std::find(lines.begin(), lines.end(), "wetype_check reacted=false attempt=1 epoch=5 reviving") != lines.end());
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("wetype_revive result="); }), 1);
  auto asked = retry();
  ASSERT_TRUE(asked);
  EXPECT_EQ(asked->epoch, 5u);
  // The retry carries the next attempt number, 2, with the same epoch and the original baseline.
  EXPECT_EQ(asked->attempt, 2u);
  EXPECT_EQ(asked->baseline, unchanged_);
}

TEST_F(WetypeCheckTest, AStreamThatEndsDuringTheReviveWaitGetsNoRetry) {
  const Lines lines = run(0, unchanged_, [this] {
    // The check thread reads the session concurrently, so the state changes under its mutex.
    std::lock_guard lock(session_->mutex);
    session_->record.voice_state = model::VoiceSessionState::idle;
  });
  // The stream ends during the revive wait, at 800 ms, so the check logs skipped_retry and no
  // retry is sent.
  EXPECT_EQ(lines.back(), "wetype_check skipped_retry reason=session_ended");
  EXPECT_FALSE(retry());
}

TEST_F(WetypeCheckTest, TheThirdAttemptWithoutReactionTellsTheUser) {
  // Attempt 3 without reaction sends no retry and instead records the not-reacted text as the
  // session's last error.
  const Lines lines = run(3, unchanged_);
  EXPECT_EQ(lines.back(), "wetype_check final=not_reacted attempts=3");
  EXPECT_EQ(session_->image().last_error, std::string(kWetypeNotReactedText));
  EXPECT_FALSE(retry());
}

}  // namespace
}  // namespace quelto::windows
