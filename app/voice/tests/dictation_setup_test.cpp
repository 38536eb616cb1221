/*
 * Tests the dictation setup commands against a simulated Windows host: a fake platform backend
 * supplies render endpoints, selection results and the connection phase, the fixture supplies
 * capture endpoints, component state and a settings store, and a simulated PowerShell host with
 * scripted tools answers the external program runs. Each test drives DictationSetup::command,
 * configure, install_virtual_cable or open_dictation_setup_page and checks the returned JSON or
 * error text, the log lines, the recorded program runs and what was selected and saved. Time comes
 * from the world's manual clock, so elapsed_ms stays 0 unless a test advances it. The dependency
 * lambdas read fixture fields when called, so a test steers the next call by changing those fields
 * between calls.
 */
#include "app/voice/dictation_setup.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/platform/not_started_platform.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "quelto-windows/dictation/wetype_setup.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/world.h"
#include "test-support/joining_thread.h"
#include "winport/registry.h"
#include "winport/sim/powershell_sim.h"
#include "winport/sim/sim_tools.h"

namespace quelto::app::voice {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;
using model::AudioEndpointEntry;
using model::CaptureEndpoint;
using ::testing::ElementsAre;
using winport::ToolAnswer;

// Endpoint names matched exactly: when both render cable ends are present, configure picks kInput
// even though the 16-channel end is listed first (r-in over r-16).
constexpr const char* kInput = "CABLE Input (VB-Audio Virtual Cable)";
// Taken only when no exact kInput name is present; the trailing-space variant in
// OnlyTheSixteenChannelEndIsTakenWhenAlone does not count as kInput.
constexpr const char* k16ch = "CABLE In 16ch (VB-Audio Virtual Cable)";
// The capture end configure targets; it must appear exactly once in the capture list, or check
// reports cable false and configure refuses with kCableCaptureAmbiguous.
constexpr const char* kOutput = "CABLE Output (VB-Audio Virtual Cable)";
// The identifier names the helper script's folder under LOCALAPPDATA and is the one
// install_virtual_cable accepts; another identifier gets kCableNotBundled.
constexpr const char* kId = "app.tolvenard.narvelo.windows.standalone";

// Public fields let tests reshape the backend between calls; every override and every test read
// goes through m, because configure can call in from a worker thread, as in the hung-helper test.
class DictationPlatform final : public NotStartedPlatform {
 public:
  DictationPlatform() : NotStartedPlatform([](std::string) {}) {}

  // A set list_error wins over the list; the default list holds one non-cable speaker plus the
  // 16-channel and plain cable ends.
  PlatformResult<std::vector<AudioEndpointEntry>> list_output_endpoints() override {
    std::lock_guard g(m);
    if (list_error) return base::fail(*list_error);
    return render;
  }
  // The id is recorded before select_error is looked at, so a failed selection still counts;
  // SelectionAndSaveFailures relies on this to see two selections after one failed select and one
  // failed save.
  PlatformResult<model::AudioSnapshot> select_output_endpoint(std::string id) override {
    std::lock_guard g(m);
    selections.push_back(id);
    if (select_error) return base::fail(*select_error);
    return model::AudioSnapshot{};
  }
  // Only the phase is filled in; configure refuses with kReleaseVoiceKey while it is streaming or
  // draining.
  model::ConnectionSnapshot connection_snapshot() const override {
    std::lock_guard g(m);
    model::ConnectionSnapshot s;
    s.phase = phase;
    return s;
  }

  mutable std::mutex m;
  std::vector<AudioEndpointEntry> render{{"r-spk", "Speakers", false}, {"r-16", k16ch, true}, {"r-in", kInput, true}};
  std::optional<model::PlatformError> list_error;
  std::optional<model::PlatformError> select_error;
  // ready lets configure go ahead; ConfigureStopsBeforeTouchingWetype sets the other phases.
  model::ConnectionPhase phase = model::ConnectionPhase::ready;
  std::vector<std::string> selections;
};

// Builds a scripted tool reply from an exit code and standard output; start failures, script
// errors, hangs and signals stay unset until a test sets them on the result.
ToolAnswer answer(std::uint32_t code, std::string out) {
  ToolAnswer a;
  a.output.exit_code = code;
  a.output.standard_output = std::move(out);
  return a;
}

class DictationSetupTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so w_ exists before registry_ and store_ use its dir,
  // and host_ and registry_ before tools_. The remote component folder gets the installer script
  // the cable tests check, and temp is the parent for its private copies.
  DictationSetupTest() : registry_(w_.dir / "registry.json"), tools_(host_, registry_) {
    fs::create_directories(w_.dir / "components" / "remote");
    fs::create_directories(w_.dir / "temp");
    quelto::testing::write_file(w_.dir / "components" / "remote" / "install-vbcable.ps1", "# installer\n");
    // Built last, after the folders exist; its lambdas capture this, so each call sees the
    // fixture's current fields.
    setup_ = std::make_unique<DictationSetup>(deps());
  }

