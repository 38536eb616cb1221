#include "app/components/assistant_source_update.h"

#include <filesystem>
#include <system_error>
#include <utility>

#include "app/assistant/bridge_client.h"
#include "app/components/install_state.h"
#include "app/components/runtime_journal.h"
#include "app/components/signed_envelope.h"
#include "app/components/source_patch_rules.h"
#include "app/components/source_staging.h"
#include "app/components/source_tree.h"
#include "app/components/source_update_transaction.h"
#include "app/settings/feature_modules.h"
#include "app/components/runtime_records.h"
#include "base/scope_exit.h"

namespace quelto::app::components {

namespace fs = std::filesystem;

namespace {

using Step = base::Expected<void, std::string>;

SourceUpdateOutcome normal_end(std::string_view text) { return {.normal = true, .message = std::string(text)}; }
SourceUpdateOutcome failure(std::string text) { return {.normal = false, .message = std::move(text)}; }

class UpdateRun {
 public:
  explicit UpdateRun(const SourceUpdateDeps& deps)
      : deps_(deps),
        runtime_(deps.runtime != nullptr ? *deps.runtime : assistant::assistant_runtime()),
        recovery_(deps.recovery != nullptr ? *deps.recovery : current_fixed_runtime_recovery()),
        clock_(deps.clock != nullptr ? *deps.clock : base::default_clock()),
        fs_(deps.fs != nullptr ? *deps.fs : own_fs_) {}

  SourceUpdateOutcome run(std::string_view envelope);

 private:
  std::optional<base::json::Value> fetch_status() const {
    return deps_.fetch_status ? deps_.fetch_status() : fetch_assistant_status_http();
  }
  Step ensure_idle(const std::optional<base::json::Value>& status);
  Step restart_and_wait();
  // The fixed runtime's recovery, then the source transaction's resolution.
  base::Result<void> recover(const fs::path& app_folder) { return recover_assistant_folders(app_folder, recovery_, fs_); }
  SourceUpdateOutcome roll_back(const fs::path& app_folder, const std::string& message);
  void log(std::string line) const {
    if (deps_.log) deps_.log(std::move(line));
  }

