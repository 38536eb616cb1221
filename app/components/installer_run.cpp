/*
 * Runs the component installer script under PowerShell for one catalogue row and turns its result
 * into user-facing text. installer_request builds the JSON object written to the script's standard
 * input. While the process runs, standard output is split into lines and each line that parses as
 * progress updates the shared download state. Once the process ends, its outcome is mapped to a
 * short failure text, or to success when it exited with 0 and is_component_ready confirms the
 * installed copy. On any other ending, installer_failure_text builds the message from standard
 * error.
 */
#include "app/components/installer_run.h"

#include <utility>

#include "app/components/progress_line.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/log_sink.h"
#include "base/unicode.h"

namespace quelto::app::components {

namespace {

// Valid text is returned unchanged; otherwise the UTF-16 round trip replaces the bad bytes with
// U+FFFD, so the markers can still be searched and the detail shown.
std::string installer_text_lossy(std::string_view bytes) {
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  return base::utf16_to_utf8(base::utf8_to_utf16(bytes));
}

// Lines that are not progress lines are ignored. The id and the percent are written under one
// guard, so readers never see a percent paired with another component's id.
void report_installer_progress(ComponentDownloadState& state, const std::string& id, std::string_view line) {
  const std::optional<std::uint8_t> value = parse_progress_line(line);
  if (!value) return;
  ComponentDownloadState::Guard guard(state);
  guard.value().id = id;
  guard.value().percent = progress_percent(*value);
}

}  // namespace

// The members are set in alphabetical order to match the sorted output, for example
// {"bytes":…,"filename":…,…,"version":…}. If encoding fails, InstallerAbort is thrown instead of
// sending a partial request.
std::string installer_request(const Component& row, const std::string& root) {
  namespace json = base::json;
  json::Array required;
  for (const std::string& r : row.required) required.emplace_back(r);
  json::Object o;  // an object yields its members in sorted order
  o.set("bytes", row.bytes);
  o.set("filename", row.filename);
  o.set("id", row.id);
  o.set("name", row.name);
  o.set("required", std::move(required));
  o.set("root", root);
  o.set("sha256", row.sha256);
  o.set("version", row.version);
  auto text = json::to_compact(json::Value(std::move(o)));
  if (!text) throw InstallerAbort(text.error());
  return std::move(*text);
}

std::string installer_failure_text(const Component& row, std::string_view standard_error) {
  const std::string text = installer_text_lossy(standard_error);
  const std::string detail = base::unicode_trim(text);
  // The closed-channel marker is checked first and its text omits the detail; the HTTP marker's
  // text and the general text append the trimmed standard error.
  if (text.find(kPublicClosedMarker) != std::string::npos) {
    return "组件下载暂未开放（" + row.name + "）：公开下载通道已暂停，HTTP 请求阶段返回 403；原组件和设置未更改。";
  }
  if (text.find(kHttpErrorMarker) != std::string::npos) {
    return row.name + "下载请求失败：服务器未提供成功响应（HTTP 请求阶段）；原组件和设置未更改。" + detail;
  }
  return row.name + "下载或校验失败，原组件和设置未更改，请重试。" + detail;
}

base::Expected<void, std::string> run_component_installer(const Component& row, const InstallerEnv& env) {
  ComponentDownloadState& state = env.state != nullptr ? *env.state : component_download_state();
  winport::PowerShellHost& powershell = env.powershell != nullptr ? *env.powershell : winport::powershell();

  const std::string root = env.paths.components_dir.string();
  // The root travels inside the JSON request, so a folder path that is not valid UTF-8 ends the
  // run before the script starts.
  if (!base::is_valid_utf8(root)) throw InstallerAbort("the components folder is not Unicode text");
  const std::string request = installer_request(row, root);

  winport::PowerShellCommand command;
  command.program = "powershell.exe";
  command.arguments = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                       (env.paths.executable_dir / std::string(kInstallerScriptName)).string()};
  command.no_window = true;

  // Progress lines are reported as they come; a line may arrive in pieces.
  std::string pending;
  // Only complete lines are reported, and the unfinished tail stays in `pending`. Example: the
  // chunks "12\n3" and "4\n" report "12" and then "34".
  auto report_lines = [&](std::string_view chunk) {
    pending.append(chunk);
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
      report_installer_progress(state, row.id, std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  };
  base::Clock& clock = env.clock != nullptr ? *env.clock : base::default_clock();
  winport::ProcessRunLimits limits;
  limits.clock = &clock;
  // The deadline is absolute, taken once from the same clock that the run limits use.
  limits.deadline = clock.now() + kInstallerLimit;
  limits.on_output = report_lines;
  const winport::ProcessRunResult run = powershell.run_piped(command, request, limits);
  // A final line with no trailing newline is still reported once the process has ended.
  if (!pending.empty()) report_installer_progress(state, row.id, pending);

  switch (run.outcome) {
    case winport::ProcessOutcome::start_failed: return base::fail(std::string("无法启动组件下载器"));
    case winport::ProcessOutcome::input_failed: return base::fail(std::string("下载器通信失败"));
    case winport::ProcessOutcome::output_failed:
    case winport::ProcessOutcome::output_cap_exceeded: return base::fail(std::string("下载器输出不可用"));
    case winport::ProcessOutcome::timed_out:
    case winport::ProcessOutcome::cancelled:
    case winport::ProcessOutcome::wait_failed: return base::fail(std::string("组件下载未结束"));
    // A process killed by a signal also reaches the readiness test, but `installed` needs a normal
    // exit with code 0, so that case ends with the text built from standard error.
    case winport::ProcessOutcome::exited:
    case winport::ProcessOutcome::killed_by_signal: break;
  }
  const bool installed =
      run.outcome == winport::ProcessOutcome::exited && run.exit_code == 0 && is_component_ready(row, env.paths);
  // The outcome is logged for every run that got this far, success or not.
  base::log_to(env.log, "optional_component id=" + row.id + " installed=" + (installed ? "true" : "false"));
  if (installed) return {};
  return base::fail(installer_failure_text(row, run.standard_error));
}

}  // namespace quelto::app::components
