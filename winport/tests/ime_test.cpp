// The simulated input methods: the TSF profile manager over the installed profiles, the
// active keyboard profile of the session and of single windows, failures and latency on the
// world's clock; WeType's capture and what Windows records of it; the scenario members and
// the control ops.

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "base/json/reader.h"
#include "base/thread.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/audio_stream.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "winport/audio.h"
#include "winport/ime.h"
#include "winport/runtime.h"
#include "winport/sim/ime_sim.h"
#include "winport/sim/registry_sim.h"

namespace quelto::winport {
namespace {

using namespace std::chrono_literals;
using quelto::testing::kCableOutput;
using quelto::testing::ManualWorld;

// Shared by the tests below as the profile they switch to; unlike the profiles built by
// text_service, it is among the profiles the simulation starts with.
const InputProfileScenario kWetype = wetype_profile();

// Runs `body` on a thread of its own inside a single-threaded apartment, as the program's
// input-method workers do.
template <class F>
auto in_apartment(World& w, F body, std::uint32_t apartment = kCoInitApartmentThreaded) {
  // Each call gets a fresh thread, and the .get() below keeps the caller waiting until that thread
  // ends, so capturing w by reference is sound and the apartment lives only as long as body.
  return std::async(std::launch::async, [&w, body, apartment] {
           // A failed initialisation is reported as a test failure, but body still runs, so the
           // test also sees what the calls under test do in that case.
           EXPECT_TRUE(co_initialize_ex(apartment, w));
           auto result = body();
           co_uninitialize();
           return result;
         })
      .get();
}

WinResult<void> activate(World& w, const InputProfileScenario& p, std::uint32_t flags = kTfIppmfForSession) {
  return in_apartment(w, [&] {
    auto mgr = TfInputProcessorProfileMgr::create(w).value();
    return mgr.activate_profile(p.type, p.langid, p.clsid, p.profile, p.hkl, flags);
  });
}

WinResult<TfInputProcessorProfile> active_profile(World& w) {
  return in_apartment(w, [&] { return TfInputProcessorProfileMgr::create(w).value().get_active_profile(kGuidTfcatTipKeyboard); });
}

// The CLSID and the profile GUID differ only in their first field, d1 and d1 + 1. Callers
// therefore step d1 by at least 2 to keep all GUIDs distinct: with 0x100 + i * 2, i = 0 gives
// 0x100/0x101 and i = 1 gives 0x102/0x103.
InputProfileScenario text_service(std::string name, std::uint32_t d1, bool enabled = true,
                                  LangId langid = kLangIdChinesePrc) {
  InputProfileScenario p;
  p.name = std::move(name);
  p.langid = langid;
  p.clsid = Guid::from_fields(d1, 0x1111, 0x2222, 0x3333444455556666ull);
  p.profile = Guid::from_fields(d1 + 1, 0x1111, 0x2222, 0x3333444455556666ull);
  p.enabled = enabled;
  return p;
}

TEST(ImeProfiles, TheManagerNeedsAnApartmentAndStaysOnTheThreadThatMadeIt) {
  ManualWorld env;
  // This bare async thread never called co_initialize_ex, so the manager cannot be made.
  std::async(std::launch::async, [&] {
    EXPECT_EQ(TfInputProcessorProfileMgr::create(*env.world).error().hresult, kCoENotInitialized);
  }).get();

  auto mgr = in_apartment(*env.world, [&] { return TfInputProcessorProfileMgr::create(*env.world); });
  ASSERT_TRUE(mgr);
  // The manager was made on the in_apartment thread, which has since ended, and is now called from
  // the test's thread.
  EXPECT_EQ(mgr->get_active_profile(kGuidTfcatTipKeyboard).error().hresult, kRpcEWrongThread)
      << "made in a single-threaded apartment, called from another thread";
  auto free_threaded = in_apartment(
      *env.world, [&] { return TfInputProcessorProfileMgr::create(*env.world); }, kCoInitMultithreaded);
  // A manager made in the multithreaded apartment still answers from another thread.
  EXPECT_TRUE(free_threaded->get_active_profile(kGuidTfcatTipKeyboard));
}

TEST(ImeProfiles, ASessionSwitchReachesEveryWindowAndAThreadSwitchOnlyItsCaller) {
  ManualWorld env;
  ImeSim sim(*env.world);
  // A new ImeSim starts with this profile active in the foreground.
  EXPECT_EQ(sim.foreground_active(), "Microsoft Pinyin");
  auto before = active_profile(*env.world).value();
  EXPECT_EQ(before.profile_type, kTfProfileTypeInputProcessor);
  EXPECT_EQ(before.langid, kLangIdChinesePrc);
  EXPECT_EQ(before.catid, kGuidTfcatTipKeyboard);
  EXPECT_EQ(before.flags, kTfIppFlagActive | kTfIppFlagEnabled);

  // Notepad's thread has its own layout; a switch for the calling thread alone changes
  // nothing the foreground sees.
  ASSERT_TRUE(sim.set_active("US", env.world->foreground()));
  // The foreground's own keyboard layout is what get_active_profile reports. A layout reports an
  // HKL and an empty CLSID, while the session's text service stays as it was.
  auto layout = active_profile(*env.world).value();
  EXPECT_EQ(layout.profile_type, kTfProfileTypeKeyboardLayout);
  EXPECT_EQ(layout.hkl, 0x04090409u);
  EXPECT_EQ(layout.clsid, Guid{});
  EXPECT_EQ(sim.active(), "Microsoft Pinyin");
  // Flags 0 switch only the async thread that makes the call, so the foreground keeps its layout.
  ASSERT_TRUE(activate(*env.world, kWetype, 0));
  EXPECT_EQ(sim.foreground_active(), "US");

  // The clock moves so that the session switch's record carries a later time, which is checked
  // against env.clock.now() below.
  env.clock.advance(1500ms);
  // The thread is named, but activate runs the call on an unnamed std::async thread inside it, so
  // the record's thread name is empty.
  base::spawn_named("ime-test-switch", [&] { EXPECT_TRUE(activate(*env.world, kWetype)); }).value().join();
  EXPECT_EQ(sim.foreground_active(), "WeType");
  EXPECT_EQ(sim.active(), "WeType");
  auto now = active_profile(*env.world).value();
  EXPECT_EQ(now.clsid, kWetype.clsid);
  EXPECT_EQ(now.guid_profile, kWetype.profile);
  // Both successful switches are recorded in order, the thread-only one first with flags 0.
  const auto activations = sim.activations();
  ASSERT_EQ(activations.size(), 2u);
  EXPECT_EQ(activations[0].flags, 0u);
  EXPECT_EQ(activations[1],
            (ImeActivationRecord{"WeType", kTfIppmfForSession, "", env.clock.now()}))
      << "std::async threads have no name";

  EXPECT_EQ(in_apartment(*env.world, [&] {
              return TfInputProcessorProfileMgr::create(*env.world).value().get_active_profile(Guid{});
            }).error().hresult,
            kEInvalidArg)
      << "only the keyboard category";
}

TEST(ImeProfiles, UnknownAndDisabledProfilesCannotBeActivated) {
  ManualWorld env;
  ImeSim sim(*env.world);
  // An unknown CLSID and a known profile under the wrong language both fail as invalid arguments,
  // while a disabled profile fails with kEFail. None of the three failures changes the active
  // profile or adds a record.
  EXPECT_EQ(activate(*env.world, text_service("Other", 0xABCD)).error().hresult, kEInvalidArg);
  InputProfileScenario wrong_language = kWetype;
  wrong_language.langid = kLangIdEnglishUs;
  EXPECT_EQ(activate(*env.world, wrong_language).error().hresult, kEInvalidArg);
  ASSERT_TRUE(sim.set_enabled("WeType", false));
  EXPECT_EQ(activate(*env.world, kWetype).error().hresult, kEFail);
  EXPECT_EQ(sim.active(), "Microsoft Pinyin");
  EXPECT_TRUE(sim.activations().empty());

  // With nothing active the record stays empty.
  ASSERT_TRUE(sim.set_profiles({kWetype}));
  EXPECT_EQ(sim.active(), std::nullopt);
  EXPECT_EQ(active_profile(*env.world).value(), TfInputProcessorProfile{});
}

TEST(ImeProfiles, EnumerationListsOneLanguageInBatches) {
  ManualWorld env;
  ImeSim sim(*env.world);
  std::vector<InputProfileScenario> installed;
  // Twenty profiles in one language, with index 3 disabled, plus one in another language that the
  // enumeration must leave out.
  for (std::uint32_t i = 0; i < 20; ++i) installed.push_back(text_service("zh" + std::to_string(i), 0x100 + i * 2, i != 3));
  installed.push_back(text_service("en", 0x900, true, kLangIdEnglishUs));
  ASSERT_TRUE(sim.set_profiles(installed));
  ASSERT_TRUE(sim.set_active("zh5"));

  // With 20 matching profiles, batches of 16 give 16, then 4, then an empty batch once the list is
  // used up.
  auto batches = in_apartment(*env.world, [&] {
    auto list = TfInputProcessorProfileMgr::create(*env.world).value().enum_profiles(kLangIdChinesePrc).value();
    std::vector<std::vector<TfInputProcessorProfile>> out;
    for (int i = 0; i < 3; ++i) out.push_back(list.next(16).value());
    return out;
  });
  ASSERT_EQ(batches[0].size(), 16u);
  EXPECT_EQ(batches[1].size(), 4u);
  EXPECT_TRUE(batches[2].empty());
  // Installation order is kept: installed[19] is the fourth entry (16 + 3) of the second batch.
  EXPECT_EQ(batches[0][0].clsid, installed[0].clsid);
  EXPECT_EQ(batches[0][3].flags, 0u) << "disabled";
  EXPECT_EQ(batches[0][5].flags, kTfIppFlagActive | kTfIppFlagEnabled);
  EXPECT_EQ(batches[1][3].clsid, installed[19].clsid);
}

TEST(ImeProfiles, RulesFailOrDelayTheCallsOnTheWorldsClock) {
  ManualWorld env;
  ImeSim sim(*env.world);
  // limit(1) makes the rule fail only the next matching call, and the failure's text includes the
  // HRESULT in hex.
  ASSERT_TRUE(sim.add_rule(OpRule::failing("ITfInputProcessorProfileMgr.Create", SimFailure::hresult_code(kEFail)).limit(1)));
  EXPECT_EQ(in_apartment(*env.world, [&] { return TfInputProcessorProfileMgr::create(*env.world); }).error().text(),
            "Unspecified error (0x80004005)");
  // add_rule returns false when it refuses a rule, as it does for these two, and no rule is added.
  EXPECT_FALSE(sim.add_rule(OpRule::failing("ITfInputProcessorProfileMgr.Nope", SimFailure::hresult_code(kEFail))));
  EXPECT_FALSE(sim.add_rule(OpRule::failing("IEnumTfInputProcessorProfiles.Next", SimFailure::win32_code(5))));

  // A slow switch takes effect once its time has passed.
  ASSERT_TRUE(sim.add_rule(OpRule::delayed("ITfInputProcessorProfileMgr.ActivateProfile", 800ms).limit(1)));
  // The second callable advances the clock by an hour, far past the 800ms delay, so a pending
  // activation is not left waiting.
  auto pending = quelto::testing::start_task([&] { return activate(*env.world, kWetype); }, [&] { env.clock.advance(1h); });
  // Waiting for the activation to block on the clock first ensures the advance counts toward its
  // delay. After 799ms it is still waiting and the old profile is still active; one more
  // millisecond reaches 800ms.
  ASSERT_TRUE(env.clock.wait_for_waiters(1));
  env.clock.advance(799ms);
  ASSERT_TRUE(env.clock.wait_for_waiters(1));
  EXPECT_EQ(sim.active(), "Microsoft Pinyin");
  env.clock.advance(1ms);
  EXPECT_TRUE(pending.get());
  EXPECT_EQ(sim.active(), "WeType");
}

// --- WeType -------------------------------------------------------------------------------------

class WetypeSimTest : public ::testing::Test {
 protected:
  // The body runs after all members are built, so registry_ exists here even though it is declared
  // after sim_.
  WetypeSimTest() { sim_.set_consent_store(&registry_); }