  const SourceUpdateDeps& deps_;
  assistant::AssistantRuntime& runtime_;
  FixedRuntimeRecovery& recovery_;
  base::Clock& clock_;
  RuntimeFs own_fs_;
  RuntimeFs& fs_;
};

Step UpdateRun::ensure_idle(const std::optional<base::json::Value>& status) {
  auto running = runtime_.is_assistant_child_running();
  if (!running) return base::fail(std::move(running).error().message);
  if (!status) {
    if (!*running) return {};
    return base::fail(std::string(kPatchNotStandbyText));
  }
  if (*running && assistant::status_is_standby(*status)) return {};
  return base::fail(std::string(kPatchNotStandbyText));
}

Step UpdateRun::restart_and_wait() {
  auto launched = runtime_.launch_assistant(true);
  if (!launched) return base::fail(std::move(launched).error());
  if (!*launched) return base::fail(std::string(kPatchStartIncompleteText));
  const auto deadline = clock_.now() + deps_.restart_limit;
  for (;;) {
    if (clock_.now() >= deadline || runtime_.exiting()) return base::fail(std::string(kPatchStartUnverifiedText));
    auto running = runtime_.is_assistant_child_running();
    if (!running) return base::fail(std::move(running).error().message);
    if (!*running) return base::fail(std::string(kPatchStartUnverifiedText));
    const auto status = fetch_status();
    const base::json::Value* member = status ? status->get("running") : nullptr;
    if (member != nullptr && member->as_bool() == std::optional<bool>(true)) {
      auto still = runtime_.is_assistant_child_running();
      if (!still) return base::fail(std::move(still).error().message);
      if (*still) return {};
    }
    clock_.sleep_for(deps_.restart_poll);
  }
}

SourceUpdateOutcome UpdateRun::roll_back(const fs::path& app_folder, const std::string& message) {
  base::Result<void> restored = runtime_.stop_assistant_process();
  if (restored) restored = recover(app_folder);
  if (!restored) return failure(message + "，恢复暂未完成：" + restored.error().message);
  if (runtime_.exiting()) return failure(message + "，已恢复原组件");
  if (auto restarted = restart_and_wait(); !restarted) {
    return failure(message + "，已恢复原文件，岚宝重启失败：" + restarted.error());
  }
  return failure(message + "，已恢复原组件");
}

SourceUpdateOutcome UpdateRun::run(std::string_view envelope) {
  // 1-3: the package, the installed component and its source family.
  auto patch = deps_.verify ? deps_.verify(envelope) : verify_update_package_signature(envelope);
  if (!patch) return failure(std::move(patch).error().message);
  const bool installed = deps_.ai_installed ? deps_.ai_installed() : is_component_installed("ai");
  if (!installed) return normal_end(kPatchNotInstalledText);
  auto family = deps_.source_family ? deps_.source_family() : assistant_source_family();
  if (!family) return failure(std::move(family).error());
  if (*family != patch->base) return failure(std::string(kPatchBaseMismatchText));

  // 4: from here every end clears the update flag again.
  if (auto claimed = runtime_.ensure_assistant_not_busy(); !claimed) return failure(std::move(claimed).error());
  base::ScopeExit clear_flag([this] { runtime_.clear_updating(); });

  // 5-7: the app folder, the early revision test, the switches.
  std::error_code ec;
  const fs::path app_folder = fs::canonical(runtime_.assistant_dir() / "app", ec);
  if (ec) return failure(source_os_error(ec.value()).message);
  const fs::path source_folder = app_folder / kSourceFolderName;
  const fs::path transaction = app_folder / kSourceUpdateFolderName;
  auto pending = path_exists_without_link(transaction);
  if (!pending) return failure(std::move(pending).error().message);
  if (!*pending) {
    auto revision = read_patch_revision(source_folder);
    if (!revision) return failure(std::move(revision).error().message);
    if (patch->revision <= *revision) return normal_end(kPatchUpToDateText);
  }
  const bool module_on = deps_.module_on ? deps_.module_on()
                                         : settings::feature_module_state().with_stored(
                                               [](const model::Modules& m) { return m.radezer; });
  if (!module_on || !runtime_.power_on()) return normal_end(kPatchAssistantOffText);

  // 8-11: standby, what an earlier run left, the revision after recovery.
  if (auto idle = ensure_idle(fetch_status()); !idle) return failure(std::move(idle).error());
  if (auto recovered = recover(app_folder); !recovered) {
    return failure("岚宝上次更新待恢复：" + recovered.error().message);
  }
  auto revision = read_patch_revision(source_folder);
  if (!revision) return failure(std::move(revision).error().message);
  if (patch->revision <= *revision) return normal_end(kPatchUpToDateText);

  // 12-14: stage, standby again, stop. A failure here leaves the running assistant as it is
  // and the staged tree is discarded.
  if (auto staged = apply_assistant_update_package(app_folder, *patch, recovery_, fs_); !staged) {
    return failure(std::move(staged).error());
  }
  if (auto idle = ensure_idle(fetch_status()); !idle) {
    (void)recover(app_folder);
    return failure(std::move(idle).error());
  }
  if (auto stopped = runtime_.stop_assistant_process(); !stopped) {
    (void)recover(app_folder);
    return failure(std::move(stopped).error().message);
  }

  // 15-18: the port must be free; swap, restart on the new sources, mark committed. The
  // staged tree was flushed as it was made and each rename flushes both folders, so the
  // marker can only ever stand beside a whole new tree; it is written under a temporary name
  // and renamed into place, so a stop in mid-write leaves no marker at all.
  if (fetch_status()) return roll_back(app_folder, std::string(kPatchPortBusyText));
  if (auto moved = fs_.rename_no_replace(source_folder, transaction / kPreviousTreeName); !moved) {
    return roll_back(app_folder, moved.error().message);
  }
  if (auto moved = fs_.rename_no_replace(transaction / kStagedTreeName, source_folder); !moved) {
    return roll_back(app_folder, moved.error().message);
  }
  if (auto restarted = restart_and_wait(); !restarted) return roll_back(app_folder, restarted.error());
  if (auto marked = write_commit_marker(fs_, transaction); !marked) {
    return roll_back(app_folder, marked.error().message);
  }

  // 19-20: the clean-up finishes the transaction; when it cannot, the next start does.
  if (auto cleaned = recover(app_folder); !cleaned) log("radezer_patch cleanup_pending=" + cleaned.error().message);
  return normal_end(kPatchUpdatedText);
}

}  // namespace

SourceUpdateOutcome run_assistant_source_update(std::string_view envelope, const SourceUpdateDeps& deps) {
  return UpdateRun(deps).run(envelope);
}

namespace {

// While a child runs, its state is asked of it alone: a connection whose server end it holds.
// With none (after the stop), the question is whether anything at all still answers on the
// port, whoever it is; nothing is carried either way.
bool status_peer_check(const assistant::BridgeConnection& connection) {
  auto child = assistant::assistant_runtime().query_assistant_process_identity();
  if (child && !*child) return assistant::admit_any_peer(connection);
  return assistant::admit_managed_child(connection);
}

}  // namespace

std::optional<base::json::Value> fetch_assistant_status_http() {
  auto reply = assistant::bridge_request(assistant::BridgeRequest{.method = "GET",
                                                                  .path = "/status",
                                                                  .body = std::nullopt,
                                                                  .timeout = std::chrono::milliseconds(1500),
                                                                  .read_body = true,
                                                                  .port = assistant::assistant_bridge_port(),
                                                                  .admit_peer = status_peer_check});
  if (!reply || (reply->status >= 400 && reply->status <= 599)) return std::nullopt;
  return assistant::parse_bridge_body(reply->body);
}

SourceUpdateDeps default_source_update_deps(std::function<void(std::string)> log) {
  SourceUpdateDeps deps;
  deps.log = std::move(log);
  return deps;
}

}  // namespace quelto::app::components
