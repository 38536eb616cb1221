/*
 * Registers the button profile commands: reading, saving and looking up staged scenes for remote
 * profiles, the four mapping commands, the action test and the configuration-button check. Each
 * mapping command builds a MappingRun, which writes a requested log line and wraps the responder
 * so that exactly one completed line is written. It then either finishes at once when the platform
 * or store is missing, or hands its dialog and file work to the blocking pool and finishes with
 * the MappingOutcome that work returns. Deps are reached through functions, so each call reads the
 * application state as it is when the call runs.
 */
#include "app/commands/profile_commands.h"

#include <atomic>
#include <utility>
#include <variant>

#include "app/profiles/action_test.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/mapping_updates.h"
#include "app/profiles/model_stores.h"
#include "app/profiles/pending_scenes.h"
#include "app/setup.h"
#include "app/settings/file_dialogs.h"
#include "base/json/reader.h"
#include "quelto-model/remote_profiles.h"

namespace quelto::app::commands {
namespace {

namespace model = quelto::model;
using settings::FileDialogOutcome;

// Prefix of every mapping log line; the action name, the phase and the result fields are appended
// to it.
constexpr std::string_view kMappingLine = "shortcut_settings feature=button_mapping action=";

// The outcome of a mapping command's blocking work.
struct Stored {
  // The mappings left after a save, reset or import, answered as JSON together with their summary
  // in the log.
  model::ButtonMappings mappings;
};
// The user dismissed the dialog: export answers false and import answers null, while save and
// reset never produce this alternative.
struct Cancelled {};
// Export wrote its file, answered as true; the std::string alternative carries failure text and
// ends in a rejection.
struct Written {};
using MappingOutcome = std::variant<Stored, Cancelled, Written, std::string>;

// The four mapping commands' log lines.
struct MappingLines {
  // Written after "action=" in both lines; finish also compares it with "export" to choose the
  // cancel answer.
  std::string_view action;  // save, reset, export, import
  // Appended only to the failed line.
  std::string_view failed_fields;
};

// For example, a failed save writes "shortcut_settings feature=button_mapping action=save
// phase=completed terminal_result=failed error_domain=settings error_code=save_failed
// reason=validation_or_persistence_failed retryable=true elapsed_ms=N".
constexpr MappingLines kSaveLines{"save",
                                  "error_domain=settings error_code=save_failed "
                                  "reason=validation_or_persistence_failed retryable=true"};
constexpr MappingLines kResetLines{"reset",
                                   "error_domain=settings error_code=save_failed "
                                   "reason=defaults_persistence_failed retryable=true"};
constexpr MappingLines kExportLines{"export",
                                    "error_domain=settings error_code=export_failed "
                                    "reason=dialog_or_write_failed retryable=true"};
constexpr MappingLines kImportLines{"import",
                                    "error_domain=settings error_code=import_failed "
                                    "reason=dialog_read_parse_validation_or_persistence_failed retryable=true"};

// Falls back to the process-wide clock when the deps carry none.
base::Clock& profile_command_clock(const ProfileCommandDeps& deps) {
  return deps.clock != nullptr ? *deps.clock : base::default_clock();
}

// Falls back to the process-wide dialog host when the deps carry none.
winport::FileDialogHost& profile_command_dialogs(const ProfileCommandDeps& deps) {
  return deps.dialogs != nullptr ? *deps.dialogs : winport::file_dialog_host();
}

// One run of a mapping command: its start, its requested line, and the completed line it
// writes exactly once, also when the blocking work ends abnormally and the runtime answers.
class MappingRun {
 public:
  // The start instant is taken here, so elapsed_ms covers everything from the requested line to
  // the completed line, including the platform and store lookup and the blocking work.
  MappingRun(const ProfileCommandDeps& deps, MappingLines lines)
      : log_(deps.log), clock_(&profile_command_clock(deps)), start_(clock_->now()), lines_(lines) {}

  // Writes the requested line (with `summary` when there is one) and gives the responder
  // the run answers through.
  Responder start(const CommandCall& call, Responder reply, std::string_view summary = {}) const {
    // For example, a save with a summary writes "... action=save phase=requested <summary>".
    std::string line = std::string(kMappingLine) + std::string(lines_.action) + " phase=requested";
    if (!summary.empty()) line += " " + std::string(summary);
    write(std::move(line));
    // Every later answer must go through this returned responder; answering through the raw reply
    // would bypass the guard, so a task failure would leave no completed line.
    return guard(call.command(), std::move(reply));
  }

