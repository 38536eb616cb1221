/*
 * Handles a voice control request, a JSON object whose string `action` picks one of a fixed set of
 * actions, against a table of injected dependencies. Reading actions are answered at once. Every
 * other request, an unknown action included, must first pass the change guards (permission file,
 * settings switch, fresh expiry stamp) before it is dispatched or refused as unsupported. Changing
 * actions validate their own members, hand the result to the matching dependency and reply with a
 * one-member object built from what that dependency returned. modules_with_change derives a module
 * set with the chosen module's dependencies switched on.
 */
#include "app/voice/voice_control.h"

#include <chrono>
#include <utility>

#include "base/json/record.h"
#include "base/log_sink.h"

namespace quelto::app::voice {

namespace json = base::json;

namespace {

// Wraps one value in an object, the shape of every successful reply built here.
json::Value single_member(std::string key, json::Value value) {
  json::Object o;
  o.set(std::move(key), std::move(value));
  return o;
}

const json::Value* member(const json::Value& request, std::string_view key) { return request.get(key); }

// The value tree of a record: a generic value, so its objects come out key-sorted.
template <class T>
json::Value tree(const T& v) {
  return json::to_value(v);
}

// --- reading actions ----------------------------------------------------------------------

JsonResult update_get(const VoiceControlDeps& deps) {
  // current_version is empty when no app_version dependency is set. An exe path without a usable
  // parent, such as a bare name or "/", is invalid.
  json::Object o;
  o.set("current_version", deps.app_version ? deps.app_version() : std::string());
  std::optional<std::filesystem::path> exe = deps.current_exe ? deps.current_exe() : std::nullopt;
  if (!exe) return base::fail(std::string(kInstallDirUnreadable));
  if (!exe->has_parent_path() || exe->parent_path() == *exe) return base::fail(std::string(kInstallDirInvalid));
  o.set("install_dir", exe->parent_path().string());
  return json::Value(std::move(o));
}

// --- the change guards --------------------------------------------------------------------

base::Expected<void, std::string> pass_change_guards(const VoiceControlDeps& deps, const json::Value& request) {
  auto permissions = deps.load_permissions();
  if (!permissions) return base::fail(std::move(permissions).error());
  if (!permissions->settings) return base::fail(std::string(kVoiceSettingsOff));
  // Only a non-negative integer literal is a stamp; anything else is 0 and so stale.
  std::uint64_t expires_at = 0;
  if (const json::Value* v = member(request, "expires_at")) {
    if (const std::uint64_t* u = v->if_u64()) expires_at = *u;
  }
  // Falls back to the default clock when none is injected.
  base::Clock& clock = deps.clock ? *deps.clock : base::default_clock();
  const auto since_epoch = clock.wall_now().time_since_epoch();
  // A wall clock before the epoch gives no non-negative seconds count to compare against, so
  // changes are refused.
  if (since_epoch < base::Clock::Duration::zero()) return base::fail(std::string(kClockUnavailable));
  const auto now = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
  // The stamp must satisfy now < expires_at <= now + window. With now = 1000 and a 30-second
  // window, stamps 1001 through 1030 pass, 1000 and 1031 fail, and a missing stamp (0) always
  // fails.
  if (!(now < expires_at && expires_at <= now + kRequestWindowSeconds)) {
    return base::fail(std::string(kRequestExpired));
  }
  return {};
}

// --- changing actions ---------------------------------------------------------------------

JsonResult display_set(const VoiceControlDeps& deps, const json::Value& request) {
  const json::Value* theme_value = member(request, "theme");
  if (theme_value == nullptr) return base::fail(std::string(kThemeInvalid));
  auto theme = json::decode_value<model::ThemePreference>(*theme_value);
  if (!theme) return base::fail(std::string(kThemeInvalid));
  // The theme is saved first; if that fails, neither the window theme nor the event is touched.
  if (auto saved = deps.save_theme(*theme); !saved) return base::fail(std::move(saved).error());
  if (deps.set_window_theme) deps.set_window_theme(*theme);
  // The reply uses the sorted value tree, while the event uses the encoded text of the same theme.
  const json::Value name = tree(*theme);
  auto payload = json::encode(*theme);
  // A missing emitter, a failed encoding or a refused event all return the refresh error, although
  // the theme is already saved and applied. The log line is written only past this point.
  if (!deps.emit || !payload || !deps.emit("mivora-display-changed", *payload)) {
    return base::fail(std::string(kThemeRefreshFailed));
  }
  base::log_to(deps.log, "voice_settings action=display_saved");
  return single_member("theme", name);
}

JsonResult modules_set(const VoiceControlDeps& deps, const json::Value& request) {
  const json::Value* module_value = member(request, "module");
  if (module_value == nullptr || !module_value->is_string()) return base::fail(std::string(kModuleMissing));
  const json::Value* enabled_value = member(request, "enabled");
  if (enabled_value == nullptr || !enabled_value->is_bool()) return base::fail(std::string(kEnabledMissing));
  // The change is derived from current_modules, not from the snapshot that modules_get reads.
  auto requested = modules_with_change(deps.current_modules(), *module_value->as_string(), *enabled_value->as_bool());
  if (!requested) return base::fail(std::move(requested).error());
  // The reply and the event carry what apply_modules returned, which may differ from the set
  // requested.
  auto applied = deps.apply_modules(*requested);
  if (!applied) return base::fail(std::move(applied).error());
  // The event's delivery result is ignored here, unlike in display_set.
  if (auto payload = json::encode(*applied); payload && deps.emit) (void)deps.emit(kModulesChangedEvent, *payload);
  return single_member("modules", tree(*applied));
}

JsonResult vox3_set(const VoiceControlDeps& deps, const json::Value& request) {
  // Bindings are read before the request is checked, so a read failure is reported first.
  auto current = deps.get_vox3_bindings();
  if (!current) return base::fail(std::move(current).error());
  const json::Value* trigger_value = member(request, "trigger");
  if (trigger_value == nullptr || !trigger_value->is_string()) return base::fail(std::string(kTriggerMissing));
  const std::string& trigger = *trigger_value->as_string();
  if (trigger != "single" && trigger != "double" && trigger != "long") return base::fail(std::string(kTriggerNotBKey));
  // The trigger's entry is replaced in the current bindings' value tree, and a missing binding
  // becomes null. Decoding back then refuses a missing or wrongly typed binding as malformed.
  json::Value bindings = tree(*current);
  const json::Value* binding = member(request, "binding");
  bindings.as_object()->set(trigger, binding != nullptr ? *binding : json::Value(nullptr));
  auto changed = json::decode_value<model::vox3::Bindings>(bindings);
  if (!changed) return base::fail(std::string(kBindingsMalformed));
  auto stored = deps.set_vox3_bindings(*changed);
  if (!stored) return base::fail(std::move(stored).error());
  return single_member("bindings", tree(*stored));
}

}  // namespace

base::Expected<model::Modules, std::string> modules_with_change(const model::Modules& current, std::string_view module,
                                                                bool enabled) {
  // Works on the record's value tree so the module name can be looked up as a key; an unknown or
  // wrongly cased name is refused before anything changes.
  json::Value set = json::to_value(current);
  json::Object& switches = *set.as_object();
  if (!switches.contains(module)) return base::fail(std::string(kModuleUnknown));
  if (module == "radezer" && !enabled) return base::fail(std::string(kAssistantOffByVoice));
  switches.set(std::string(module), enabled);
  // Switching a module on also switches on what it needs. Switching it off clears only the module
  // itself, so its dependencies stay on.
  if (enabled) {
    auto on = [&](std::initializer_list<const char*> names) {
      for (const char* n : names) switches.set(n, true);
    };
    if (module == "home" || module == "cloud_automation") on({"cloud"});
    if (module == "automation") on({"radezer", "mcp", "cloud"});
    if (module == "group_watch") on({"radezer", "wechat"});
    if (module == "attendance") on({"cloud", "radezer", "mcp"});
  }
  // automation and cloud_automation move together in both directions.
  if (module == "automation") switches.set("cloud_automation", enabled);
  auto back = json::decode_value<model::Modules>(set);
  if (!back) return base::fail(std::string(kModulesMalformed));
  return *back;
}

JsonResult handle_voice_control_request(const VoiceControlDeps& deps, const json::Value& request) {
  const json::Value* action_value = member(request, "action");
  // A missing or non-string action leaves name empty and known false. That matches no action
  // below, so the request ends at the unsupported refusal once it passes the guards.
  const std::string* action = action_value != nullptr ? action_value->as_string() : nullptr;
  const std::string_view name = action != nullptr ? std::string_view(*action) : std::string_view();
  const bool known = action != nullptr;

  // Reading actions are handled before the guards, so they need neither the settings permission
  // nor a stamp.
  if (known && name == "vox3_get") {
    auto bindings = deps.get_vox3_bindings();
    if (!bindings) return base::fail(std::move(bindings).error());
    return single_member("bindings", tree(*bindings));
  }
  if (known && name == "update_get") return update_get(deps);
  if (known && name == "display_get") {
    auto settings = deps.load_settings();
    if (!settings) return base::fail(std::move(settings).error());
    return single_member("theme", tree(settings->theme_preference));
  }
  if (known && name == "modules_get") return single_member("modules", tree(deps.modules_snapshot()));
  if (known && name == "microphone_get") return deps.microphone_status();

  // Every request that is not a read passes through here, so an unknown action with a stale stamp
  // is refused as expired rather than as unsupported.
  if (auto guards = pass_change_guards(deps, request); !guards) return base::fail(std::move(guards).error());

  if (known && name == "dictation_setup_set") return deps.open_dictation_setup_page();
  if (known && name == "microphone_set") return deps.apply_microphone(request);
  if (known && name == "display_set") return display_set(deps, request);
  if (known && name == "modules_set") return modules_set(deps, request);
  if (known && name == "vox3_set") return vox3_set(deps, request);
  return base::fail(std::string(kUnsupportedAction));
}

}  // namespace quelto::app::voice
