#include "app/components/installer_run.h"

#include <array>
#include <thread>
#include <utility>

#include "app/components/progress_line.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/unicode.h"

namespace quelto::app::components {

namespace {

constexpr std::size_t kInstallerOutputBuffer = 8 * 1024;

std::string installer_text_lossy(std::string_view bytes) {
  if (base::is_valid_utf8(bytes)) return std::string(bytes);
  return base::utf16_to_utf8(base::utf8_to_utf16(bytes));
}

void write_installer_log(const InstallerEnv& env, std::string line) {
  if (env.log) {
    env.log(std::move(line));
  } else {
    base::diag_log_line(std::move(line));
  }
}

// Everything of one pipe, read to its end (a failed read ends it as well).
std::string drain_installer_pipe(winport::ChildOutputPipe& pipe) {
  std::string all;
  std::array<char, kInstallerOutputBuffer> buffer{};
  for (;;) {
    auto n = pipe.read(buffer);
    if (!n || *n == 0) return all;
    all.append(buffer.data(), *n);
  }
}

void report_installer_progress(ComponentDownloadState& state, const std::string& id, std::string_view line) {
  const std::optional<std::uint8_t> value = parse_progress_line(line);
  if (!value) return;
  ComponentDownloadState::Guard guard(state);
  guard.value().id = id;
  guard.value().percent = progress_percent(*value);
}

}  // namespace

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
  if (!base::is_valid_utf8(root)) throw InstallerAbort("the components folder is not Unicode text");
  const std::string request = installer_request(row, root);

  winport::PowerShellCommand command;
  command.program = "powershell.exe";
  command.arguments = {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File",
                       (env.paths.executable_dir / std::string(kInstallerScriptName)).string()};
  command.no_window = true;
  auto started = powershell.spawn_with_error(command);
  if (!started) return base::fail(std::string("无法启动组件下载器"));
  winport::PowerShellChild& child = *started;

  // A step that fails from here on leaves the script to end by itself: its handles close.
  if (!child.write_input(request)) return base::fail(std::string("下载器通信失败"));
  child.close_input();
  std::optional<winport::ChildOutputPipe> output = child.take_output();
  if (!output) return base::fail(std::string("下载器输出不可用"));
  std::optional<winport::ChildOutputPipe> error = child.take_error();

  // Standard error is drained beside standard output, so neither can stall the script.
  std::string error_text;
  struct Joined {
    std::thread thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } error_reader;
  if (error) error_reader.thread = std::thread([&] { error_text = drain_installer_pipe(*error); });

  std::string pending;
  std::array<char, kInstallerOutputBuffer> buffer{};
  for (;;) {
    auto n = output->read(buffer);
    if (!n || *n == 0) break;
    pending.append(buffer.data(), *n);
    std::size_t start = 0;
    for (std::size_t nl = pending.find('\n', start); nl != std::string::npos; nl = pending.find('\n', start)) {
      report_installer_progress(state, row.id, std::string_view(pending).substr(start, nl - start));
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) report_installer_progress(state, row.id, pending);
  if (error_reader.thread.joinable()) error_reader.thread.join();

  if (child.wait() != winport::WaitResult::signaled) return base::fail(std::string("组件下载未结束"));
  auto code = child.exit_code();
  if (!code) return base::fail(std::string("组件下载未结束"));

  const bool installed = *code == 0 && is_component_ready(row, env.paths);
  write_installer_log(env, "optional_component id=" + row.id + " installed=" + (installed ? "true" : "false"));
  if (installed) return {};
  return base::fail(installer_failure_text(row, error_text));
}

}  // namespace quelto::app::components