  // Runs `work` (giving a MappingOutcome) on the blocking pool, then finishes with its outcome.
  template <class Work>
  void run_blocking(const CommandCall& call, Responder guarded, Work work) const {
    // The continuation captures a copy of the run, and the copies share done_, so the flag that
    // finish sets is the same one the guard checks.
    call.blocking(std::move(guarded), std::move(work), [run = *this](MappingOutcome outcome, Responder reply) {
      run.finish(std::move(outcome), std::move(reply));
    });
  }

  // Writes the completed line of `outcome` and answers with it.
  void finish(MappingOutcome outcome, Responder reply) const {
    // Set before answering, so when the answer reaches the guarded responder its exchange finds
    // true and no second, failed line is written.
    done_->store(true);
    const std::string completed = std::string(kMappingLine) + std::string(lines_.action) + " phase=completed ";
    if (auto* stored = std::get_if<Stored>(&outcome)) {
      write(completed + "terminal_result=passed " + profiles::format_button_mapping_summary(stored->mappings) +
            elapsed());
      // Stored answers with the mappings themselves; its log line also carries their summary.
      return reply.answer(json_result(stored->mappings));
    }
    if (std::holds_alternative<Written>(outcome)) {
      write(completed + "terminal_result=passed" + elapsed());
      return reply.resolve("true");
    }
    if (std::holds_alternative<Cancelled>(outcome)) {
      write(completed + "terminal_result=cancelled" + elapsed());
      // Only export cancels to "false"; import cancels to "null".
      return reply.resolve(lines_.action == "export" ? "false" : "null");
    }
    // The remaining alternative is the failure string, which is written as the failed line and
    // becomes the rejection text.
    write_failed();
    reply.reject(std::get<std::string>(outcome));
  }

 private:
  // A responder that forwards to `outer` and writes the failed line when the answer comes
  // without the body having written its completed line (a task failure).
  Responder guard(std::string_view command, Responder outer) const {
    // The outer responder is held by pointer, so every copy of the callback forwards to the same
    // responder.
    auto target = std::make_shared<Responder>(std::move(outer));
    auto done = done_;
    auto self = *this;
    return Responder(shell::Reply(std::string(command), [target, done, self](bool ok, std::string json) {
      // exchange tests and sets the flag in one step: an answer that arrives without finish having
      // run writes the failed line once, and any later answer writes nothing.
      if (!done->exchange(true)) self.write_failed();
      if (ok) return target->resolve(std::move(json));
      // A rejection body that parses as a JSON string is unwrapped to its text; any other body,
      // including one that does not parse, is passed on as the raw JSON.
      auto text = base::json::parse(json);
      const std::string* message = text ? text->as_string() : nullptr;
      target->reject(message != nullptr ? *message : json);
    }));
  }

  std::string elapsed() const { return " elapsed_ms=" + std::to_string(base::ms_since(*clock_, start_)); }
  void write_failed() const {
    write(std::string(kMappingLine) + std::string(lines_.action) + " phase=completed terminal_result=failed " +
          std::string(lines_.failed_fields) + elapsed());
  }
  // Without a sink the line is dropped and the command still answers.
  void write(std::string line) const {
    if (log_) log_(std::move(line));
  }

