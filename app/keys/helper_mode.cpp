#include "app/keys/helper_mode.h"

#include <array>
#include <chrono>
#include <vector>

#include "app/components/catalogue.h"
#include "app/components/file_record.h"
#include "app/keys/checked_component.h"
#include "base/hex.h"
#include "base/loopback.h"
#include "base/paths.h"
#include "base/private_copy.h"
#include "base/unicode.h"
#include "quelto-windows/keys/enhanced_keys.h"
#include "winport/session_end.h"

namespace quelto::app::keys {

namespace {

// Connecting, then sending; and, apart, the wait for the link to close.
// The link's listener checks who calls it: the report goes to whoever listens on its port.
const base::LoopbackSendLimits kReportLimits{.connect = std::chrono::seconds(2),
                                             .overall = std::chrono::seconds(4),
                                             .admit = base::admit_any_loopback_peer};
constexpr std::chrono::milliseconds kReportCloseLimit = std::chrono::seconds(2);

void report_default(std::uint16_t port, std::string bytes) {
  auto socket = base::send_to_loopback(port, bytes, kReportLimits);
  if (socket) (void)base::shut_and_wait_for_close(socket->get(), kReportCloseLimit);
}

constexpr std::string_view kHelperComponent = "remote";
// The folders of the component whose files the helper runs: the runtime and the scripts
// with the modules they load.
constexpr std::array<std::string_view, 2> kHelperFolders = {"remote-runtime/", "remote-keys/"};

// The build's records of the files below kHelperFolders, in the records' order.
std::vector<ComponentFileDigest> recorded_helper_files() {
  std::vector<ComponentFileDigest> files;
  for (const components::RecordedFile& r : components::recorded_files()) {
    if (r.component != kHelperComponent) continue;
    for (std::string_view folder : kHelperFolders) {
      if (r.relative.starts_with(folder)) files.push_back({r.relative, r.sha256});
    }
  }
  return files;
}

std::string_view script_for(std::string_view helper) {
  if (helper == "g10") return "remote-keys/g10-helper.py";
  if (helper == "q5") return "remote-keys/q5-helper.py";
  return "remote-keys/helper.py";
}

}  // namespace

std::optional<std::uint16_t> parse_helper_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool validate_helper_token(std::string_view text) {
  if (!base::is_valid_utf8(text)) return false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!base::is_hex_digit(c)) {
      return false;
    }
  }
  return true;
}

bool is_local_component_root(std::string_view path) {
  return !path.empty() && path.front() == '/' && !path.starts_with("//") && base::is_valid_utf8(path);
}

std::optional<int> enhanced_keys_helper_mode(std::span<const std::string> args, HelperModeEnvironment env) {
  if (args.empty() || args.front() != windows::kHelperModeFlag) return std::nullopt;
  // This process is the helper, not the application: its signals mean what they mean to any
  // program.
  winport::release_session_end_signals();
  constexpr int kDone = 0;
  const bool plain = args.size() == 7;
  const bool takeover = args.size() == 9 && args[7] == windows::kHelperScriptFlag && (args[8] == "g10" || args[8] == "q5");
  if ((!plain && !takeover) || args[1] != "--port" || args[3] != "--token" || args[5] != "--component-root") {
    return kDone;
  }
  const auto port = parse_helper_port(args[2]);
  if (!port) return kDone;
  const std::string& token = args[4];
  if (!validate_helper_token(token)) return kDone;
  const std::string& root = args[6];
  if (!is_local_component_root(root)) return kDone;

  if (!env.start_process) env.start_process = winport::create_detached_process;
  if (!env.report) env.report = report_default;
  const auto report_failure = [&](std::string_view word) {
    env.report(*port, token + "\nfailed " + std::string(word) + "\n");
  };

  // By default, this build's component: the catalogue's digest of its archive (what
  // ready.sha256 holds) and the recorded digests of its files.
  std::string package_digest;
  if (!env.package_digest) {
    auto remote = components::find_component(kHelperComponent);
    if (!remote) {
      report_failure("component_integrity");
      return kDone;
    }
    package_digest = std::move(remote->sha256);
    env.package_digest = package_digest;
  }
  std::vector<ComponentFileDigest> helper_files;
  if (!env.files) {
    helper_files = recorded_helper_files();
    env.files = std::span<const ComponentFileDigest>(helper_files);
  }
  if (!env.interpreter) {
    const components::RecordedProgram interpreter = components::recorded_helper_interpreter();
    env.interpreter = ComponentFileDigest{interpreter.path, interpreter.sha256};
  }

  auto component = CheckedComponent::check(root, *env.package_digest, *env.files, *env.interpreter);
  if (env.after_check) env.after_check();
  if (!component || !component->unchanged()) {
    report_failure("component_integrity");
    return kDone;
  }

  auto copy = [&]() -> base::Result<base::PrivateCopy> {
    if (env.copy_parent) return base::PrivateCopy::create(*env.copy_parent, "key-helper-", component->copy_files());
    auto runtime = base::user_runtime_dir();
    if (!runtime) return base::fail(std::move(runtime).error());
    return base::PrivateCopy::create(*runtime, "key-helper-", component->copy_files());
  }();
  if (!copy) {
    report_failure("process_start");
    return kDone;
  }
  const std::string copy_root = copy->root().string();

  winport::DetachedProcessRequest start;
  // The descriptor the interpreter was checked through, so the file checked is the file
  // run (the /proc form of fexecve; it stays open until the program has started).
  start.application = "/proc/self/fd/" + std::to_string(component->interpreter_fd());
  const std::string script = (copy->root() / script_for(takeover ? std::string_view(args[8]) : "")).string();
  start.arguments = {"-I", "-S", "-B", script, "--port", std::to_string(*port), "--token", token, "--private-copy",
                     copy_root};
  start.working_directory = copy_root;
  start.creation_flags = winport::kCreateNoWindow;
  start.null_standard_streams = true;
  if (!env.start_process(start)) {
    report_failure("process_start");
    return kDone;
  }
  // The helper removes its copy once it has loaded its modules.
  copy->release();
  return kDone;
}

}  // namespace quelto::app::keys
