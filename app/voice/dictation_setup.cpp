/*
 * Runs the guided dictation setup one action per call. command checks the action name and
 * confirmation, and run_action lets one caller in at a time through a try-lock and times the run.
 * run_locked sends each install action to its installer and then to status, and sends the rest to
 * status or configure. status and configure share the COM probe, the platform backend and the two
 * endpoint lists. configure runs a helper script with the vision component's Python, and selects
 * and saves the output endpoint only after the helper replies ok. open_dictation_setup_page stands
 * apart and only raises the window and emits the open event.
 */
#include "app/voice/dictation_setup.h"

#include <array>
#include <system_error>
#include <utility>

#include "base/atomic_write.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/log_sink.h"
#include "quelto-windows/audio/cable_ranking.h"
#include "winport/shell.h"

namespace quelto::app::voice {

namespace json = base::json;

namespace {

// The only names command accepts; the three starting with "install_" also need confirmed to be
// true.
constexpr std::array<std::string_view, 5> kActions = {"check", "configure", "install_cable", "install_wetype",
                                                      "install_vision"};

using JsonOutcome = base::Expected<json::Value, std::string>;

}  // namespace

void DictationSetup::log(std::string line) const { base::log_to(deps_.log, std::move(line)); }

JsonOutcome DictationSetup::command(std::string_view action, bool confirmed) {
  if (std::find(kActions.begin(), kActions.end(), action) == kActions.end()) {
    return base::fail(std::string(kUnknownSetupStep));
  }
  // Both refusals come before the start line, so only actions that reach run_action are logged as
  // started.
  if (action.starts_with("install_") && !confirmed) return base::fail(std::string(kConfirmFirst));
  log("dictation_setup action=" + std::string(action) + " phase=started");
  return run_action(action);
}

JsonOutcome DictationSetup::run_action(std::string_view action) {
  // try_to_lock makes a concurrent caller fail at once with the busy text instead of waiting; once
  // poisoned_ is set, every later call gets that same text.
  std::unique_lock guard(lock_, std::try_to_lock);
  if (!guard.owns_lock() || poisoned_.load()) return base::fail(std::string(kSetupBusy));
  base::Clock& clock = deps_.clock ? *deps_.clock : base::default_clock();
  const auto started = clock.now();
  // Starts as an empty failure so the variable has a value before the try block; run_locked's
  // result replaces it.
  JsonOutcome outcome = base::fail(std::string());
  try {
    outcome = run_locked(action);
  } catch (...) {
    // The exception goes on to the caller; the guard still unlocks during unwinding, but poisoned_
    // stays set and no end line is logged.
    poisoned_.store(true);
    throw;
  }
  // elapsed_ms covers only the locked run on the injected clock; for example, readings of 1000 ms
  // and then 1250 ms log elapsed_ms=250.
  log("dictation_setup action=" + std::string(action) + " passed=" + (outcome ? "true" : "false") +
      " elapsed_ms=" + std::to_string(base::whole_ms(clock.now() - started)));
  return outcome;
}

JsonOutcome DictationSetup::run_locked(std::string_view action) {
  // A successful install returns the same object as check, so the caller sees the new state; a
  // failed install returns only its own text.
  if (action == "install_wetype") {
    if (auto installed = deps_.install_wetype(); !installed) return base::fail(std::move(installed).error());
    return status();
  }
  if (action == "install_vision") {
    if (auto job = deps_.cable.components.run_download_job(kVisionComponent); !job) {
      return base::fail(std::move(job).error());
    }
    return status();
  }
  if (action == "install_cable") {
    if (auto installed = install_virtual_cable(deps_.cable); !installed) return base::fail(std::move(installed).error());
    return status();
  }
  if (action == "check") return status();
  // Every name not matched above ends here, "configure" among the names that command lets through.
  return configure();
}

base::Expected<std::vector<model::AudioEndpointEntry>, std::string> DictationSetup::render_endpoints(
    PlatformBackend& platform) {
  auto render = platform.list_output_endpoints();
  // The platform's error is turned into its display text, so both endpoint lists fail with plain
  // strings.
  if (!render) return base::fail(render.error().display_text());
  return std::move(*render);
}

json::Value DictationSetup::hotkey_value(PlatformBackend& platform) const {
  std::optional<model::KeyChord> chord = platform.voice_hold_hotkey();
  // With no chord, the hotkey field is JSON null rather than missing.
  return chord ? json::to_value(*chord) : json::Value(nullptr);
}

JsonOutcome DictationSetup::status() {
  // com_probe returns text only on failure, so a present value stops the status before the
  // platform is touched.
  if (auto failed = deps_.com_probe(); failed) return base::fail(std::move(*failed));
  std::shared_ptr<PlatformBackend> platform = deps_.platform();
  if (!platform) return base::fail(std::string("the application state is not ready"));
  auto capture = deps_.list_capture_endpoints();
  if (!capture) return base::fail(std::move(capture).error());
  auto render = render_endpoints(*platform);
  if (!render) return base::fail(std::move(render).error());
  auto wetype = deps_.is_wetype_installed();
  if (!wetype) return base::fail(std::move(wetype).error());
  // cable is true only when the capture list and the render list both pass their cable checks.
  const bool cable = windows::has_unique_cable_capture(*capture) && windows::has_cable_render_endpoint(*render);
  json::Object o;
  o.set("cable", cable);
  o.set("hotkey", hotkey_value(*platform));
  o.set("vision", deps_.cable.components.is_installed(kVisionComponent));
  o.set("wetype", *wetype);
  return json::Value(std::move(o));
}

// Builds one newline-ended line of compact JSON with every capture endpoint's name in list order
// and the target name; if serialising fails, "{}" plus a newline is sent.
std::string microphone_helper_request(const std::vector<model::CaptureEndpoint>& capture) {
  json::Array names;
  for (const model::CaptureEndpoint& e : capture) names.emplace_back(e.name);
  json::Object o;
  o.set("names", std::move(names));
  o.set("target", std::string(windows::kCableOutputName));
  auto text = json::to_compact(json::Value(std::move(o)));
  return (text ? *text : std::string("{}")) + "\n";
}

base::Expected<void, std::string> DictationSetup::run_helper(const std::vector<model::CaptureEndpoint>& capture) {
  // The helper script is written on each run into the user's local application data under
  // application_id; a missing folder or a failed write stops before any process starts.
  auto local = winport::known_folder_local_app_data(deps_.env);
  if (!local) return base::fail(std::string(kCacheUnavailable));
  const std::filesystem::path folder = *local / deps_.application_id;
  const std::filesystem::path script = folder / kHelperScriptName;
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::fail(std::string(kHelperUnprepared));
  const std::string_view text = deps_.script.empty() ? microphone_helper_script() : deps_.script;
  if (!base::write_file_atomic(script, text)) return base::fail(std::string(kHelperUnprepared));

  winport::PowerShellCommand command;
  // The program is the Python inside the vision component; configure checks that this component is
  // installed before calling here.
  command.program = deps_.cable.components.resolve_file(kVisionComponent, kVisionPython).string();
  command.arguments = {"-B", script.string()};
  // -B stops Python from writing bytecode beside the script, and PYTHONUTF8=1 makes its standard
  // streams use UTF-8 for the JSON exchanged on them.
  command.extra_environment = {"PYTHONUTF8=1"};
  const winport::ProcessRunResult run =
      windows::run_with_limit(command, microphone_helper_request(capture), kHelperLimit, deps_.cable.programs);
  // Each way the run can fail to end normally maps to its own text; timed_out and cancelled share
  // the timeout text.
  switch (run.outcome) {
    case winport::ProcessOutcome::start_failed: return base::fail(std::string(kHelperCannotStart));
    case winport::ProcessOutcome::input_failed: return base::fail(std::string(kHelperWriteFailed));
    case winport::ProcessOutcome::wait_failed: return base::fail(std::string(kHelperQueryFailed));
    case winport::ProcessOutcome::output_failed:
    case winport::ProcessOutcome::output_cap_exceeded: return base::fail(std::string(kHelperReadFailed));
    case winport::ProcessOutcome::timed_out:
    case winport::ProcessOutcome::cancelled: return base::fail(std::string(kHelperTimedOut));
    case winport::ProcessOutcome::exited:
    // A process killed by a signal still falls through to the reply check, so only its printed
    // JSON decides the result.
    case winport::ProcessOutcome::killed_by_signal: break;
  }
  // The exit code is not looked at: the reply alone says what happened.
  auto reply = json::parse(run.standard_output);
  if (!reply) return base::fail(std::string(kHelperReplyInvalid));
  const json::Value* ok = reply->get("ok");
  // Only a JSON boolean true counts as success; "ok":1 or "ok":"true" fall through to the error
  // path.
  if (ok != nullptr && ok->as_bool() == std::optional<bool>(true)) return {};
  const json::Value* error = reply->get("error");
  // A string error from the helper reaches the user unchanged; any other reply gets the generic
  // helper failure text.
  if (error != nullptr && error->is_string()) return base::fail(*error->as_string());
  return base::fail(std::string(kHelperFailed));
}

JsonOutcome DictationSetup::configure() {
  if (auto failed = deps_.com_probe(); failed) return base::fail(std::move(*failed));
  std::shared_ptr<PlatformBackend> platform = deps_.platform();
  if (!platform) return base::fail(std::string("the application state is not ready"));
  // Refused while a voice input is streaming or draining, before any endpoint is listed or the
  // helper runs.
  const model::ConnectionPhase phase = platform->connection_snapshot().phase;
  if (phase == model::ConnectionPhase::streaming || phase == model::ConnectionPhase::draining) {
    return base::fail(std::string(kReleaseVoiceKey));
  }
  auto capture = deps_.list_capture_endpoints();
  if (!capture) return base::fail(std::move(capture).error());
  // Every check that changes nothing runs before the helper, and the output endpoint is selected
  // and saved only after the helper reports ok.
  if (!windows::has_unique_cable_capture(*capture)) return base::fail(std::string(kCableCaptureAmbiguous));
  auto render = render_endpoints(*platform);
  if (!render) return base::fail(std::move(render).error());
  // The first ranked entry is the one chosen below; an empty ranking means no matching render end
  // was found.
  std::vector<model::AudioEndpointEntry> candidates = windows::rank_cable_candidates(std::move(*render));
  if (candidates.empty()) return base::fail(std::string(kCableRenderMissing));
  if (!deps_.cable.components.is_installed(kVisionComponent)) return base::fail(std::string(kVisionMissing));
  if (auto helper = run_helper(*capture); !helper) return base::fail(std::move(helper).error());
  const model::AudioEndpointEntry& chosen = candidates.front();
  // Selection uses the id, and the same id and name are then saved through the settings store.
  if (auto selected = platform->select_output_endpoint(chosen.id); !selected) {
    return base::fail(selected.error().display_text());
  }
  std::optional<settings::SettingsStore> store = deps_.settings_store();
  if (!store) return base::fail(std::string("the application state is not ready"));
  if (auto saved = settings::save_audio_endpoint_settings(*store, chosen.id, chosen.name); !saved) {
    return base::fail(std::move(saved).error());
  }
  json::Object o;
  o.set("configured", true);
  o.set("hotkey", hotkey_value(*platform));
  o.set("message", std::string(kConfiguredMessage));
  o.set("microphone", std::string(windows::kCableOutputName));
  return json::Value(std::move(o));
}

base::Expected<json::Value, std::string> open_dictation_setup_page(const OpenPageDeps& deps) {
  // bring_main_forward is optional and has no result; a missing emit_open_event, or one that
  // returns false, fails the call.
  if (deps.bring_main_forward) deps.bring_main_forward();
  if (!deps.emit_open_event || !deps.emit_open_event()) return base::fail(std::string(kOpenPageFailed));
  json::Object o;
  o.set("message", std::string(kOpenPageMessage));
  o.set("opened", true);
  return json::Value(std::move(o));
}

}  // namespace quelto::app::voice