  DictationSetupDeps deps() {
    DictationSetupDeps d;
    // Read on each call, so assigning a new platform_ (as the configure refusal loop does) is what
    // the next command uses.
    d.platform = [this]() -> std::shared_ptr<PlatformBackend> { return platform_; };
    d.settings_store = [this]() -> std::optional<settings::SettingsStore> { return store_; };
    // A string is the probe's failure text; check reports it ahead of every other failure.
    d.com_probe = [this] { return com_error_; };
    d.list_capture_endpoints = [this]() -> base::Expected<std::vector<CaptureEndpoint>, std::string> {
      if (capture_error_) return base::fail(*capture_error_);
      return capture_;
    };
    // Points the windows helpers at the simulated host and world; env answers only LOCALAPPDATA,
    // with the scratch local folder, and nullopt for any other name.
    windows::ProgramEnv programs;
    programs.host = &host_;
    programs.world = w_.world.get();
    const std::string local = (w_.dir / "local").string();
    programs.env = [local](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "LOCALAPPDATA") return local;
      return std::nullopt;
    };
    d.is_wetype_installed = [programs] { return windows::is_wetype_installed(programs); };
    d.install_wetype = [programs] { return windows::install_wetype_package(programs); };
    d.cable.identifier = kId;
    d.cable.programs = programs;
    d.cable.log = [this](std::string line) { log(std::move(line)); };
    // Only vision can report installed, and only while vision_installed_ holds; remote never does,
    // so install_cable always runs its download job.
    d.cable.components.is_installed = [this](std::string_view c) { return c == "vision" && vision_installed_; };
    // The component is recorded before job_error_ is checked, so refused jobs still appear in
    // jobs_; a successful vision job flips vision_installed_, which the returned status then
    // shows.
    d.cable.components.run_download_job = [this](std::string_view c) -> base::Expected<void, std::string> {
      jobs_.push_back(std::string(c));
      if (job_error_) return base::fail(*job_error_);
      if (c == "vision") vision_installed_ = true;
      return {};
    };
    d.cable.components.resolve_file = [this](std::string_view c, std::string_view rel) {
      return w_.dir / "components" / std::string(c) / std::string(rel);
    };
    // digest_matches_ picks the outcome: nullopt fails with an error, false returns an empty
    // optional, true returns the file's bytes; both failures end in kCableScriptTampered.
    d.cable.components.read_recorded_file = [this](std::string_view c, std::string_view rel)
        -> base::Expected<std::optional<std::string>, std::string> {
      if (!digest_matches_) return base::fail(std::string("no digest recorded"));
      if (!*digest_matches_) return std::optional<std::string>();
      const fs::path file = w_.dir / "components" / std::string(c) / std::string(rel);
      std::string checked = quelto::testing::read_file(file);
      // The file is replaced between its check and its run.
      if (replace_after_check_) quelto::testing::write_file(file, "# replaced\n");
      return std::optional<std::string>(std::move(checked));
    };
    // The installer's checked copy goes in a subfolder of temp that is removed after the run.
    d.cable.copy_parent = w_.dir / "temp";
    d.application_id = kId;
    d.env = programs.env;
    d.clock = &w_.clock;
    d.log = [this](std::string line) { log(std::move(line)); };
    return d;
  }
  // Locked because configure and the installer may log from a worker thread while the test reads
  // lines().
  void log(std::string line) {
    std::lock_guard g(m_);
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() {
    std::lock_guard g(m_);
    return lines_;
  }
  // Folds both outcomes into one string so tests compare a single value: compact JSON on success,
  // "error: " plus the text on failure. confirmed defaults to true; check runs unconfirmed while
  // each install action refuses with kConfirmFirst.
  std::string run(std::string_view action, bool confirmed = true) {
    auto r = setup_->command(action, confirmed);
    if (!r) return "error: " + r.error();
    return json::to_compact(*r).value();
  }
  // A fresh simulator view over host_ reads every run recorded so far, including ones made on
  // other threads.
  std::vector<winport::PowerShellRun> runs() { return winport::PowerShellSim(host_).runs(); }
  // value() throws if the settings cannot be loaded, failing the test rather than returning
  // defaults.
  model::AppSettings stored() { return settings::load_settings_locked(store_).value(); }

  quelto::testing::ManualWorld w_;
  winport::PowerShellHost host_;
  winport::Registry registry_;
  winport::SimTools tools_;
  std::shared_ptr<DictationPlatform> platform_ = std::make_shared<DictationPlatform>();
  settings::SettingsStore store_ = settings::open_settings_store(w_.dir / "settings.json");
  std::optional<std::string> com_error_;
  // The default holds exactly one kOutput capture end, the single match configure needs.
  std::vector<CaptureEndpoint> capture_{{"c-mic", "Microphone (Realtek Audio)", true}, {"c-cable", kOutput, false}};
  std::optional<std::string> capture_error_;
  bool vision_installed_ = true;
  std::optional<std::string> job_error_;
  std::optional<bool> digest_matches_ = true;  // none: no digest recorded
  bool replace_after_check_ = false;
  std::vector<std::string> jobs_;
  std::mutex m_;
  std::vector<std::string> lines_;
  std::unique_ptr<DictationSetup> setup_;
};