  LogSink log_;
  base::Clock* clock_;
  base::Clock::Instant start_;
  MappingLines lines_;
  // Shared by every copy of the run; false until finish or the guard sets it.
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
};

// Turns a store-layer result into an outcome: its error becomes the failure string and its value
// becomes Stored.
MappingOutcome mapping_outcome_of(profiles::MappingsResult stored) {
  if (!stored) return std::move(stored.error());
  return Stored{std::move(*stored)};
}

// The store and platform a mapping change works with, or the failure text.
struct MappingTarget {
  settings::SettingsStore store;
  std::shared_ptr<PlatformBackend> platform;
};
// The platform is checked first, so when both are missing the platform's error is the one
// reported.
base::Expected<MappingTarget, std::string> mapping_target(const ProfileCommandDeps& deps) {
  auto platform = require_ready(deps.platform);
  if (!platform) return base::fail(std::move(platform.error()));
  auto store = require_ready(deps.settings_store);
  if (!store) return base::fail(std::move(store.error()));
  return MappingTarget{.store = std::move(*store), .platform = std::move(*platform)};
}

void register_mapping_commands(CommandRegistry& registry, const ProfileCommandDeps& deps) {
  registry.add_typed_deferred<model::ButtonMappings>(
      "save_button_mappings", [deps](const CommandCall& call, Responder reply, model::ButtonMappings mappings) {
        MappingRun run(deps, kSaveLines);
        Responder guarded = run.start(call, std::move(reply), profiles::format_button_mapping_summary(mappings));
        auto target = mapping_target(deps);
        // A failed lookup finishes at once through the guarded responder; finish has already set
        // the flag, so the guard adds no line.
        if (!target) return run.finish(std::move(target.error()), std::move(guarded));
        // The store, the platform pointer and the mappings are moved into the task, so they live
        // as long as the blocking work.
        run.run_blocking(call, std::move(guarded), [t = std::move(*target), mappings = std::move(mappings)]() mutable {
          return mapping_outcome_of(profiles::save_button_mappings(t.store, *t.platform, std::move(mappings)));
        });
      });

  registry.add_deferred("reset_button_mappings", [deps](const CommandCall& call, Responder reply) {
    MappingRun run(deps, kResetLines);
    Responder guarded = run.start(call, std::move(reply));
    auto target = mapping_target(deps);
    if (!target) return run.finish(std::move(target.error()), std::move(guarded));
    run.run_blocking(call, std::move(guarded), [t = std::move(*target)] {
      return mapping_outcome_of(profiles::reset_button_mappings(t.store, *t.platform));
    });
  });

  registry.add_deferred("export_button_mapping_configuration", [deps](const CommandCall& call, Responder reply) {
    MappingRun run(deps, kExportLines);
    Responder guarded = run.start(call, std::move(reply));
    // Export needs only the platform, not the settings store.
    auto platform = require_ready(deps.platform);
    if (!platform) return run.finish(std::move(platform.error()), std::move(guarded));
    // What the engine of the active remote holds, read on the task itself.
    model::ButtonMappings installed = (*platform)->button_mappings();
    // The dialog host is captured by raw pointer, so it must outlive the blocking task.
    winport::FileDialogHost* host = &profile_command_dialogs(deps);
    run.run_blocking(call, std::move(guarded), [host, installed = std::move(installed)]() mutable -> MappingOutcome {
      FileDialogOutcome picked = settings::pick_button_mapping_export_path(*host);
      // A cancelled dialog ends as Cancelled; a failed dialog's text becomes the failure.
      if (picked.kind == FileDialogOutcome::Kind::cancelled) return Cancelled{};
      if (picked.kind == FileDialogOutcome::Kind::failed) return std::move(picked.text);
      // The mappings read before the task are the ones written to the picked path.
      auto written = profiles::export_mapping_configuration_file(picked.text, std::move(installed));
      if (!written) return std::move(written.error());
      return Written{};
    });
  });

  registry.add_deferred("import_button_mapping_configuration", [deps](const CommandCall& call, Responder reply) {
    MappingRun run(deps, kImportLines);
    Responder guarded = run.start(call, std::move(reply));
    auto target = mapping_target(deps);
    if (!target) return run.finish(std::move(target.error()), std::move(guarded));
    winport::FileDialogHost* host = &profile_command_dialogs(deps);
    run.run_blocking(call, std::move(guarded), [host, t = std::move(*target)]() -> MappingOutcome {
      FileDialogOutcome picked = settings::pick_button_mapping_import_path(*host);
      if (picked.kind == FileDialogOutcome::Kind::cancelled) return Cancelled{};
      if (picked.kind == FileDialogOutcome::Kind::failed) return std::move(picked.text);
      // The store-layer result for the picked path becomes the outcome; on success the answer is
      // the stored mappings.
      return mapping_outcome_of(profiles::import_button_mappings(t.store, *t.platform, picked.text));
    });
  });
}

void register_action_test_commands(CommandRegistry& registry, const ProfileCommandDeps& deps) {
  registry.add_typed_deferred<model::RemoteButton, model::ButtonTrigger>(
      "test_button_mapping",
      [deps](const CommandCall& call, Responder reply, model::RemoteButton button, model::ButtonTrigger trigger) {
        // This command writes no log lines: a missing platform, or no action found for this button
        // and trigger, rejects at once.
        auto platform = require_ready(deps.platform);
        if (!platform) return reply.reject(platform.error());
        auto action = profiles::action_under_test(**platform, button, trigger);
        if (!action) return reply.reject(action.error());
        // A task failure is worded with the action's prefix, followed by the failure's
        // description.
        const TaskFailureText failure{.text = profiles::action_test_failure_prefix(*action), .with_description = true};
        call.blocking(
            std::move(reply), failure,
            [p = std::move(*platform), a = std::move(*action)] { return profiles::run_action_test(*p, a); },
            [](base::Expected<model::SendInputStatus, std::string> status, Responder reply) {
              // The input send status is answered as JSON, and a status error rejects with its
              // text.
              if (!status) return reply.reject(status.error());
              reply.answer(json_result(*status));
            });
      });

  registry.add_typed<model::ButtonMappings>(
      "validate_configuration_buttons", [](const CommandCall&, model::ButtonMappings mappings) -> BodyResult {
        // Needs neither platform nor store; the answer is the validated value, not the input.
        auto validated = profiles::validate_configuration_buttons(std::move(mappings));
        if (!validated) return base::fail(std::move(validated.error()));
        return json_result(*validated);
      });
}

void register_remote_profile_commands(CommandRegistry& registry, const ProfileCommandDeps& deps) {
  registry.add_typed<std::string>("get_remote_profile", [deps](const CommandCall&, std::string model_id) -> BodyResult {
    // Reads from the settings store only; the platform is not needed.
    auto store = require_ready(deps.settings_store);
    if (!store) return base::fail(std::move(store.error()));
    auto snapshot = profiles::get_remote_profile(*store, model_id);
    if (!snapshot) return base::fail(std::move(snapshot.error()));
    return json_result(*snapshot);
  });

  registry.add_typed<std::string, std::uint64_t, model::Profile>(
      "save_remote_profile",
      [deps](const CommandCall&, std::string model_id, std::uint64_t revision, model::Profile profile) -> BodyResult {
        // A missing scene-context function reports not ready, the same as a context that cannot be
        // built.
        if (!deps.scene_context) return base::fail(std::string(kStateNotReady));
        auto context = deps.scene_context();
        if (!context) return base::fail(std::move(context.error()));
        auto saved = profiles::save_remote_profile(*context, std::move(model_id), revision, std::move(profile));
        if (!saved) return base::fail(std::move(saved.error()));
        return json_result(*saved);
      });

  registry.add_typed<std::optional<std::string>>(
      "pending_remote_scenes", [deps](const CommandCall&, std::optional<std::string> complete) -> BodyResult {
        if (!deps.configuration_folder) return base::fail(std::string(kStateNotReady));
        auto folder = deps.configuration_folder();
        if (!folder) return base::fail(std::move(folder.error()));
        // The optional `complete` is passed on unchanged, together with the log sink.
        auto staged = profiles::pending_remote_scenes(*folder, complete, deps.log);
        if (!staged) return base::fail(std::move(staged.error()));
        // The outer result holds the error; an empty inner value means nothing is staged and
        // answers null.
        if (!*staged) return null_result();
        return json_result(**staged);
      });
}

}  // namespace

ProfileCommandDeps app_profile_command_deps(const AppHandle& app) {
  ProfileCommandDeps deps;
  // Null until the application state exists, which require_ready reports as not ready.
  deps.platform = [app]() -> std::shared_ptr<PlatformBackend> {
    std::shared_ptr<AppState> state = app.state();
    return state ? state->platform : nullptr;
  };
  deps.settings_store = [app]() -> std::optional<settings::SettingsStore> {
    std::shared_ptr<AppState> state = app.state();
    if (!state) return std::nullopt;
    return state->settings;
  };
  deps.scene_context = [app] { return profiles::scene_context(app); };
  deps.configuration_folder = [app]() -> base::Expected<std::filesystem::path, std::string> {
    // Without a shell there is no configuration identifier, so the folder cannot be resolved.
    if (!app.has_shell()) return base::fail(std::string(kStateNotReady));
    // The folder is resolved from the environment and the shell's configuration identifier; on
    // failure only the error's message is passed on.
    auto folder = resolve_config_dir(app.env().env, app.shell().context().config.identifier);
    if (!folder) return base::fail(std::move(folder.error().message));
    return std::move(*folder);
  };
  deps.log = [app](std::string line) { app.log(std::move(line)); };
  // Points into the application's environment, so that environment must outlive the deps.
  deps.clock = &app.env().clock_ref();
  return deps;
}

// All three groups share the same deps; each lambda captures its own copy of them.
void register_profile_commands(CommandRegistry& registry, ProfileCommandDeps deps) {
  register_remote_profile_commands(registry, deps);
  register_mapping_commands(registry, deps);
  register_action_test_commands(registry, deps);
}

}  // namespace quelto::app::commands
