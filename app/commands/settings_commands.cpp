/*
 * Registers settings commands that take raw JSON arguments, decode each named argument themselves,
 * and return compact JSON text or the first failure message. The context is moved into one shared
 * const copy that every body captures. Bodies that need the store fetch it on each call through
 * state_store, so they see a state registered after this function runs. Each step's failure
 * returns at once, so later steps never run on a bad input.
 */
#include "app/commands/settings_commands.h"

#include <memory>
#include <string>
#include <utility>

#include "base/json/record.h"

namespace quelto::app::commands {

namespace json = base::json;

namespace {

using Reply = base::Expected<std::string, std::string>;

template <class T>
Reply encode_reply(const T& value) {
  // Every success becomes compact JSON text, and that text is the reply itself.
  return json::encode(value, json::Style::compact);
}

// The store of the application state. The dispatcher runs no command before setup has
// registered the state, so the failure is only reached by a body called too early.
base::Expected<settings::SettingsStore, std::string> state_store(const SettingsCommandContext& context) {
  // An empty getter and a getter that returns nullopt both end in the same message.
  std::optional<settings::SettingsStore> store = context.settings_store ? context.settings_store() : std::nullopt;
  if (!store) return base::fail(std::string("application state is not registered"));
  return std::move(*store);
}

settings::FeatureModuleState& module_state(const SettingsCommandContext& context) {
  // A null state pointer in the module environment falls back to the process-wide feature module
  // state.
  return context.modules.state != nullptr ? *context.modules.state : settings::feature_module_state();
}

}  // namespace

void register_settings_commands(CommandRegistry& registry, SettingsCommandContext context) {
  // The single shared copy keeps the context alive for every body, however long the registry
  // outlives this call.
  auto ctx = std::make_shared<const SettingsCommandContext>(std::move(context));

  registry.add("set_feature_modules", CommandKind::async, [ctx](const json::Value& args) -> Reply {
    // A missing or mistyped modules argument fails here, before change_feature_modules runs.
    auto requested = json::decode_arg<model::Modules>("set_feature_modules", "modules", args);
    if (!requested) return base::fail(std::move(requested).error());
    auto after = settings::change_feature_modules(*requested, ctx->modules);
    if (!after) return base::fail(std::move(after).error());
    return encode_reply(*after);
  });

  registry.add("get_local_attendance_available", CommandKind::sync, [ctx](const json::Value&) -> Reply {
    // This only reads the module state and never asks for the settings store, so it still answers
    // before the state is registered.
    return encode_reply(module_state(*ctx).local_attendance_available());
  });

  registry.add("get_launch_at_login", CommandKind::sync, [ctx](const json::Value&) -> Reply {
    return encode_reply(settings::get_launch_at_login(ctx->launch_at_login));
  });

  registry.add("set_launch_at_login", CommandKind::sync, [ctx](const json::Value& args) -> Reply {
    // The argument is decoded before the store is fetched. A bad argument therefore fails with its
    // own message even when the state is not registered.
    auto enabled = json::decode_arg<bool>("set_launch_at_login", "enabled", args);
    if (!enabled) return base::fail(std::move(enabled).error());
    auto store = state_store(*ctx);
    if (!store) return base::fail(std::move(store).error());
    auto applied = settings::set_launch_at_login(*store, *enabled, ctx->launch_at_login);
    if (!applied) return base::fail(std::move(applied).error());
    return encode_reply(*applied);
  });

  registry.add("get_subtitle_enabled", CommandKind::sync, [ctx](const json::Value&) -> Reply {
    auto store = state_store(*ctx);
    if (!store) return base::fail(std::move(store).error());
    auto enabled = settings::get_subtitle_enabled(*store);
    if (!enabled) return base::fail(std::move(enabled).error());
    return encode_reply(*enabled);
  });

  registry.add("get_theme_preference", CommandKind::async, [ctx](const json::Value& args) -> Reply {
    // An operationId is required even for a read. It is passed on with the store to the theme
    // environment.
    auto id = json::decode_arg<std::string>("get_theme_preference", "operationId", args);
    if (!id) return base::fail(std::move(id).error());
    auto store = state_store(*ctx);
    if (!store) return base::fail(std::move(store).error());
    auto preference = settings::get_theme_preference(*store, *id, ctx->theme);
    if (!preference) return base::fail(std::move(preference).error());
    return encode_reply(*preference);
  });

  registry.add("set_theme_preference", CommandKind::async, [ctx](const json::Value& args) -> Reply {
    auto preference = json::decode_arg<model::ThemePreference>("set_theme_preference", "preference", args);
    if (!preference) return base::fail(std::move(preference).error());
    // preference is decoded before operationId, so when both are bad the preference's error is the
    // one replied.
    auto id = json::decode_arg<std::string>("set_theme_preference", "operationId", args);
    if (!id) return base::fail(std::move(id).error());
    auto store = state_store(*ctx);
    if (!store) return base::fail(std::move(store).error());
    auto stored = settings::set_theme_preference(*store, *preference, *id, ctx->theme);
    if (!stored) return base::fail(std::move(stored).error());
    return encode_reply(*stored);
  });
}

}  // namespace quelto::app::commands