  std::optional<std::uint64_t> consent(std::string_view value) {
    // Returns nullopt when the value is missing, is not a QWORD, or is not exactly 8 bytes.
    auto v = RegistrySim(registry_).read(
        "HKCU\\" + std::string(kMicrophoneConsentStoreKey) + "\\C:#Program Files#Tencent#WeType#WeType.exe", value);
    if (!v || !*v || (*v)->type != RegistryType::qword || (*v)->data.size() != 8) return std::nullopt;
    std::uint64_t out = 0;
    // Reads the 8 bytes as little-endian, last byte first: bytes {0x01, 0, 0, 0, 0, 0, 0, 0} give
    // 1.
    for (int i = 7; i >= 0; --i) out = out << 8 | (*v)->data[static_cast<std::size_t>(i)];
    return out;
  }

  // WeType's session on the microphone as the port shows it: its process id and state.
  std::vector<std::pair<std::uint32_t, AudioSessionState>> capture_sessions() {
    // Lists the sessions on the kCableOutput endpoint, one pair per session, in the enumerator's
    // order.
    auto device = MMDeviceEnumerator::create(*env_.world).value().get_device(env_.endpoint_id(kCableOutput)).value();
    auto sessions = device.activate_session_manager().value().get_session_enumerator().value();
    std::vector<std::pair<std::uint32_t, AudioSessionState>> out;
    for (std::int32_t i = 0; i < sessions.get_count().value(); ++i) {
      auto s = sessions.get_session(i).value();
      out.emplace_back(s.query_session_control2().value().get_process_id().value(), s.get_state().value());
    }
    return out;
  }

