/*
 * Registers the diagnostics commands on a command registry: runtime snapshot, diagnostic report,
 * opening the log folder, and logging the front end's theme results and events. All handlers
 * capture one shared, read-only DiagnosticsDeps. Its accessors fall back to process-wide defaults
 * whenever a hook in DiagnosticsCommandDeps is empty. Front-end strings pass through
 * frontend_field_for_log before they enter a log line, and enumeration fields are written as their
 * quoted JSON names, so each line keeps its key=value shape.
 */
#include "app/commands/diagnostics_commands.h"

#include <system_error>
#include <utility>

#include "app/settings/theme.h"
#include "base/log.h"
#include "base/log_sink.h"
#include "base/paths.h"
#include "quelto-model/diagnostic_records.h"

namespace quelto::app::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogFolderNotReady = "诊断日志目录尚未就绪";
constexpr std::string_view kOpenedLine =
    "about feature=open_log_directory action=open phase=completed terminal_result=passed "
    "reason=explorer_launch_requested";
constexpr std::string_view kOpenFailedLine =
    "about feature=open_log_directory action=open phase=completed terminal_result=failed error_domain=shell "
    "error_code=open_failed retryable=true reason=explorer_launch_failed";

// Accepts only ASCII letters, digits, '-', '.' and '_'. Bytes of multibyte UTF-8 text fall outside
// every range, so any non-ASCII field is rejected.
bool frontend_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Example: an enumerator whose JSON key is "light" is written as "light" with its quotation marks,
// so a value can never run into the next key.
template <class E>
std::string enum_text(E value) {
  // The enumeration's JSON value: its name in quotation marks (names are plain ASCII).
  return "\"" + std::string(base::json::Codec<E>::key_name(value)) + "\"";
}

// Wraps the injected hooks. Each accessor uses the hook when it is set and the application default
// otherwise, so tests can replace any single step.
struct DiagnosticsDeps {
  DiagnosticsCommandDeps d;

  void log(std::string line) const { base::log_to(d.log, std::move(line)); }
  std::optional<fs::path> log_directory() const {
    return d.log_directory ? d.log_directory() : base::diagnostic_log_directory();
  }
  MessageResult<void> open(const fs::path& folder) const {
    return d.open_folder ? d.open_folder(folder) : open_folder_stand_in(folder);
  }
  // Yields the platform, or require_ready's failure text, which the command bodies pass on
  // unchanged.
  base::Expected<std::shared_ptr<PlatformBackend>, std::string> platform() const {
    return require_ready(d.platform);
  }
};

// Order: resolve the folder, create it, open it, then log. A fresh install whose log folder was
// never written can still be opened. Only an opener failure writes the failed line; a missing or
// uncreatable folder returns an error without logging. On success the reply is the folder path as
// a JSON string.
BodyResult open_log_directory(const DiagnosticsDeps& deps) {
  const std::optional<fs::path> folder = deps.log_directory();
  if (!folder) return base::fail(std::string(kLogFolderNotReady));
  // The folder must exist before opening, since open_folder_stand_in fails on a missing path.
  if (auto made = base::create_private_directories(*folder); !made) {
    return base::fail("创建日志目录失败：" + made.error().message);
  }
  if (auto opened = deps.open(*folder); !opened) {
    deps.log(std::string(kOpenFailedLine));
    return base::fail("无法打开日志目录：" + opened.error());
  }
  deps.log(std::string(kOpenedLine));
  return json_result(folder->string());
}

// Builds one line in a fixed key order. For example, elapsed_ms 12 ends the line with "
// elapsed_ms=12".
std::string theme_result_line(const settings::ThemeResultReport& r) {
  std::string line = "theme_preference operation_id=" + settings::operation_id_for_log(r.operation_id);
  line += " action=";
  line += enum_text(r.action);
  line += " phase=completed preference=";
  line += enum_text(r.preference);
  line += " resolved=";
  line += enum_text(r.resolved_theme);
  line += " terminal_result=";
  line += enum_text(r.terminal_result);
  line += " reason=";
  line += enum_text(r.reason);
  line += " elapsed_ms=" + std::to_string(r.elapsed_ms);
  return line;
}

// Every text field is filtered. An event named "open page" (it has a space) is logged as
// event=invalid, while the other fields are kept.
std::string frontend_event_line(const model::FrontendDiagnosticEvent& e) {
  return "frontend event=" + frontend_field_for_log(e.event) + " phase=" + frontend_field_for_log(e.phase) +
         " result=" + frontend_field_for_log(e.result) + " reason=" + frontend_field_for_log(e.reason) +
         " elapsed_ms=" + std::to_string(e.elapsed_ms);
}

}  // namespace

std::string frontend_field_for_log(std::string_view value) {
  // The length is checked first, so the empty string and anything of 65 bytes or more become
  // "invalid" without scanning.
  if (value.empty() || value.size() > 64) return "invalid";
  for (char c : value) {
    if (!frontend_char(c)) return "invalid";
  }
  return std::string(value);
}

MessageResult<void> open_folder_stand_in(const fs::path& folder) {
  std::error_code ec;
  // Uses the error_code overload so the check never throws; an error while checking counts as a
  // missing folder.
  if (!fs::exists(folder, ec)) return base::fail(std::string("目录不存在"));
  write_stderr_line("shell opener: open_path " + folder.string());
  return {};
}

void register_diagnostics_commands(CommandRegistry& registry, DiagnosticsCommandDeps deps) {
  // One const copy is shared by every handler, so the deps outlive the registry's lambdas.
  auto shared = std::make_shared<const DiagnosticsDeps>(DiagnosticsDeps{std::move(deps)});

  // Combines the application version hook with the platform's own runtime snapshot.
  registry.add_call("get_runtime_snapshot", [shared](const CommandCall&) -> BodyResult {
    auto platform = shared->platform();
    if (!platform) return base::fail(std::move(platform).error());
    // Nothing is logged here: the platform's first snapshot writes its own checkpoints.
    return json_result(model::AppRuntimeSnapshot{.app_version = shared->d.app_version(),
                                          .platform = (*platform)->runtime_snapshot()});
  });

  registry.add_call("get_diagnostic_report", [shared](const CommandCall&) -> BodyResult {
    auto platform = shared->platform();
    if (!platform) return base::fail(std::move(platform).error());
    // Both snapshots are read one after the other from the same platform and passed, together with
    // the version, to build_diagnostic_report.
    const quelto::model::RuntimeSnapshot runtime = (*platform)->runtime_snapshot();
    const quelto::model::SendInputStatus send_input = (*platform)->send_input_snapshot();
    return json_result(model::build_diagnostic_report(runtime, send_input, shared->d.app_version()));
  });

  registry.add_call("open_log_directory", [shared](const CommandCall&) { return open_log_directory(*shared); });

  // The registry decodes the call's arguments into the typed report, then this body only logs it
  // and answers null.
  registry.add_typed<settings::ThemeResultReport>(
      "report_theme_result", [shared](const CommandCall&, settings::ThemeResultReport report) {
        shared->log(theme_result_line(report));
        return null_result();
      });

  registry.add_typed<model::FrontendDiagnosticEvent>(
      "report_frontend_event", [shared](const CommandCall&, model::FrontendDiagnosticEvent event) {
        shared->log(frontend_event_line(event));
        return null_result();
      });
}

}  // namespace quelto::app::commands
