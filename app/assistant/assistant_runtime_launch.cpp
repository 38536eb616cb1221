// AssistantRuntime: its state, the launch and the spawn, the queries on the registered child;
// the process's dependencies and the bridge probe.

#include "app/assistant/radezer_process.h"

#include <unistd.h>

#include <cctype>
#include <mutex>

#include "app/assistant/bridge_client.h"
#include "app/assistant/child_record.h"
#include "app/assistant/capsule_files.h"
#include "app/components/install_state.h"
#include "app/components/runtime_transaction.h"
#include "app/data_dirs.h"
#include "app/settings/feature_modules.h"
#include "base/atomic_write.h"
#include "base/log.h"
#include "base/loopback.h"
#include "base/os_error.h"
#include "winport/machine_process.h"
#include "winport/win_error.h"

namespace quelto::app::assistant {

namespace fs = std::filesystem;

namespace {

constexpr auto kProbeLimit = std::chrono::milliseconds(1500);

// The binding owner's reader, installed by the account binding once it exists.
struct BindingOwnerSlot {
  std::mutex m;
  std::function<std::string()> reader;
};
BindingOwnerSlot& binding_owner_slot() {
  static auto* slot = new BindingOwnerSlot;  // never destroyed: read by late launches
  return *slot;
}

std::string binding_owner_value() {
  BindingOwnerSlot& slot = binding_owner_slot();
  std::function<std::string()> reader;
  {
    std::lock_guard g(slot.m);
    reader = slot.reader;
  }
  return reader ? reader() : std::string();
}

std::string error_text(const base::Error& error) { return error.message; }

// A declined gate's reason; none of the switches is off when an update's start comes after
// the update has let go of the assistant.
const char* gate_or_update_reason(const char* gate) { return gate != nullptr ? gate : "not_updating"; }

// A Win32 failure with the system's text, as the error-text convention writes it.
base::Error win32_failure(std::uint32_t code) {
  return base::Error{code, winport::win_error(winport::hresult(static_cast<std::uint32_t>(base::hresult_from_win32(code)))).text()};
}

}  // namespace

void install_binding_owner_reader(std::function<std::string()> reader) {
  BindingOwnerSlot& slot = binding_owner_slot();
  std::lock_guard g(slot.m);
  slot.reader = std::move(reader);
}

bool same_assistant_process(const AssistantProcessIdentity& a, const AssistantProcessIdentity& b) {
  if (a.pid != b.pid || a.start_time != b.start_time) return false;
  return fs::path(a.image_path).lexically_normal() == fs::path(b.image_path).lexically_normal();
}

bool probe_bridge_status_http() {
  base::Clock& clock = base::default_clock();
  const auto deadline = clock.now() + kProbeLimit;
  base::LoopbackSendLimits limits;
  limits.connect = kProbeLimit;
  limits.overall = kProbeLimit;
  // Whether anything answers at all: the probe carries nothing, and any listener may answer.
  limits.admit = base::admit_any_loopback_peer;
  const std::uint16_t port = assistant_bridge_port();
  const std::string request =
      "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  auto sent = base::send_to_loopback(port, request, limits);
  if (!sent) return false;
  // Only the status code matters: "HTTP/1.x NNN" is all that is read, within what is left of
  // the limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now());
  if (left <= std::chrono::milliseconds::zero()) return false;
  constexpr std::size_t kStatusHead = 12;
  auto head = base::read_from_loopback(sent->get(), kStatusHead, base::LoopbackReadLimits{.each = left, .overall = left});
  if (!head || head->size() < kStatusHead || !head->starts_with("HTTP/1.") || (*head)[8] != ' ') return false;
  return (*head)[9] == '2' && std::isdigit(static_cast<unsigned char>((*head)[10])) &&
         std::isdigit(static_cast<unsigned char>((*head)[11]));
}

AssistantDeps default_assistant_deps() {
  AssistantDeps d;
  d.log = base::diag_log_line;
  d.module_on = [] { return settings::current_feature_modules().radezer; };
  d.probe_bridge = probe_bridge_status_http;
  d.component_installed = [] { return components::is_component_installed("ai"); };
  d.assistant_dir = [] {
    const fs::path resolved = components::resolve_component_file("ai", "radezer");
    std::error_code ec;
    fs::path canonical = fs::canonical(resolved, ec);
    return ec ? resolved : canonical;
  };
  d.launch_values = [] {
    LaunchValues v;
    if (auto dir = app_config_dir()) v.config_dir = dir->string();
    v.binding_owner = binding_owner_value();
    v.app_version = app_version().value_or("unknown");
    v.legacy_config = components::legacy_assistant_config_path().string();
    v.modules_file = settings::feature_modules_file_path().string();
    v.subtitle_on = subtitle_enabled_flag();
    return v;
  };
  d.prepare_runtime = [](const fs::path& app) { return components::prepare_fixed_runtime(app); };
  d.spawn = [](const winport::DetachedProcessRequest& request) { return winport::create_kept_process(request); };
  d.power_file = []() -> std::optional<fs::path> {
    const fs::path modules = settings::feature_modules_file_path();
    if (modules.empty()) return std::nullopt;
    return modules.parent_path() / "radezer-power.json";
  };
  d.child_record_file = []() -> std::optional<fs::path> {
    const fs::path modules = settings::feature_modules_file_path();
    if (modules.empty()) return std::nullopt;
    return modules.parent_path() / kChildRecordFileName;
  };
  return d;
}

AssistantRuntime::AssistantRuntime(AssistantDeps deps) : deps_(std::move(deps)) {}

base::Clock& AssistantRuntime::clock() const { return deps_.clock ? *deps_.clock : base::default_clock(); }

void AssistantRuntime::log(std::string line) const {
  if (deps_.log) deps_.log(std::move(line));
}

void AssistantRuntime::mark_exiting() {
  std::unique_lock g(lock_);
  exiting_.store(true);
  wait_for_launches_locked(g);
}

void AssistantRuntime::wait_for_launches_locked(std::unique_lock<std::mutex>& held) {
  launch_ended_.wait(held, [this] { return launches_under_way_ == 0; });
}

fs::path AssistantRuntime::assistant_dir() const { return deps_.assistant_dir ? deps_.assistant_dir() : fs::path(); }

winport::DetachedProcessRequest AssistantRuntime::prepare_command(const fs::path& dir) const {
  const LaunchValues v = deps_.launch_values ? deps_.launch_values() : LaunchValues{};
  const fs::path qt = dir / "runtime" / "Lib" / "site-packages" / "PyQt5" / "Qt5";
  winport::DetachedProcessRequest r;
  r.application = (dir / "runtime" / "pythonw.exe").string();
  r.arguments = {"-E", "-s", "main.py", "--mode", "gui", "--protocol", "websocket"};
  r.working_directory = (dir / "app").string();
  r.creation_flags = winport::kCreateNoWindow | winport::kCreateNewProcessGroup;
  r.null_standard_streams = false;  // inherited, not redirected
  // The assistant is one child of the application and never outlives it: a crash or a kill
  // of the application ends it too, so it never holds the bridge port for a later run.
  r.end_with_parent = true;
  r.environment = {
      "QT_QUICK_BACKEND=software",
      "QT_PLUGIN_PATH=" + (qt / "plugins").string(),
      "QML2_IMPORT_PATH=" + (qt / "qml").string(),
      "RADEZER_DISABLE_TRAY=1",
      "RADEZER_EMBEDDED=1",
      "MIVORA_MANAGED_EXIT=1",
      std::string("MIVORA_DESKTOP_VOICE_CLOUD=") + kDesktopVoiceCloudUrl,
      "MIVORA_CONFIG_DIR=" + v.config_dir,
      "MIVORA_OFFICIAL_BINDING_OWNER=" + v.binding_owner,
      "MIVORA_APP_VERSION=" + v.app_version,
      "MIVORA_LEGACY_AI_CONFIG=" + v.legacy_config,
      "MIVORA_MODULES_FILE=" + v.modules_file,
      "RADEZER_SUBTITLE_ONLY=1",
      "MIVORA_CAPSULE_OWNER=legacy",
      std::string("RADEZER_SUBTITLE=") + (v.subtitle_on ? "1" : "0"),
  };
  return r;
}

base::Result<AssistantRuntime::ChildState> AssistantRuntime::test_child_locked() {
  if (!child_) return ChildState::none;
  auto exited = child_->process.has_exited();
  if (!exited) return base::fail(win32_failure(exited.error()));
  if (*exited) {
    forget_child_record_locked();
    log_child_end_locked();
  }
  return *exited ? ChildState::exited : ChildState::running;
}

void AssistantRuntime::log_child_end_locked() {
  if (!child_ || child_->end_logged) return;
  child_->end_logged = true;
  std::string how;
  if (auto code = child_->process.exit_code(); !code) {
    how = "code=unknown reason=" + error_text(win32_failure(code.error()));
  } else {
    how = "code=" + std::to_string(*code);
    if (const auto signal = winport::signal_of_exit_code(*code)) how += " signal=" + std::to_string(*signal);
  }
  log("radezer_child action=exited " + how + " pid=" + std::to_string(child_->process.pid()));
}

void AssistantRuntime::record_child_locked() {
  recorded_pid_ = 0;
  const auto file = deps_.child_record_file ? deps_.child_record_file() : std::nullopt;
  if (!file || !child_) return;
  auto image = child_->process.image_path();
  if (!image) {
    // Ended already: there is nothing left to record (the previous record is stale).
    std::error_code ec;
    fs::remove(*file, ec);
    return;
  }
  AssistantProcessIdentity id;
  id.pid = child_->process.pid();
  id.start_time = child_->process.creation_time();
  id.image_path = std::move(*image);
  // The application beside it: while that still runs, the child is its own, never a
  // leftover, whoever reads the record.
  std::optional<AssistantProcessIdentity> owner;
  if (auto self = winport::query_process_start(static_cast<std::uint32_t>(::getpid()))) {
    owner = AssistantProcessIdentity{.pid = static_cast<std::uint32_t>(::getpid()),
                                     .start_time = self->creation_time,
                                     .image_path = std::move(self->image_path)};
  }
  if (auto written = base::write_file_atomic(*file, child_record_text(id, owner), clock()); !written) {
    log("radezer_process action=record terminal_result=failed reason=" + error_text(written.error()));
    return;
  }
  recorded_pid_ = id.pid;
}

void AssistantRuntime::forget_child_record_locked() {
  if (recorded_pid_ == 0 || !child_ || child_->process.pid() != recorded_pid_) return;
  recorded_pid_ = 0;
  if (const auto file = deps_.child_record_file ? deps_.child_record_file() : std::nullopt) {
    std::error_code ec;
    fs::remove(*file, ec);
  }
}

LaunchResult AssistantRuntime::launch_assistant(bool during_update) {
  const char* declined = nullptr;
  return launch_as(during_update, Starter::ordinary, &declined);
}

LaunchResult AssistantRuntime::launch_as(bool during_update, Starter starter, const char** declined) {
  if (exiting() || updating() != during_update || !power_on()) {
    *declined = gate_or_update_reason(gate_reason());
    return false;
  }
  if (!deps_.module_on || !deps_.module_on()) {
    *declined = "module_off";
    return false;
  }
  if (probe_bridge_status()) {  // an assistant already serves the bridge
    *declined = "bridge_answering";
    return false;
  }
  if (!deps_.module_on()) {
    *declined = "module_off";
    return false;
  }
  if (!deps_.component_installed || !deps_.component_installed()) {
    return base::fail(std::string("请在添加功能 → 组件下载中下载岚宝 AI 运行组件；原设置已保留"));
  }
  const fs::path dir = assistant_dir();
  std::error_code ec;
  (void)fs::status(dir / "runtime" / "pythonw.exe", ec);
  if (ec || !fs::exists(dir / "runtime" / "pythonw.exe", ec)) {
    return base::fail(std::string("找不到岚宝（开发机便携包或安装目录下的 radezer 组件）"));
  }
  const winport::DetachedProcessRequest command = prepare_command(dir);
  auto spawned = spawn_child_as(command, during_update, dir / "app", starter, declined);
  if (!spawned) return base::fail("岚宝启动失败: " + error_text(spawned.error()));
  if (*spawned) {
    log("radezer_autostart phase=completed terminal_result=passed");
    return true;
  }
  // The spawn's skip line names the reason that holds (a child alive, a stop under way, a
  // gate closed since the checks above); a start that the restart's claim held back is not
  // one of those.
  if (std::string_view(*declined) != "restarting") log(std::string("radezer_autostart action=skip reason=") + *declined);
  return false;
}

base::Result<bool> AssistantRuntime::spawn_assistant_child(const winport::DetachedProcessRequest& command,
                                                           bool during_update, const fs::path& app_folder) {
  const char* declined = nullptr;
  return spawn_child_as(command, during_update, app_folder, Starter::ordinary, &declined);
}

base::Result<bool> AssistantRuntime::spawn_child_as(const winport::DetachedProcessRequest& command,
                                                    bool during_update, const fs::path& app_folder,
                                                    Starter starter, const char** declined) {
  std::unique_lock g(lock_);
  // Whether this start may spawn now: the gates, a stop, a leftover's end, a restart's claim,
  // another launch; checked again once the runtime is prepared, since the lock is let go
  // meanwhile.
  auto may_start = [&] {
    if (!power_on() || exiting() || updating() != during_update) {
      *declined = gate_or_update_reason(gate_reason());
      return false;
    }
    // A stop is waiting on the registered child: it is still the one to be replaced, if at all.
    if (stops_under_way_ > 0) {
      *declined = "stopping";
      return false;
    }
    // An assistant left by an earlier run is being ended; it may still hold the port.
    if (leftover_endings_ > 0) {
      *declined = "ending_leftover";
      return false;
    }
    // A restart owns the next start (an update's start is its own: the restart declines then).
    if (restarts_under_way_ > 0 && starter != Starter::restart && !during_update) {
      *declined = "restarting";
      return false;
    }
    *declined = "existing_child_alive";
    return true;
  };
  if (!may_start()) return false;
  // Another start is preparing the runtime: its child will be the one.
  if (launches_under_way_ > 0) {
    *declined = "launch_in_progress";
    return false;
  }
  if (!during_update) {
    auto state = test_child_locked();
    if (!state) return base::fail(std::move(state).error());
    if (*state == ChildState::running) return false;
    // The preparation copies and checks files: it runs without the lock, so nothing that only
    // asks about the child waits for it.
    ++launches_under_way_;
    g.unlock();
    base::Result<void> prepared{};
    try {
      prepared = deps_.prepare_runtime ? deps_.prepare_runtime(app_folder) : components::prepare_fixed_runtime(app_folder);
    } catch (...) {
      g.lock();
      --launches_under_way_;
      launch_ended_.notify_all();
      throw;
    }
    g.lock();
    --launches_under_way_;
    launch_ended_.notify_all();
    if (!prepared) return base::fail(std::move(prepared).error());
    if (!may_start()) return false;
  }
  auto state = test_child_locked();
  if (!state) return base::fail(std::move(state).error());
  if (*state == ChildState::running) return false;
  if (!deps_.spawn) return base::fail(win32_failure(winport::kErrorGenFailure));
  auto started = deps_.spawn(command);
  if (!started) return base::fail(win32_failure(started.error()));
  // Its end is collected as it happens, so an assistant that crashes is no zombie until the
  // supervisor's next look; without the reaper that look collects it, as before.
  if (auto reaping = started->reap_on_exit(); !reaping) {
    log("radezer_process action=reap_on_exit terminal_result=failed reason=" +
        error_text(win32_failure(reaping.error())));
  }
  // Replacing the exited child's entry closes its handle.
  child_ = ManagedChild{std::move(*started)};
  record_child_locked();
  *declined = nullptr;
  return true;
}

AssistantRuntime::RestartClaim AssistantRuntime::claim_restart() {
  std::lock_guard g(lock_);
  ++restarts_under_way_;
  return RestartClaim(this);
}

bool AssistantRuntime::restart_under_way() {
  std::lock_guard g(lock_);
  return restarts_under_way_ > 0;
}

LaunchResult AssistantRuntime::RestartClaim::launch() {
  if (runtime_ == nullptr) return false;
  const char* declined = nullptr;
  LaunchResult launched = runtime_->launch_as(false, Starter::restart, &declined);
  release();
  return launched;
}

void AssistantRuntime::RestartClaim::release() {
  if (runtime_ == nullptr) return;
  std::lock_guard g(runtime_->lock_);
  --runtime_->restarts_under_way_;
  runtime_ = nullptr;
}

base::Result<bool> AssistantRuntime::is_assistant_child_running() {
  std::lock_guard g(lock_);
  auto state = test_child_locked();
  if (!state) return base::fail(std::move(state).error());
  return *state == ChildState::running;
}

base::Result<bool> AssistantRuntime::assistant_child_has_exited() {
  std::lock_guard g(lock_);
  auto state = test_child_locked();
  if (!state) return base::fail(std::move(state).error());
  return *state == ChildState::exited;
}

base::Result<std::optional<AssistantProcessIdentity>> AssistantRuntime::query_assistant_process_identity() {
  std::lock_guard g(lock_);
  auto state = test_child_locked();
  if (!state) return base::fail(std::move(state).error());
  if (*state != ChildState::running) return std::optional<AssistantProcessIdentity>();
  auto image = child_->process.image_path();
  if (!image) return base::fail(win32_failure(image.error()));
  AssistantProcessIdentity id;
  id.pid = child_->process.pid();
  id.start_time = child_->process.creation_time();
  id.image_path = std::move(*image);
  return std::optional<AssistantProcessIdentity>(std::move(id));
}

bool AssistantRuntime::probe_bridge_status() const { return deps_.probe_bridge ? deps_.probe_bridge() : false; }

AssistantRuntime& assistant_runtime() {
  static auto* runtime = new AssistantRuntime(default_assistant_deps());  // never destroyed
  return *runtime;
}

bool assistant_power_enabled() { return assistant_runtime().power_on(); }
bool assistant_updating() { return assistant_runtime().updating(); }

}  // namespace quelto::app::assistant