// On a fresh fixture cable and vision are true, hotkey is null and wetype is false; with the clock
// still, elapsed_ms is 0. A second kOutput capture end turns cable false.
TEST_F(DictationSetupTest, CheckReportsWhatIsThere) {
  EXPECT_EQ(run("check", false), R"({"cable":true,"hotkey":null,"vision":true,"wetype":false})");
  EXPECT_THAT(lines(), ElementsAre("dictation_setup action=check phase=started",
                                   "dictation_setup action=check passed=true elapsed_ms=0"));
  // The hotkey chord is reported as its key names in order.
  platform_->set_voice_hold_hotkey_value(model::KeyChord{{model::KeyCode::left_control, model::KeyCode::left_windows}});
  capture_.push_back({"c-2", kOutput, false});
  vision_installed_ = false;
  EXPECT_EQ(run("check"), R"({"cable":false,"hotkey":{"keys":["left_control","left_windows"]},"vision":false,"wetype":false})");
}

// Action names are case-sensitive, and unknown or unconfirmed actions are refused before anything
// is logged or run.
TEST_F(DictationSetupTest, CommandRefusals) {
  EXPECT_EQ(run("Check"), "error: " + std::string(kUnknownSetupStep));
  EXPECT_EQ(run("install"), "error: " + std::string(kUnknownSetupStep));
  for (const char* action : {"install_wetype", "install_cable", "install_vision"}) {
    EXPECT_EQ(run(action, false), "error: " + std::string(kConfirmFirst));
  }
  EXPECT_TRUE(lines().empty());
  EXPECT_TRUE(runs().empty());
}

// Holding the setup's lock makes the command report kSetupBusy; the started line is logged before
// the refusal, with no passed line after it.
TEST_F(DictationSetupTest, ASecondActionIsRefusedWhileOneRuns) {
  std::lock_guard held(setup_->lock());
  EXPECT_EQ(run("check"), "error: " + std::string(kSetupBusy));
  EXPECT_THAT(lines(), ElementsAre("dictation_setup action=check phase=started"));
}

// An exception escaping an action leaves the setup busy, so the next command on the same setup
// gets kSetupBusy.
TEST_F(DictationSetupTest, AnActionThatEndedAbnormallyLeavesTheSetupBusy) {
  DictationSetupDeps d = deps();
  d.com_probe = []() -> std::optional<std::string> { throw std::runtime_error("lost"); };
  DictationSetup setup(std::move(d));
  EXPECT_THROW((void)setup.command("check", false), std::runtime_error);
  EXPECT_EQ(setup.command("check", false).error(), kSetupBusy);
}