  ManualWorld env_;
  ImeSim sim_{*env_.world};
  quelto::testing::ScratchDir dir_;
  Registry registry_{dir_.path() / "registry.json"};
};

TEST_F(WetypeSimTest, TheChordStartsTheCaptureOnlyWhenWetypeIsTheForegroundsAwakeInputMethod) {
  const std::uint32_t pid = sim_.wetype().pid;
  ASSERT_NE(pid, 0u);
  // Each press is followed by a release so that the next press counts as a new chord.
  sim_.dictation_chord(true);
  EXPECT_FALSE(sim_.wetype().capturing) << "Microsoft Pinyin is active";
  sim_.dictation_chord(false);

  ASSERT_TRUE(sim_.set_active("WeType"));
  sim_.set_wetype_asleep(true);
  sim_.dictation_chord(true);
  EXPECT_FALSE(sim_.wetype().capturing) << "its hotkey sleeps";
  sim_.dictation_chord(false);

  // Another input method and back wakes the hotkey up.
  const auto installed = sim_.profiles();
  // profiles()[0] is kWetype's entry and [1] the one first active; switching away and back wakes
  // the sleeping hotkey.
  ASSERT_TRUE(activate(*env_.world, installed[1])) << "Microsoft Pinyin";
  ASSERT_TRUE(activate(*env_.world, installed[0])) << "WeType";
  EXPECT_FALSE(sim_.wetype().asleep);
  env_.clock.advance(5s);
  // The capture start is stored in hundreds of nanoseconds, the unit that file_time returns.
  const std::uint64_t started = file_time(env_.clock.wall_now());
  sim_.dictation_chord(true);
  EXPECT_TRUE(sim_.wetype().capturing);
  EXPECT_EQ(capture_sessions(), (std::vector<std::pair<std::uint32_t, AudioSessionState>>{{pid, AudioSessionState::active}}));
  EXPECT_EQ(consent("LastUsedTimeStart"), started);
  EXPECT_EQ(consent("LastUsedTimeStop"), 0u) << "in use";

  env_.clock.advance(2s);
  sim_.dictation_chord(false);
  EXPECT_FALSE(sim_.wetype().capturing);
  EXPECT_EQ(capture_sessions(), (std::vector<std::pair<std::uint32_t, AudioSessionState>>{{pid, AudioSessionState::inactive}}));
  EXPECT_EQ(consent("LastUsedTimeStart"), started);
  // Two seconds later the stop time is 2 × 10,000,000 = 20,000,000 units after the start.
  EXPECT_EQ(consent("LastUsedTimeStop"), started + 20'000'000u);
}

TEST_F(WetypeSimTest, ATestCanStartAndStopTheCaptureAndEndTheProcess) {
  EXPECT_TRUE(sim_.set_wetype_capturing(true));
  EXPECT_EQ(sim_.wetype().capture_endpoint, env_.endpoint_id(kCableOutput));
  sim_.dictation_chord(true);
  sim_.dictation_chord(false);
  // A capture started by the test outlasts the chord's release.
  EXPECT_TRUE(sim_.wetype().capturing) << "the chord did not start it, so its release does not end it";
  // Stopping the process ends the capture and clears the pid; starting it again gives a nonzero
  // pid.
  sim_.set_wetype_running(false);
  EXPECT_FALSE(sim_.wetype().capturing);
  EXPECT_EQ(sim_.wetype().pid, 0u);
  EXPECT_FALSE(sim_.set_wetype_capturing(true)) << "not running";
  sim_.set_wetype_running(true);
  EXPECT_NE(sim_.wetype().pid, 0u);

  // With the endpoint disabled, no microphone is active, so a capture cannot start.
  ASSERT_TRUE(env_.audio().set_state(kCableOutput, EndpointState::disabled));
  EXPECT_FALSE(sim_.set_wetype_capturing(true)) << "no active microphone";
}

TEST(WetypeFileTime, CountsHundredsOfNanosecondsFrom1601) {
  // A second adds 10,000,000 units, as the two values differ.
  EXPECT_EQ(file_time(base::Clock::WallTime{}), 116444736000000000u);
  EXPECT_EQ(file_time(base::Clock::WallTime{} + 1s), 116444736010000000u);
  // The subkey replaces every backslash of the path with '#'.
  EXPECT_EQ(consent_store_subkey("C:\\Program Files\\WeType_x64.exe"), "C:#Program Files#WeType_x64.exe");
}

// --- Scenario and control ops ------------------------------------------------------------------

TEST(ImeScenario, ProfilesAndWetypeComeFromTheScenario) {
  // The two CLSID spellings show that braced upper case and unbraced lower case are both accepted.
  // A keyboardLayout profile needs no CLSID.
  auto s = parse_scenario_text(R"({"inputMethods": {"profiles": [
      {"name": "Sogou", "clsid": "{E7EA138E-69F8-11D7-A6EA-00065B844310}", "profile": "e7ea138f-69f8-11d7-a6ea-00065b844310",
       "enabled": false},
      {"name": "US", "type": "keyboardLayout", "langId": "0x0409", "hkl": "0x04090409"}]},
      "wetype": {"running": false, "exe": "C:\\WeType\\WeType_x64.exe"}})");
  ASSERT_TRUE(s) << s.error();
  ASSERT_EQ(s->input_methods.profiles.size(), 2u);
  EXPECT_FALSE(s->input_methods.profiles[0].enabled);
  // The last argument packs the GUID's fourth and fifth groups into one 64-bit number.
  EXPECT_EQ(s->input_methods.profiles[0].clsid, Guid::from_fields(0xE7EA138E, 0x69F8, 0x11D7, 0xA6EA00065B844310ull));
  EXPECT_EQ(s->input_methods.profiles[1].langid, kLangIdEnglishUs);
  EXPECT_EQ(s->input_methods.active, "Sogou") << "the first profile when none is named";
  EXPECT_FALSE(s->wetype.running);
  EXPECT_EQ(s->wetype.exe, "C:\\WeType\\WeType_x64.exe");

  struct Case {
    const char* json;
    const char* error;
  };
  for (const Case& c : {
           // Each error names the JSON path of the field at fault, with array indexes.
           Case{R"({"inputMethods": {"active": "Nope"}})", "inputMethods.active: no profile is named \"Nope\""},
           Case{R"({"inputMethods": {"profiles": [{"name": "A"}]}})",
                "inputMethods.profiles[0].clsid: a text service needs its CLSID"},
           Case{R"({"inputMethods": {"profiles": [{"name": "A", "type": "keyboardLayout", "hkl": "0xZZ"}]}})",
                "inputMethods.profiles[0].hkl: expected a number up to 18446744073709551615 or \"0x...\""},
           Case{R"({"inputMethods": {"profiles": [{"name": "A", "clsid": "nope"}]}})",
                "inputMethods.profiles[0].clsid: expected a GUID like {86598FB9-66A2-463E-B9C2-AEB906D477AD}"},
           Case{R"({"wetype": {"exe": ""}})", "wetype.exe: must not be empty"},
       }) {
    auto bad = parse_scenario_text(c.json);
    ASSERT_FALSE(bad) << c.json;
    EXPECT_EQ(bad.error(), c.error);
  }
}

