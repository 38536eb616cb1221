/*
 * Registers the T1 and Q5 commands and defines the per-model task bodies they call. Both mapping
 * tasks parse the action word, then either load the model's store or write a given or default set
 * through store_model_mappings. The Q5 task also makes a written set the live bindings. Small
 * factories build the mapping commands and the consumer switches, so each pair shares one body.
 * The deps live in one shared copy whose getters are asked for the store and platform on each
 * call.
 */
#include "app/commands/t1q5_commands.h"

#include <utility>

#include "app/components/download_job.h"
#include "app/profiles/default_mappings.h"
#include "app/profiles/mapping_file.h"
#include "app/profiles/model_stores.h"
#include "app/services/not_available.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/log_sink.h"
#include "quelto-windows/keys/button_bindings.h"
#include "quelto-windows/keys/q5_mapping.h"
#include "quelto-windows/keys/t1_consumer_mapping.h"
#include "winport/runtime.h"

namespace quelto::app::commands {

using quelto::model::ButtonMappings;

namespace {

// The set a save or reset stores, or the failure that ends the command before any write.
enum class ModelMappingAction { load, save, reset, invalid };

// Matching is exact and case-sensitive, so "Load" or an empty string gives invalid.
ModelMappingAction model_mapping_action(const std::string& action) {
  if (action == "load") return ModelMappingAction::load;
  if (action == "save") return ModelMappingAction::save;
  if (action == "reset") return ModelMappingAction::reset;
  return ModelMappingAction::invalid;
}

// The inverse of model_mapping_action, used in logs. An unrecognised action logs as invalid, not
// as the caller's word.
std::string_view model_mapping_action_word(ModelMappingAction a) {
  switch (a) {
    case ModelMappingAction::load: return "load";
    case ModelMappingAction::save: return "save";
    case ModelMappingAction::reset: return "reset";
    case ModelMappingAction::invalid: break;
  }
  return "invalid";
}

base::Expected<ButtonMappings, std::string> store_model_mappings(const settings::SettingsStore& model_store,
                                                           ButtonMappings mappings) {
  // The apply call yields a pair, and only its second member, the stored set, is returned.
  auto stored = profiles::apply_button_mapping_configuration(model_store, std::move(mappings));
  if (!stored) return base::fail(std::move(stored).error());
  return std::move(stored->second);
}

// The body of one model's mapping-store command.
using MappingConfigurationTask = base::Expected<ButtonMappings, std::string> (*)(
    const settings::SettingsStore& store, const std::string& action, std::optional<ButtonMappings> mappings,
    const LogSink& log);

std::string windows_runtime_failure_text(const winport::WinError& error) {
  // Prefers the error's own message and falls back to text() when that message is empty.
  return error.message.empty() ? error.text() : error.message;
}

}  // namespace

base::Expected<ButtonMappings, std::string> t1_mapping_configuration_task(const settings::SettingsStore& store,
                                                                         const std::string& action,
                                                                         std::optional<ButtonMappings> mappings,
                                                                         const LogSink& log) {
  const ModelMappingAction a = model_mapping_action(action);
  // For T1, a save without mappings fails before the switch, with nothing written and nothing
  // logged.
  if (a == ModelMappingAction::save && !mappings) return base::fail(std::string(kMissingT1ConfigText));
  // The result starts as the unknown-action failure, which is what an invalid action returns.
  base::Expected<ButtonMappings, std::string> result = base::fail(std::string(kUnknownT1ActionText));
  switch (a) {
    case ModelMappingAction::load:
      result = profiles::load_t1_store(store);
      break;
    case ModelMappingAction::save:
      result = store_model_mappings(profiles::t1_settings_store(store), std::move(*mappings));
      break;
    case ModelMappingAction::reset:
      result = store_model_mappings(profiles::t1_settings_store(store), profiles::t1_default_mappings());
      break;
    case ModelMappingAction::invalid:
      break;
  }
  // Every T1 outcome except a save without mappings is logged. The line records the parsed action
  // word and only whether the call succeeded.
  base::log_to(log, "t1_mapping draft=true action=" + std::string(model_mapping_action_word(a)) +
                        " result=" + (result ? "saved_or_loaded" : "failed"));
  return result;
}

base::Expected<ButtonMappings, std::string> q5_mapping_configuration_task(const settings::SettingsStore& store,
                                                                         const std::string& action,
                                                                         std::optional<ButtonMappings> mappings,
                                                                         const LogSink& log) {
  const ModelMappingAction a = model_mapping_action(action);
  base::Expected<ButtonMappings, std::string> result = base::fail(std::string(kUnknownQ5ActionText));
  switch (a) {
    case ModelMappingAction::load:
      result = profiles::load_q5_store(store);
      break;
    case ModelMappingAction::save:
      // Q5 checks for missing mappings inside the save case, but it likewise returns before any
      // log line.
      if (!mappings) return base::fail(std::string(kMissingQ5ConfigText));
      result = store_model_mappings(profiles::q5_settings_store(store), std::move(*mappings));
      break;
    case ModelMappingAction::reset:
      result = store_model_mappings(profiles::q5_settings_store(store), profiles::q5_default_mappings());
      break;
    case ModelMappingAction::invalid:
      break;
  }
  // Failed loads, saves and resets, and unknown actions, return here unlogged. Only successes
  // reach the Q5 log.
  if (!result) return result;
  if (a != ModelMappingAction::load) {
    // The stored set becomes the live bindings; a refusal keeps the file and the old table.
    if (auto applied = windows::apply_button_bindings(*result); !applied) return base::fail(std::move(applied).error());
  }
  // Unlike the T1 log, this line carries the caller's raw action text.
  base::log_to(log, "q5_configuration action=" + action + " result=ok independent=true");
  return result;
}

base::Expected<quelto::model::Q5DeviceStatus, std::string> q5_device_status_task(const LogSink& log) {
  // The empty failure is only a starting value; every branch below assigns the result.
  base::Expected<quelto::model::Q5DeviceStatus, std::string> result = base::fail(std::string());
  // The runtime is initialised multithreaded only around the probe and uninitialised before the
  // probe's result is examined. If initialisation fails, no probe runs and no uninitialise is
  // called.
  auto initialised = winport::ro_initialize_multithreaded();
  if (!initialised) {
    result = base::fail(windows_runtime_failure_text(initialised.error()));
  } else {
    auto probed = windows::probe_q5_device();
    winport::ro_uninitialize();
    if (probed) {
      result = *probed;
    } else {
      result = base::fail(windows_runtime_failure_text(probed.error()));
    }
  }
  // Only success or failure is logged, not the status itself.
  base::log_to(log, std::string("q5_status read_only=true result=") + (result ? "ok" : "failed"));
  return result;
}

void register_t1q5_commands(CommandRegistry& registry, T1Q5CommandDeps deps) {
  auto shared = std::make_shared<const T1Q5CommandDeps>(std::move(deps));

  // Needs no deps and answers the current key status as JSON.
  registry.add_call("get_q5_keys_status",
                    [](const CommandCall&) -> BodyResult { return json_result(windows::q5_keys_status()); });

  // The two per-model stores: the same body over its model's task.
  auto configuration = [shared](MappingConfigurationTask task) {
    // The body captures the shared deps and the task pointer. The store is asked for on each call,
    // and a store that is not ready fails before the task runs.
    return [shared, task](const CommandCall&, std::string action, std::optional<ButtonMappings> mappings) -> BodyResult {
      auto store = require_ready(shared->settings_store);
      if (!store) return base::fail(std::move(store).error());
      auto done = task(*store, action, std::move(mappings), shared->log);
      if (!done) return base::fail(std::move(done).error());
      return json_result(*done);
    };
  };
  // T1 and Q5 share this body and differ only in the task pointer passed in.
  registry.add_typed<std::string, std::optional<ButtonMappings>>("t1_mapping_configuration",
                                                                 configuration(t1_mapping_configuration_task));
  registry.add_typed<std::string, std::optional<ButtonMappings>>("q5_mapping_configuration",
                                                                 configuration(q5_mapping_configuration_task));

  // The two consumer-mapping switches: null reads the worker's state, a value switches it.
  auto consumer_switch = [](bool (*state)(), base::Expected<bool, std::string> (*switch_to)(bool)) {
    // With no argument, the body answers state(). With a value, it answers what switch_to reports,
    // so a call with true answers switch_to(true)'s result, which need not be true.
    return [state, switch_to](const CommandCall&, std::optional<bool> enabled) -> BodyResult {
      if (!enabled) return json_result(state());
      auto now = switch_to(*enabled);
      if (!now) return base::fail(std::move(now).error());
      return json_result(*now);
    };
  };
  registry.add_typed<std::optional<bool>>(
      "t1_consumer_mapping_test",
      consumer_switch(windows::t1_consumer_mapping_state, windows::switch_t1_consumer_mapping));
  registry.add_typed<std::optional<bool>>(
      "q5_consumer_mapping", consumer_switch(windows::q5_consumer_mapping_state, windows::switch_q5_consumer_mapping));

  registry.add_call("q5_device_status", [shared](const CommandCall&) -> BodyResult {
    // The probe runs on the calling thread, inside this body.
    auto status = q5_device_status_task(shared->log);
    if (!status) return base::fail(std::move(status).error());
    // Handed out as a value tree: its members sorted.
    return base::json::to_compact(base::json::to_value(*status));
  });

  registry.add_typed<bool>("set_q5_keys_enabled", [shared](const CommandCall&, bool enabled) -> BodyResult {
    if (enabled) {
      // Enabling first makes sure the remote component is ready, using the injected download or
      // else the default job. Disabling skips this step. A failing download on true is replied
      // before the store or platform is asked for.
      auto ready = shared->download_component ? shared->download_component("remote")
                                              : components::run_component_download_job("remote");
      if (!ready) return base::fail(std::move(ready).error());
    }
    auto store = require_ready(shared->settings_store);
    if (!store) return base::fail(std::move(store).error());
    auto platform = require_ready(shared->platform);
    if (!platform) return base::fail(std::move(platform).error());
    // Because of this order, a build without the takeover task reports the not-available message
    // only after the store and platform are ready.
    if (!shared->q5_auto_mapping) return services::not_available_message("the Q5 key takeover switch");
    // The platform pointer is moved into the task, while the store is passed by reference.
    auto status = shared->q5_auto_mapping(enabled, std::move(*platform), *store);
    if (!status) return base::fail(std::move(status).error());
    return json_result(*status);
  });
}

}  // namespace quelto::app::commands