// Each failure is added on top of the previous ones and the newest is reported, so the checks run
// COM probe, capture list, render list, then wetype check, and the first failure wins.
TEST_F(DictationSetupTest, StatusFailuresInOrder) {
  tools_.script("wetypeCheck", answer(1, ""));
  EXPECT_EQ(run("check"), "error: " + std::string(windows::kCheckScriptFailed));
  platform_->list_error = model::PlatformError::wasapi_failed("endpoints gone");
  EXPECT_EQ(run("check"), "error: " + platform_->list_error->display_text());
  capture_error_ = "无法枚举录音设备";
  EXPECT_EQ(run("check"), "error: 无法枚举录音设备");
  com_error_ = "CoInitializeEx failed (0x80004005)";
  EXPECT_EQ(run("check"), "error: CoInitializeEx failed (0x80004005)");
  EXPECT_EQ(lines().back(), "dictation_setup action=check passed=false elapsed_ms=0");
}

// Configure writes the helper script, runs it with the capture names and the kOutput target, then
// selects and saves kInput's endpoint r-in.
TEST_F(DictationSetupTest, ConfigureRunsTheHelperThenSelectsAndSavesTheFirstRankedCable) {
  EXPECT_EQ(run("configure"),
            R"j({"configured":true,"hotkey":null,"message":"麦克风已核验；请继续核对快捷键并实测打字","microphone":"CABLE Output (VB-Audio Virtual Cable)"})j");
  EXPECT_EQ(platform_->selections, std::vector<std::string>{"r-in"});
  EXPECT_EQ(stored().audio_endpoint_id, "r-in");
  EXPECT_EQ(stored().audio_endpoint_name, kInput);

  // The script goes to LOCALAPPDATA/<identifier>/remote-dictation-microphone.py with the embedded
  // helper text.
  const fs::path script = w_.dir / "local" / kId / "remote-dictation-microphone.py";
  EXPECT_EQ(quelto::testing::read_file(script), std::string(microphone_helper_script()));
  ASSERT_EQ(runs().size(), 1u);
  const auto helper = runs().front();
  // The helper runs on the python bundled in the vision component, with -B, PYTHONUTF8=1 and no
  // window.
  EXPECT_EQ(helper.program, (w_.dir / "components" / "vision" / "radezer/runtime/python.exe").string());
  EXPECT_THAT(helper.arguments, ElementsAre("-B", script.string()));
  EXPECT_THAT(helper.extra_environment, ElementsAre("PYTHONUTF8=1"));
  EXPECT_TRUE(helper.no_window);
  // The request goes on standard input as one JSON line ending in a newline: all capture names in
  // list order plus the target name.
  EXPECT_EQ(helper.input,
            R"j({"names":["Microphone (Realtek Audio)","CABLE Output (VB-Audio Virtual Cable)"],"target":"CABLE Output (VB-Audio Virtual Cable)"})j"
            "\n");
  // No handle of the helper process is left open once configure returns.
  EXPECT_EQ(helper.open_handles, 0u);
}

// The trailing space keeps r-x from matching kInput, so the 16-channel end is the only cable end
// and is saved.
TEST_F(DictationSetupTest, OnlyTheSixteenChannelEndIsTakenWhenAlone) {
  platform_->render = {{"r-16", k16ch, true}, {"r-x", "CABLE Input (VB-Audio Virtual Cable) ", true}};
  ASSERT_NE(run("configure").rfind("{\"configured\":true", 0), std::string::npos);
  EXPECT_EQ(stored().audio_endpoint_id, "r-16");
}

TEST_F(DictationSetupTest, ConfigureStopsBeforeTouchingWetype) {
  struct Case {
    std::function<void()> arrange;
    std::string text;
  };
  // Each case breaks one precondition: a busy voice phase, a duplicated or missing kOutput capture
  // end, no cable render end, or vision absent.
  const Case cases[] = {
      {[&] { platform_->phase = model::ConnectionPhase::streaming; }, std::string(kReleaseVoiceKey)},
      {[&] { platform_->phase = model::ConnectionPhase::draining; }, std::string(kReleaseVoiceKey)},
      {[&] { capture_.push_back({"c-2", kOutput, false}); }, std::string(kCableCaptureAmbiguous)},
      {[&] { capture_.pop_back(); }, std::string(kCableCaptureAmbiguous)},
      {[&] { platform_->render = {{"r-spk", "Speakers", false}}; }, std::string(kCableRenderMissing)},
      {[&] { vision_installed_ = false; }, std::string(kVisionMissing)},
  };
  // The fixture is reset before each case so only the case's own change is in effect.
  for (const Case& c : cases) {
    platform_ = std::make_shared<DictationPlatform>();
    capture_ = {{"c-mic", "Microphone (Realtek Audio)", true}, {"c-cable", kOutput, false}};
    vision_installed_ = true;
    c.arrange();
    EXPECT_EQ(run("configure"), "error: " + c.text);
    // Every refusal comes before the helper runs or any endpoint is selected.
    EXPECT_TRUE(runs().empty()) << c.text;
    EXPECT_TRUE(platform_->selections.empty());
  }
  // After all the refused configures, no endpoint id was ever saved.
  EXPECT_FALSE(stored().audio_endpoint_id);
}