TEST(ImeControl, OpsInstallSwitchScriptAndReport) {
  ManualWorld env;
  auto call = [&](std::string_view line) {
    auto reply = base::json::parse(env.world->handle_control_line(line));
    EXPECT_TRUE(reply);
    return reply ? *reply : base::json::Value();
  };
  auto state = call(R"({"op":"ime.state"})");
  EXPECT_EQ(*state.get("active")->as_string(), "Microsoft Pinyin");
  // GUIDs are reported in braced lower case, whatever case they were given in.
  EXPECT_EQ(*state.get("profiles")->as_array()->at(0).get("clsid")->as_string(), "{86598fb9-66a2-463e-b9c2-aeb906d477ad}");
  EXPECT_EQ(*state.get("profiles")->as_array()->at(2).get("hkl")->as_string(), "0x04090409");

  // The list replaces the installed profiles, so B is at index 1 below; B gives no profile GUID.
  call(R"({"op":"ime.set_profiles","profiles":[{"name":"WeType","clsid":"{86598FB9-66A2-463E-B9C2-AEB906D477AD}",
           "profile":"{607FDF85-FCC8-4DBD-A365-41296F980C9C}"},{"name":"B","clsid":"{0000ABCD-0000-0000-0000-000000000001}"}]})");
  state = call(R"({"op":"ime.set_active","name":"B"})");
  EXPECT_EQ(*state.get("foregroundActive")->as_string(), "B");
  // An unknown name is answered with an error field instead of a failed reply.
  EXPECT_EQ(*call(R"({"op":"ime.set_active","name":"C"})").get("error")->as_string(), "ime.set_active: no profile \"C\"");
  call(R"({"op":"ime.enable","name":"B","enabled":false})");
  EXPECT_FALSE(*call(R"({"op":"ime.state"})").get("profiles")->as_array()->at(1).get("enabled")->as_bool());

  // With times set to 1, only the next activation fails, so the second one succeeds.
  EXPECT_TRUE(*call(R"({"op":"port.fail","call":"ITfInputProcessorProfileMgr.ActivateProfile","hresult":"0x80004005","times":1})")
                   .get("ok")
                   ->as_bool());
  EXPECT_EQ(activate(*env.world, kWetype).error().hresult, kEFail);
  ASSERT_TRUE(activate(*env.world, kWetype));
  // clear returns the record and then empties it. Only the successful activation is in it, and its
  // flags are rendered as a hex string.
  auto activations = *call(R"({"op":"ime.state","clear":true})").get("activations")->as_array();
  ASSERT_EQ(activations.size(), 1u);
  EXPECT_EQ(*activations[0].get("profile")->as_string(), "WeType");
  EXPECT_EQ(*activations[0].get("flags")->as_string(), "0x20000000");
  EXPECT_TRUE(call(R"({"op":"ime.state"})").get("activations")->as_array()->empty());

  auto wetype = *call(R"({"op":"wetype.chord","held":true})").get("wetype");
  EXPECT_TRUE(*wetype.get("capturing")->as_bool());
  wetype = *call(R"({"op":"wetype.set","capturing":false,"asleep":true})").get("wetype");
  EXPECT_FALSE(*wetype.get("capturing")->as_bool());
  EXPECT_TRUE(*wetype.get("asleep")->as_bool());
  // With the process stopped, a capture request is refused with the error text checked below.
  call(R"({"op":"wetype.set","running":false})");
  EXPECT_EQ(*call(R"({"op":"wetype.set","capturing":true})").get("error")->as_string(),
            "wetype.set: WeType is not running or no capture endpoint is active");
}

}  // namespace
}  // namespace quelto::winport
