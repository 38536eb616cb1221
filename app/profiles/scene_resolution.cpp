/*
 * Picks, creates and edits the scenes of a profile held by value. Rules map a foreground program
 * to a scene. Application schemes are scenes with an overrides set: resolve_inherited_scenes
 * rebuilds their actions from the fallback scene plus the cells they own, so each edit of a
 * scheme's cell must be recorded in overrides. normalize_profile validates the profile, checks
 * bindings, unifies the enabled flag and resolves inheritance before the profile is stored.
 */
#include "app/profiles/scene_resolution.h"

#include <cstddef>
#include <set>
#include <stdexcept>

#include "app/profiles/bindings_check.h"
#include "app/profiles/profile_validation.h"
#include "base/ascii.h"
#include "base/unicode.h"
#include "quelto-windows/keys/button_bindings.h"

namespace quelto::app::profiles {
namespace {

// Length cap in Unicode scalar values, applied before any " (n)" suffix, so a suffixed name can be
// longer.
constexpr std::size_t kSchemeNameChars = 32;
constexpr model::ButtonTrigger kTriggers[] = {model::ButtonTrigger::single, model::ButtonTrigger::double_,
                                              model::ButtonTrigger::long_};

model::Scene* scene_by_id(model::Profile& profile, std::string_view id) {
  for (model::Scene& s : profile.scenes) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

const model::Scene* scene_by_id(const model::Profile& profile, std::string_view id) {
  return scene_by_id(const_cast<model::Profile&>(profile), id);
}

// The first `count` Unicode scalar values of `text`.
std::string first_chars(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  // Each decode steps i past one scalar value, so the cut falls on a character boundary.
  for (std::size_t n = 0; n < count && i < text.size(); ++n) (void)base::decode_utf8(text, i);
  return std::string(text.substr(0, i));
}

bool scene_name_taken(const model::Profile& profile, std::string_view name) {
  for (const model::Scene& s : profile.scenes) {
    if (base::unicode_trim(s.name) == name) return true;
  }
  return false;
}

// Rule ids count too, because a rule created by ensure_app_scheme takes its scheme's id.
bool scheme_id_taken(const model::Profile& profile, std::string_view id) {
  for (const model::Scene& s : profile.scenes) {
    if (s.id == id) return true;
  }
  for (const model::Rule& r : profile.rules) {
    if (r.id == id) return true;
  }
  return false;
}

std::string scheme_name(const model::Profile& profile, std::string_view exe, std::string_view display_name) {
  std::string base_name = base::unicode_trim(display_name);
  if (base_name.empty()) {
    std::string_view stem = exe;
    while (stem.ends_with(".exe")) stem.remove_suffix(4);
    base_name = std::string(stem);
  }
  base_name = first_chars(base_name, kSchemeNameChars);
  std::string name = base_name;
  // Numbering starts at 2: with "Editor" and "Editor (2)" taken, the loop yields "Editor (3)".
  for (std::size_t n = 2; scene_name_taken(profile, name); ++n) {
    name = base_name + " (" + std::to_string(n) + ")";
  }
  return name;
}

}  // namespace

std::optional<std::string_view> scene_for_foreground(const model::Profile& profile, std::string_view exe,
                                                     std::string_view window_class) {
  // A locked profile, or one with no enabled rule, yields none rather than the fallback scene.
  if (profile.locked) return std::nullopt;
  bool any_enabled = false;
  for (const model::Rule& r : profile.rules) any_enabled = any_enabled || r.enabled;
  if (!any_enabled) return std::nullopt;
  // A rule naming this window class wins over a whole-program rule even when listed later;
  // executables compare ignoring ASCII case.
  for (const model::Rule& r : profile.rules) {
    if (r.enabled && base::equals_ignoring_ascii_case(r.executable, exe) && !r.window_class.empty() &&
        r.window_class == window_class) {
      return std::string_view(r.scene);
    }
  }
  for (const model::Rule& r : profile.rules) {
    if (r.enabled && base::equals_ignoring_ascii_case(r.executable, exe) && r.window_class.empty()) {
      return std::string_view(r.scene);
    }
  }
  return std::string_view(profile.fallback_scene);
}

const model::ButtonMappings& validated_scene(const model::Profile& profile) {
  const model::Scene* current = scene_by_id(profile, profile.active_scene);
  // A validated profile always has its current scene.
  if (current == nullptr) throw std::logic_error("current scene missing from a validated profile");
  return current->mappings;
}

base::Expected<void, std::string> set_scene_action(model::Profile& profile, std::string_view scene_id,
                                                   model::RemoteButton button, model::ButtonTrigger trigger,
                                                   model::ButtonAction action) {
  model::Scene* scene = scene_by_id(profile, scene_id);
  if (scene == nullptr) return base::fail(std::string("按键场景不存在"));
  model::cell(scene->mappings.actions[button], trigger) = std::move(action);
  // In an application scheme the trigger becomes owned, so resolve_inherited_scenes keeps this
  // action instead of the global one.
  if (scene->overrides) (*scene->overrides)[button].insert(trigger);
  return {};
}

base::Expected<std::pair<std::string, bool>, std::string> ensure_app_scheme(model::Profile& profile,
                                                                            std::string_view exe,
                                                                            std::string_view display_name) {
  model::Rule* rule = nullptr;
  for (model::Rule& r : profile.rules) {
    if (r.window_class.empty() && base::equals_ignoring_ascii_case(r.executable, exe)) {
      rule = &r;
      break;
    }
  }
  // A rule already on its own non-fallback scene keeps it and returns (scene id, false) with
  // nothing changed; a scene shared with another rule is copied instead, so the other rules keep
  // their scene.
  if (rule != nullptr && rule->scene != profile.fallback_scene) {
    bool shared = false;
    for (const model::Rule& r : profile.rules) shared = shared || (&r != rule && r.scene == rule->scene);
    if (!shared) return std::pair{rule->scene, false};
  }
  const std::string base_id = rule != nullptr ? rule->scene : profile.fallback_scene;
  const model::Scene* base_scene = scene_by_id(profile, base_id);
  if (base_scene == nullptr) return base::fail(std::string("应用方案不存在"));

  model::Scene scheme = *base_scene;
  scheme.name = scheme_name(profile, exe, display_name);
  // Example: at revision 7 with "voice-app-7" already a scene or rule id, the id becomes
  // "voice-app-7_".
  scheme.id = "voice-app-" + std::to_string(profile.revision);
  while (scheme_id_taken(profile, scheme.id)) scheme.id += '_';
  // A copy of the fallback scene starts with an empty overrides set, so it inherits every global
  // cell until one is set; a copy of another scene keeps that scene's overrides.
  if (base_id == profile.fallback_scene) scheme.overrides.emplace();
  const std::string id = scheme.id;
  const std::string name = scheme.name;
  profile.scenes.push_back(std::move(scheme));

  if (rule != nullptr) {
    rule->scene = id;
    rule->name = name;
  } else {
    bool any_enabled = false;
    for (const model::Rule& r : profile.rules) any_enabled = any_enabled || r.enabled;
    // With no rule enabled before, the profile is also unlocked, since scene_for_foreground
    // returns none for a locked profile.
    if (!any_enabled) profile.locked = false;
    profile.rules.push_back(model::Rule{
        .id = id, .name = name, .enabled = true, .executable = std::string(exe), .window_class = {}, .scene = id});
  }
  return std::pair{id, true};
}

base::Expected<void, std::string> set_active_scene_mappings(model::Profile& profile, model::ButtonMappings mappings) {
  model::Scene* current = scene_by_id(profile, profile.active_scene);
  if (current == nullptr) return base::fail(std::string("当前场景不存在"));
  if (current->overrides) {
    std::set<model::RemoteButton> buttons;
    for (const auto& [b, cells] : current->mappings.actions) buttons.insert(b);
    for (const auto& [b, cells] : mappings.actions) buttons.insert(b);
    for (const model::RemoteButton b : buttons) {
      for (const model::ButtonTrigger t : kTriggers) {
        // Resolved actions are compared per gesture. Example: if X single goes from A to B,
        // X/single joins the overrides; a cell later changed back stays marked.
        if (windows::resolve_gesture_action(current->mappings, b, t) != windows::resolve_gesture_action(mappings, b, t)) {
          (*current->overrides)[b].insert(t);
        }
      }
    }
  }
  current->mappings = std::move(mappings);
  return {};
}

base::Expected<void, std::string> normalize_profile(model::Profile& next, const model::Profile& stored) {
  if (auto valid = validate_profile(next); !valid) return valid;
  bool enabled = true;
  // A scene switch carries the old current scene's enabled flag over and appends each of its
  // picked applications whose path the target lacks; if the stored current scene is missing, the
  // target's own flag is used.
  if (next.active_scene != stored.active_scene) {
    const model::Scene* old_current = scene_by_id(stored, stored.active_scene);
    model::Scene* target = scene_by_id(next, next.active_scene);
    if (target == nullptr) return base::fail(std::string("场景不存在"));
    if (old_current != nullptr) {
      enabled = old_current->mappings.enabled;
      for (const model::CustomAppPick& app : old_current->mappings.applications) {
        bool present = false;
        for (const model::CustomAppPick& have : target->mappings.applications) present = present || have.path == app.path;
        if (!present) target->mappings.applications.push_back(app);
      }
    } else {
      enabled = target->mappings.enabled;
    }
  } else {
    enabled = validated_scene(next).enabled;
  }
  for (model::Scene& scene : next.scenes) {
    // Each scene's bindings are replaced by their checked form; a failure returns at once, with
    // earlier scenes already rewritten.
    auto checked = check_bindings(std::move(scene.mappings));
    if (!checked) return base::fail(std::move(checked.error()));
    scene.mappings = std::move(*checked);
    scene.mappings.enabled = enabled;
  }
  resolve_inherited_scenes(next);
  return {};
}

void resolve_inherited_scenes(model::Profile& profile) {
  const model::Scene* global = scene_by_id(profile, profile.fallback_scene);
  if (global == nullptr) return;
  // Copied up front so that rewriting scenes in the loop, the fallback one included, cannot change
  // what later scenes inherit.
  const auto global_actions = global->mappings.actions;
  for (model::Scene& scene : profile.scenes) {
    if (!scene.overrides) continue;
    // Example: if global X single is A and the scheme owns only X/double with B, the result has X
    // single A and X double B; the scheme's other own cells are dropped.
    auto actions = global_actions;
    for (const auto& [button, triggers] : *scene.overrides) {
      const model::ButtonActionsCells own = windows::lookup_button_actions(scene.mappings, button);
      model::ButtonActionsCells& cells = actions[button];
      for (const model::ButtonTrigger t : triggers) model::cell(cells, t) = model::cell(own, t);
    }
    scene.mappings.actions = std::move(actions);
  }
}

model::RemoteModel engine_model_for(std::string_view model_id) {
  if (model_id == "rc003") return model::RemoteModel::rc003;
  if (model_id == "g10") return model::RemoteModel::g10;
  return model::RemoteModel::rc001;
}

// True when both or neither is "g10": "rc001" and "rc003" share an engine, "g10" and "rc001" do
// not.
bool shares_engine(std::string_view a, std::string_view b) { return (a == "g10") == (b == "g10"); }

}  // namespace quelto::app::profiles