// Failures starting or talking to the helper map to fixed texts; the reply must be exactly one
// JSON object line whose ok is boolean true.
TEST_F(DictationSetupTest, HelperOutcomes) {
  ToolAnswer unable = answer(0, "");
  unable.start_failure = base::Error{2, "not found"};
  ToolAnswer write_fails = answer(0, "");
  write_fails.script.write_error = 232;
  ToolAnswer query_fails = answer(0, R"({"ok":true})");
  query_fails.script.exit_code_error = 6;
  ToolAnswer read_fails = answer(0, R"({"ok":true})");
  read_fails.script.read_error = 109;
  // Extra lines before or after the object, or an empty reply, are invalid; ok false passes a
  // string error through and otherwise gives kHelperFailed, as do a non-boolean ok and a
  // non-object reply.
  const std::pair<ToolAnswer, std::string> cases[] = {
      {unable, std::string(kHelperCannotStart)},
      {write_fails, std::string(kHelperWriteFailed)},
      {query_fails, std::string(kHelperQueryFailed)},
      {read_fails, std::string(kHelperReadFailed)},
      {answer(0, "warming up\n{\"ok\":true}"), std::string(kHelperReplyInvalid)},
      {answer(0, "{\"ok\":true}\n{}"), std::string(kHelperReplyInvalid)},
      {answer(0, ""), std::string(kHelperReplyInvalid)},
      {answer(0, R"({"ok":false,"error":"请先启动微信输入法；未找到唯一的设置窗口"})"),
       "请先启动微信输入法；未找到唯一的设置窗口"},
      {answer(0, R"({"ok":false})"), std::string(kHelperFailed)},
      {answer(0, R"({"ok":"true","error":5})"), std::string(kHelperFailed)},
      {answer(0, "[]"), std::string(kHelperFailed)},
  };
  for (const auto& [scripted, text] : cases) {
    tools_.script("microphoneHelper", scripted);
    EXPECT_EQ(run("configure"), "error: " + text);
  }
  // No failed helper run leads to an endpoint selection.
  EXPECT_TRUE(platform_->selections.empty());
  // The exit code is not looked at.
  tools_.script("microphoneHelper", answer(3, "{\"ok\":true,\"selected\":\"x\",\"changed\":true}\r\n"));
  EXPECT_NE(run("configure").rfind("{\"configured\":true", 0), std::string::npos);
}

