/*
 * Runs the updater commands for the app: checking for an update, downloading and installing it,
 * and reading or saving the prerelease preference. check_app_update loads the preference, picks a
 * feed (override variable, preview resolver or configured endpoints), builds an Updater and stores
 * any update found in the PendingUpdateSlot; install_app_update later takes that update out,
 * downloads and verifies it with DownloadProgress reporting bytes, then calls install_package.
 * Each command works through an UpdateEnv, which update_env_for fills from the running app, and
 * writes updater-prefixed log lines through it. The slot is the only state the two update commands
 * share.
 */
#include "app/updater/update_commands.h"

#include <mutex>
#include <optional>
#include <variant>

#include "app/setup.h"
#include "app/shutdown.h"
#include "app/updater/url.h"
#include "base/paths.h"
#include "base/unicode.h"

namespace quelto::app::updater {
namespace {

using Millis = std::chrono::milliseconds;

// Falls back to the process default clock when the environment gives none.
base::Clock& clock_of(const UpdateEnv& env) { return env.clock != nullptr ? *env.clock : base::default_clock(); }

// Elapsed milliseconds since start, used for every took_ms field.
std::int64_t since(const UpdateEnv& env, base::Clock::Instant start) {
  return std::chrono::duration_cast<Millis>(clock_of(env).now() - start).count();
}

std::string bool_text(bool v) { return v ? "true" : "false"; }

model::AppUpdateCheck nothing_available(const UpdateEnv& env, PendingUpdateSlot& slot) {
  // Drops any earlier pending update, so a later install must follow a new check; the reply sets
  // only the current version, leaving the rest at their defaults, which encode as false and nulls.
  slot.take();
  model::AppUpdateCheck reply;
  reply.current_version = env.app_version;
  return reply;
}

// The override variable's value: white space, then double quotes, off both ends.
std::string clean_override(const std::string& raw) {
  std::string text = base::unicode_trim(base::to_valid_utf8(raw));
  std::string_view v = text;
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

void log_updater_event(const UpdateEnv& env, std::string_view message) {
  // Adds the updater. prefix; with no log callback, the event is dropped.
  if (env.log) env.log("updater." + std::string(message));
}

// Runs just before the installer takes over: shuts down the platform layer, then the shell, and
// logs how long both took on the app's own clock.
void update_before_exit_hook(const AppHandle& app) {
  base::Clock& clock = app.env().clock_ref();
  const auto start = clock.now();
  platform_shutdown(app);
  app.shell().cleanup();
  const auto took = std::chrono::duration_cast<Millis>(clock.now() - start).count();
  app.log("updater.install.before_exit cleanup=completed took_ms=" + std::to_string(took));
}

UpdateEnv update_env_for(const AppHandle& app) {
  const shell::AppConfig config = shell::app_config();
  UpdateEnv env;
  env.app_version = config.version;
  env.identifier = config.identifier;
  env.settings = config.updater;
  // Uses the app's lookup when it has one, otherwise the process environment.
  env.env = app.env().env ? app.env().env : base::EnvLookup(base::process_env);
#if QUELTO_TEST_HOOKS
  // A fake release server's endpoint, key and trust anchor, and a build that is not
  // standalone: test builds only, so none of them can reach the build that ships.
  if (auto v = env.env("QUELTO_TEST_UPDATER_ENDPOINT")) env.settings.endpoints = {*v};
  if (auto v = env.env("QUELTO_TEST_UPDATER_PUBKEY")) env.settings.pubkey = *v;
  if (auto v = env.env("QUELTO_TEST_UPDATER_CA_FILE")) env.ca_file = *v;
  if (auto v = env.env("QUELTO_TEST_APP_IDENTIFIER")) env.identifier = *v;
  if (auto v = env.env("QUELTO_TEST_RELEASE_HOST")) env.settings.release_host = *v;
#endif
  env.log = [app](std::string line) { app.log(std::move(line)); };
  env.clock = &app.env().clock_ref();
  env.before_exit = [app] { update_before_exit_hook(app); };
  env.emit_progress = [app](const model::UpdateDownloadProgress& p) {
    // Progress is dropped when there is no shell, or when encoding fails.
    if (!app.has_shell()) return;
    if (auto json = base::json::encode(p)) app.shell().emit("app-update-progress", *json);
  };
  auto temp = base::system_temp_dir(env.env);
  // Falls back to /tmp when no system temp folder is found.
  env.install.temp_root = temp ? *temp : std::filesystem::path("/tmp");
  env.install.world = app.env().world;
  env.install.exit_process = [app] { app.shell().request_exit(0); };
  return env;
}

base::Expected<model::AppUpdateCheck, std::string> check_app_update(const UpdateEnv& env,
                                                                    const settings::SettingsStore& store,
                                                                    PendingUpdateSlot& slot) {
  const auto start = clock_of(env).now();
  // Logs the stage's failure line with the elapsed time and returns that stage's reply, leaving
  // the slot untouched, so an earlier pending update survives every failure that goes through
  // here.
  auto fail = [&](CheckStage stage) -> base::Expected<model::AppUpdateCheck, std::string> {
    log_updater_event(env, check_failure_line(stage, since(env, start)));
    return base::fail(std::string(check_failure_reply(stage)));
  };
  // The preference is read before the start line, so a load failure writes only its own failure
  // line.
  auto loaded = settings::load_settings_locked(store);
  if (!loaded) return fail(CheckStage::preference_load);
  const bool preview = loaded->check_prerelease_updates;
  log_updater_event(env, std::string("check.start source=command channel=") + (preview ? "preview" : "stable"));

  const bool standalone = is_standalone_identifier(env.identifier);
  std::optional<std::string> override_url;
  // Standalone builds skip both the override and the preview feed and use the configured
  // endpoints.
  if (!standalone) {
    // Without an env lookup, the override is treated as unset.
    const std::optional<std::string> raw = env.env ? env.env(kEndpointOverrideVariable.data()) : std::nullopt;
    if (raw) {
      const std::string text = clean_override(*raw);
      // Logged before parsing, so an empty or malformed value still shows as configured.
      log_updater_event(env, "check.endpoint_override configured=true");
      auto url = parse_absolute_url(text);
      if (!url) return fail(CheckStage::endpoint_override_parse);
      override_url = url->href();
    } else if (preview) {
      PreviewEnv p;
      p.repo = {env.settings.release_host, env.settings.release_owner, env.settings.release_repository};
      p.log = [&](std::string line) { log_updater_event(env, line); };
      p.clock = env.clock;
      p.ca_file = env.ca_file;
      auto resolved = resolve_preview(p);
      // A preview failure returns the resolver's reply as-is; no release means nothing available,
      // and a found manifest's URL becomes the endpoint.
      if (auto* failure = std::get_if<PreviewFailure>(&resolved)) return base::fail(std::move(failure->reply));
      if (std::holds_alternative<NoRelease>(resolved)) return nothing_available(env, slot);
      override_url = std::get<PreviewManifest>(resolved).url;
    }
  }

  // build_updater
  UpdaterConfig config;
  config.endpoints = env.settings.endpoints;
  config.pubkey = env.settings.pubkey;
  config.install_mode = env.settings.install_mode;
  config.current_version = env.app_version;
  config.installer_kind = env.installer_kind;
  config.timeout = kCheckTimeLimit;
  // Standalone builds bypass the proxy, which shows later as the pending update's no_proxy flag.
  config.no_proxy = standalone;
  config.before_exit = env.before_exit;
  config.ca_file = env.ca_file;
  config.package_cap = env.package_cap;
  // The chosen URL replaces all configured endpoints, and replace_endpoints can refuse it, as it
  // does a plain http URL in the tests.
  if (override_url && !replace_endpoints(config, {*override_url})) return fail(CheckStage::runtime_endpoint_reject);
  auto updater = Updater::build(std::move(config));
  if (!updater) return fail(CheckStage::build);

  CheckAnswer answer = updater->check();
  if (auto* update = std::get_if<PendingUpdate>(&answer)) {
    log_updater_event(env, "check.ok available=true current=" + update->current_version +
                               " latest=" + update->version + " took_ms=" + std::to_string(since(env, start)));
    model::AppUpdateCheck reply;
    // The reply is filled from the update's fields before the update is moved into the slot, where
    // it replaces any earlier one.
    reply.current_version = update->current_version;
    reply.available = true;
    reply.version = update->version;
    reply.notes = update->notes;
    reply.date = update->date;
    slot.put(std::make_shared<PendingUpdate>(std::move(*update)));
    return reply;
  }
  if (std::holds_alternative<NoUpdate>(answer)) {
    log_updater_event(env, "check.ok available=false took_ms=" + std::to_string(since(env, start)));
    return nothing_available(env, slot);
  }
  const CheckErrorKind kind = std::get<CheckErrorKind>(answer);
  log_updater_event(env, check_failure_line(CheckStage::check_failed, since(env, start)));
  // Outside standalone builds a missing release is logged as a failure, then reported as nothing
  // available, and the slot is emptied.
  if (kind == CheckErrorKind::release_not_found && !standalone) {
    log_updater_event(env, kPresentedAsUpToDateLine);
    return nothing_available(env, slot);
  }
  // Other error kinds keep the slot and return the reply for that kind.
  return base::fail(std::string(check_failed_reply(kind)));
}

// Adds n bytes, keeps the newest total, and emits only once at least kProgressStep bytes have come
// since the last emission; with a step S and chunks of 0.6S, the second chunk emits at 1.2S and
// the fourth at 2.4S.
void DownloadProgress::chunk(std::uint64_t n, std::optional<std::uint64_t> total) {
  std::lock_guard lock(m_);
  downloaded_ += n;
  content_length_ = total;
  if (downloaded_ - last_emitted_ >= kProgressStep) {
    last_emitted_ = downloaded_;
    if (emit_) emit_({downloaded_, total, false});
  }
}

// Copies the counters under the lock, emits the finished event after releasing it, and returns the
// byte total for the done line.
std::uint64_t DownloadProgress::finish() {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> total;
  {
    std::lock_guard lock(m_);
    downloaded = downloaded_;
    total = content_length_;
  }
  if (emit_) emit_({downloaded, total, true});
  return downloaded;
}

std::uint64_t DownloadProgress::downloaded() const {
  std::lock_guard lock(m_);
  return downloaded_;
}

InstallResult install_app_update(const UpdateEnv& env, PendingUpdateSlot& slot) {
  const auto start = clock_of(env).now();
  // The update is taken out before anything can fail, so every outcome below leaves the slot
  // empty.
  std::shared_ptr<PendingUpdate> taken = slot.take();
  if (!taken) {
    log_updater_event(env, kNoPendingUpdateLine);
    return {InstallEnd::failed, std::string(kNoPendingUpdateReply)};
  }
  // Works on a copy, so the download time limit set below stays local.
  PendingUpdate update = *taken;
  log_updater_event(env, "install.start version=" + update.version);
  update.timeout = kDownloadTimeLimit;

  // Shared so that each callback holds its own reference to the same counter.
  auto progress = std::make_shared<DownloadProgress>(env.emit_progress);
  DownloadCallbacks callbacks;
  callbacks.on_chunk = [progress](std::size_t n, std::optional<std::uint64_t> total) { progress->chunk(n, total); };
  // Captures env by reference, so it is only valid while install_app_update is running.
  callbacks.on_done = [progress, &env, start] {
    const std::uint64_t downloaded = progress->finish();
    log_updater_event(env, "install.download_done bytes=" + std::to_string(downloaded) +
                               " took_ms=" + std::to_string(since(env, start)));
  };
  auto fail = [&](InstallErrorKind kind, InstallEnd end) {
    // Reports the bytes counted at the moment of failure, 0 when nothing arrived.
    log_updater_event(env, install_failure_line(progress->downloaded(), since(env, start)));
    return InstallResult{end, std::string(install_failure_message(kind))};
  };

  auto package = download_and_verify(update, callbacks);
  if (!package) return fail(package.error(), InstallEnd::failed);
  auto installed = install_package(update, *package, env.install);
  if (!installed) {
    // A failure after the hook is marked separately, because the app has already been shut down
    // for the installer by then.
    return fail(installed.error().kind, installed.error().step == InstallStep::after_hook ? InstallEnd::failed_after_hook
                                                                                          : InstallEnd::failed);
  }
  // Exiting carries no reply text.
  return {InstallEnd::exiting, {}};
}

base::Expected<model::AppUpdatePreferences, std::string> get_app_update_preferences(
    const UpdateEnv& env, const settings::SettingsStore& store) {
  // A failed load writes one line and returns a reply that differs from the save failure's.
  auto loaded = settings::load_settings_locked(store);
  if (!loaded) {
    log_updater_event(env,
                      "preference.load result=failed error_domain=settings error_code=load_failed "
                      "reason=preference_unavailable retryable=true");
    return base::fail(std::string("读取预览版更新设置失败，请稍后重试"));
  }
  log_updater_event(env, "preference.load include_prereleases=" + bool_text(loaded->check_prerelease_updates));
  return model::AppUpdatePreferences{loaded->check_prerelease_updates};
}

base::Expected<model::AppUpdatePreferences, std::string> set_app_update_preferences(
    const UpdateEnv& env, const settings::SettingsStore& store, bool include_prereleases) {
  // The value is written even when it matches what is stored, and the answer echoes the requested
  // value.
  if (!settings::save_prerelease_update_setting(store, include_prereleases)) {
    log_updater_event(env, "preference.save result=write_failed include_prereleases=" + bool_text(include_prereleases) +
                               " error_domain=settings error_code=write_failed reason=persistence_unavailable "
                               "retryable=true");
    return base::fail(std::string("保存预览版更新设置失败，请稍后重试"));
  }
  log_updater_event(env, "preference.save result=ok include_prereleases=" + bool_text(include_prereleases));
  return model::AppUpdatePreferences{include_prereleases};
}

// Logs a task_failed save line and returns the same reply text as a failed write, for a save that
// never reached set_app_update_preferences.
std::string preference_task_failed(const UpdateEnv& env, bool include_prereleases) {
  log_updater_event(env, "preference.save result=task_failed include_prereleases=" + bool_text(include_prereleases) +
                             " error_domain=runtime error_code=task_failed reason=worker_unavailable retryable=true");
  return "保存预览版更新设置失败，请稍后重试";
}

}  // namespace quelto::app::updater