// The helper never ends on its own; configure runs on a worker thread while this thread moves the
// manual clock.
TEST_F(DictationSetupTest, AHelperStillRunningAfterThirtySecondsIsEnded) {
  ToolAnswer hang = answer(0, "");
  hang.script.hang = true;
  tools_.script("microphoneHelper", hang);
  const auto start = w_.clock.now();
  std::promise<std::string> p;
  auto result = p.get_future();
  quelto::testing::JoiningThread t([&] { p.set_value(run("configure")); }, [this] { w_.clock.advance(std::chrono::minutes(1)); });
  // A real-time bound, so a worker that never sleeps on the clock cannot keep the loop going
  // forever.
  const auto give_up = std::chrono::steady_clock::now() + quelto::testing::kPatience;
  while (!t.done() && std::chrono::steady_clock::now() < give_up) {
    // The clock moves 100 ms only once the worker is waiting on it; 300 such steps reach the 30 s
    // limit, which the elapsed check and the 30000 ms log line confirm.
    if (w_.clock.wait_for_sleeper(t.get_id(), std::chrono::milliseconds(200))) {
      w_.clock.advance(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(t.join());
  EXPECT_EQ(result.get(), "error: " + std::string(kHelperTimedOut));
  EXPECT_EQ(w_.clock.now() - start, std::chrono::seconds(30));
  // The timed-out helper is terminated, not left running.
  EXPECT_TRUE(runs().back().terminated);
  EXPECT_EQ(lines().back(), "dictation_setup action=configure passed=false elapsed_ms=30000");
}

// A failed selection returns its display text and saves nothing; a failed save still comes after a
// selection, making two in all.
TEST_F(DictationSetupTest, SelectionAndSaveFailures) {
  platform_->select_error = model::PlatformError::wasapi_failed("device invalidated");
  EXPECT_EQ(run("configure"), "error: " + platform_->select_error->display_text());
  EXPECT_FALSE(stored().audio_endpoint_id);
  platform_->select_error.reset();
  // settings.json cannot be written: a folder in its place.
  fs::create_directories(store_.path);
  const std::string reply = run("configure");
  EXPECT_EQ(reply.rfind("error: ", 0), 0u);
  EXPECT_EQ(platform_->selections.size(), 2u);
}

// Without LOCALAPPDATA configure fails with kCacheUnavailable; with a file where its folder should
// be, kHelperUnprepared. Neither runs the helper.
TEST_F(DictationSetupTest, TheHelperScriptNeedsTheLocalFolder) {
  // No local application-data folder at all.
  DictationSetupDeps none = deps();
  none.env = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  EXPECT_EQ(DictationSetup(std::move(none)).configure().error(), kCacheUnavailable);
  // A file where the folder would be.
  quelto::testing::write_file(w_.dir / "blocked", "x");
  DictationSetupDeps blocked = deps();
  const std::string local = (w_.dir / "blocked").string();
  blocked.env = [local](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "LOCALAPPDATA") return local;
    return std::nullopt;
  };
  EXPECT_EQ(DictationSetup(std::move(blocked)).configure().error(), kHelperUnprepared);
  EXPECT_TRUE(runs().empty());
}

// A winget source that is not the official one stops the install; with the default answer restored
// it succeeds and returns the check status with wetype true.
TEST_F(DictationSetupTest, InstallWetypeEndsWithTheStatus) {
  tools_.script("wingetSource", answer(0, R"({"Arg":"https://example.com"})"));
  EXPECT_EQ(run("install_wetype"), "error: " + std::string(windows::kWingetSourceNotOfficial));
  EXPECT_EQ(lines().back(), "dictation_setup action=install_wetype passed=false elapsed_ms=0");
  tools_.script("wingetSource", std::nullopt);
  EXPECT_EQ(run("install_wetype"), R"({"cable":true,"hotkey":null,"vision":true,"wetype":true})");
}

// The vision download job's success shows in the returned status; its failure text passes through
// unchanged and the action logs passed=false.
TEST_F(DictationSetupTest, InstallVisionRunsTheDownloadJob) {
  vision_installed_ = false;
  EXPECT_EQ(run("install_vision"), R"({"cable":true,"hotkey":null,"vision":true,"wetype":false})");
  EXPECT_EQ(jobs_, std::vector<std::string>{"vision"});
  job_error_ = "另一组件正在下载，请等待完成后重试";
  EXPECT_EQ(run("install_vision"), "error: 另一组件正在下载，请等待完成后重试");
  EXPECT_EQ(lines().back(), "dictation_setup action=install_vision passed=false elapsed_ms=0");
}

// The cable install first runs the remote download job, then Windows PowerShell from System32 with
// fixed flags, a private copy of the script and the component folder as -PackageRoot.
TEST_F(DictationSetupTest, InstallCable) {
  EXPECT_EQ(run("install_cable"), R"({"cable":true,"hotkey":null,"vision":true,"wetype":false})");
  EXPECT_EQ(jobs_, std::vector<std::string>{"remote"});
  const auto installer = runs().front();
  EXPECT_EQ(installer.program, "C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\powershell.exe");
  ASSERT_EQ(installer.arguments.size(), 8u);
  EXPECT_THAT(std::vector<std::string>(installer.arguments.begin(), installer.arguments.begin() + 5),
              ElementsAre("-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File"));
  // The checked copy runs, with the component's folder as the driver package's place, and
  // is gone once the installer has ended.
  const fs::path copy = installer.arguments[5];
  EXPECT_EQ(copy.filename(), "install-vbcable.ps1");
  // The copy sits in its own subfolder of temp, one level below it.
  EXPECT_EQ(copy.parent_path().parent_path(), w_.dir / "temp");
  EXPECT_EQ(installer.arguments[6], "-PackageRoot");
  EXPECT_EQ(installer.arguments[7], (w_.dir / "components" / "remote").string());
  // That subfolder is removed once the installer has ended.
  EXPECT_FALSE(fs::exists(copy.parent_path()));
  EXPECT_TRUE(installer.no_window);
  EXPECT_THAT(lines(), ::testing::Contains("virtual_cable action=launch_installer result=passed"));
}

// The component file is overwritten right after its bytes are checked; the installer still reads
// the checked bytes, from a copy readable only by its owner.
TEST_F(DictationSetupTest, CableInstallerRunsTheBytesItCheckedFromAnOwnerOnlyCopy) {
  replace_after_check_ = true;
  std::string ran;
  unsigned folder_mode = 0;
  unsigned file_mode = 0;
  // Runs without a -File argument are other PowerShell calls, answered as not installed; the -File
  // run records the file it got and the modes of the file and its folder.
  winport::PowerShellSim(host_).set_tool(winport::kPowerShellToolSuffix, [&](const winport::ToolStart& start) {
    const auto at = std::find(start.arguments.begin(), start.arguments.end(), "-File");
    if (at == start.arguments.end() || at + 1 == start.arguments.end()) return answer(0, "missing\r\n");  // WeType
    ran = quelto::testing::read_file(*(at + 1));
    folder_mode = quelto::testing::mode_of(fs::path(*(at + 1)).parent_path());
    file_mode = quelto::testing::mode_of(*(at + 1));
    return answer(0, "");
  });
  EXPECT_EQ(run("install_cable"), R"({"cable":true,"hotkey":null,"vision":true,"wetype":false})");
  EXPECT_EQ(ran, "# installer\n");
  EXPECT_EQ(folder_mode, 0700u);
  EXPECT_EQ(file_mode, 0600u);
  EXPECT_EQ(quelto::testing::read_file(w_.dir / "components" / "remote" / "install-vbcable.ps1"), "# replaced\n");
  // Nothing of the copy is left in temp.
  EXPECT_TRUE(fs::is_empty(w_.dir / "temp"));
}

// Calls install_virtual_cable directly; a case pairs a scripted installer answer, a change to the
// fixture, the expected error (empty for success) and the one launch line expected, if any.
TEST_F(DictationSetupTest, CableInstallerOutcomes) {
  struct Case {
    std::optional<ToolAnswer> scripted;
    std::function<void()> arrange;
    std::string expected;  // empty: success
    std::optional<std::string> line;
  };
  ToolAnswer unable = answer(0, "");
  unable.start_failure = base::Error{2, "not found"};
  ToolAnswer killed = answer(0, "installed\r\n");  // exit code 0, yet ended from elsewhere
  killed.script.signal = 9;
  // Exit 3010 counts as success; exit 0 after a signal fails with kCableInstallerNotEnded plus the
  // run's text; exit 1 gives kCableInstallIncomplete; a failed start and a missing temp folder
  // both give kCableInstallerCannotStart.
  const Case cases[] = {
      {answer(3010, ""), [] {}, "", "virtual_cable action=launch_installer result=passed"},
      {killed, [] {}, std::string(kCableInstallerNotEnded) + "PowerShell 被外部结束（信号 9）",
       "virtual_cable action=launch_installer result=failed"},
      {answer(1, ""), [] {}, std::string(kCableInstallIncomplete), "virtual_cable action=launch_installer result=failed"},
      {unable, [] {}, std::string(kCableInstallerCannotStart), std::nullopt},
      // No private folder for the checked copy: nothing runs.
      {std::nullopt, [&] { fs::remove_all(w_.dir / "temp"); }, std::string(kCableInstallerCannotStart), std::nullopt},
      {std::nullopt, [&] { digest_matches_ = false; }, std::string(kCableScriptTampered), std::nullopt},
      {std::nullopt, [&] { digest_matches_.reset(); }, std::string(kCableScriptTampered), std::nullopt},
      {std::nullopt, [&] { fs::remove(w_.dir / "components" / "remote" / "install-vbcable.ps1"); },
       std::string(kCableScriptMissing), std::nullopt},
      {std::nullopt,
       [&] {
         fs::remove(w_.dir / "components" / "remote" / "install-vbcable.ps1");
         fs::create_directories(w_.dir / "components" / "remote" / "install-vbcable.ps1");
       },
       std::string(kCableScriptMissing), std::nullopt},
      {std::nullopt, [&] { job_error_ = "组件下载状态繁忙"; }, "组件下载状态繁忙", std::nullopt},
  };
  // Log lines and recorded runs are cleared so each case is judged on its own.
  for (const Case& c : cases) {
    {
      std::lock_guard g(m_);
      lines_.clear();
    }
    winport::PowerShellSim(host_).clear_runs();
    tools_.script("cableInstaller", c.scripted);
    c.arrange();
    CableInstallDeps d = deps().cable;
    auto r = install_virtual_cable(d);
    if (c.expected.empty()) {
      EXPECT_TRUE(r);
    } else {
      EXPECT_EQ(r.error(), c.expected);
    }
    const std::vector<std::string> want = c.line ? std::vector<std::string>{*c.line} : std::vector<std::string>{};
    EXPECT_EQ(lines(), want) << c.expected;
    // Cases with no launch line ran nothing, except those refused with kCableInstallerCannotStart,
    // which this check leaves out.
    if (!c.line && c.expected != kCableInstallerCannotStart) {
      EXPECT_TRUE(runs().empty()) << c.expected;
    }
    // Restores what a case may have broken; remove_all also clears a directory left at the
    // script's path.
    fs::create_directories(w_.dir / "temp");
    digest_matches_ = true;
    job_error_.reset();
    fs::remove_all(w_.dir / "components" / "remote" / "install-vbcable.ps1");
    quelto::testing::write_file(w_.dir / "components" / "remote" / "install-vbcable.ps1", "# installer\n");
  }
  // Any other identifier is refused with kCableNotBundled, and no job for another component is
  // started.
  CableInstallDeps other = deps().cable;
  other.identifier = "app.tolvenard.narvelo.windows";
  EXPECT_EQ(install_virtual_cable(other).error(), kCableNotBundled);
  EXPECT_TRUE(jobs_.empty() || jobs_.back() == "remote");
}

// An installer still running at its limit is ended, and the installation fails with the
// run's own text.
TEST_F(DictationSetupTest, ACableInstallerStillRunningAtItsLimitIsEndedAndFails) {
  // A hung installer with a successful answer queued, so only the time limit can end it.
  ToolAnswer hang = answer(0, "installed\r\n");
  hang.script.hang = true;
  tools_.script("cableInstaller", hang);
  std::promise<base::Expected<void, std::string>> p;
  auto result = p.get_future();
  quelto::testing::JoiningThread t([&] { p.set_value(install_virtual_cable(deps().cable)); },
                                   [this] { w_.clock.advance(kCableInstallLimit); });
  // The worker must be waiting on the clock before it moves, so each advance happens during the
  // run.
  ASSERT_TRUE(w_.clock.wait_for_sleeper(t.get_id()));
  // One millisecond short of the limit leaves the installer waiting; the last millisecond ends it.
  w_.clock.advance(kCableInstallLimit - std::chrono::milliseconds(1));
  ASSERT_TRUE(w_.clock.wait_for_sleeper(t.get_id()));  // still running
  w_.clock.advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(t.join());
  const auto r = result.get();
  ASSERT_FALSE(r);
  // The error carries kCableInstallerNotEnded plus the run's own timeout text, which gives the
  // limit in seconds.
  EXPECT_EQ(r.error(), std::string(kCableInstallerNotEnded) + "PowerShell 运行超时（1800 秒）");
  EXPECT_TRUE(runs().back().terminated);
  EXPECT_EQ(runs().back().open_handles, 0u);
  EXPECT_EQ(lines(), std::vector<std::string>{"virtual_cable action=launch_installer result=failed"});
}

// The main window comes forward before the open event is sent; the reply carries kOpenPageMessage
// and opened true, and an event that reports false gives kOpenPageFailed.
TEST(OpenDictationSetupPageTest, BringsTheMainWindowForwardAndAnnounces) {
  std::vector<std::string> steps;
  OpenPageDeps deps{.bring_main_forward = [&] { steps.push_back("forward"); },
                    .emit_open_event = [&] {
                      steps.push_back("emit");
                      return true;
                    }};
  auto r = open_dictation_setup_page(deps);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::to_compact(*r).value(), std::string(R"({"message":")") + std::string(kOpenPageMessage) +
                                              R"(","opened":true})");
  EXPECT_EQ(steps, (std::vector<std::string>{"forward", "emit"}));
  deps.emit_open_event = [] { return false; };
  EXPECT_EQ(open_dictation_setup_page(deps).error(), kOpenPageFailed);
}

}  // namespace
}  // namespace quelto::app::voice
