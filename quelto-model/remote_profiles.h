#pragma once
// The records of the profile document remote-profiles-v2.json: per remote model a profile
// of named scenes, each a full mapping set with the VOX3 B-key presets, and the rules that
// pick a scene for the foreground application. Also the wrapper of the mapping
// configuration file of import and export, and the profile snapshot the front end gets.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "quelto-model/button_mappings.h"
#include "quelto-model/remote_button.h"
#include "quelto-model/vox3_bindings.h"

namespace quelto::model {

// The cells (button, trigger) an application scheme sets itself; the others follow the
// global scheme. Buttons and triggers iterate in their declared order.
using SceneOverrides = std::map<RemoteButton, std::set<ButtonTrigger>>;

struct Scene {
  std::string id;
  std::string name;
  ButtonMappings mappings;
  vox3::Bindings vox;  // absent on read: the VOX3 defaults
  // Present (even empty): the scene inherits from the profile's fallback scene.
  std::optional<SceneOverrides> overrides;

  friend bool operator==(const Scene&, const Scene&) = default;
};

struct Rule {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string executable;    // the foreground program's file name
  std::string window_class;  // empty: any window of the program
  std::string scene;         // the id of the scene the rule activates

  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Profile {
  std::uint64_t revision = 0;
  std::string active_scene;
  bool locked = false;
  std::string fallback_scene;
  std::vector<Scene> scenes;
  std::vector<Rule> rules;

  friend bool operator==(const Profile&, const Profile&) = default;
};

// The document root. `profiles` is keyed by the profile model ids, in byte order.
struct ProfileStore {
  std::uint32_t version = 0;
  std::string active_model;
  std::map<std::string, Profile> profiles;

  friend bool operator==(const ProfileStore&, const ProfileStore&) = default;
};

// One model's profile as read from the document, with the document's active model.
struct ProfileSnapshot {
  std::string model;
  std::string active_model;
  Profile profile;

  friend bool operator==(const ProfileSnapshot&, const ProfileSnapshot&) = default;
};

// The root of a mapping configuration file.
struct ButtonMappingConfiguration {
  std::uint32_t format_version = 0;
  ButtonMappings button_mappings;

  friend bool operator==(const ButtonMappingConfiguration&, const ButtonMappingConfiguration&) = default;
};

// Whether `scenes` holds a scene with exactly this id (bytes, case-sensitive) whose
// overrides are present; a same-id scene without overrides does not end the search.
bool scene_inherits(const std::vector<Scene>& scenes, std::string_view id);

namespace json = base::json;

constexpr auto json_schema(json::Type<Scene>) {
  return json::record<Scene>("Scene", json::required("id", &Scene::id), json::required("name", &Scene::name),
                             json::required("mappings", &Scene::mappings), json::defaulted("vox", &Scene::vox),
                             json::optional("overrides", &Scene::overrides, json::Omit::if_none));
}

constexpr auto json_schema(json::Type<Rule>) {
  return json::record<Rule>("Rule", json::required("id", &Rule::id), json::required("name", &Rule::name),
                            json::required("enabled", &Rule::enabled),
                            json::required("executable", &Rule::executable),
                            json::required("windowClass", &Rule::window_class),
                            json::required("scene", &Rule::scene));
}

constexpr auto json_schema(json::Type<Profile>) {
  return json::record<Profile>("Profile", json::required("revision", &Profile::revision),
                               json::required("activeScene", &Profile::active_scene),
                               json::required("locked", &Profile::locked),
                               json::required("fallbackScene", &Profile::fallback_scene),
                               json::required("scenes", &Profile::scenes), json::required("rules", &Profile::rules));
}

constexpr auto json_schema(json::Type<ProfileStore>) {
  return json::record<ProfileStore>("Store", json::required("version", &ProfileStore::version),
                                    json::required("activeModel", &ProfileStore::active_model),
                                    json::required("profiles", &ProfileStore::profiles));
}

constexpr auto json_schema(json::Type<ProfileSnapshot>) {
  return json::record<ProfileSnapshot>("ProfileSnapshot", json::required("model", &ProfileSnapshot::model),
                                       json::required("activeModel", &ProfileSnapshot::active_model),
                                       json::required("profile", &ProfileSnapshot::profile));
}

constexpr auto json_schema(json::Type<ButtonMappingConfiguration>) {
  using T = ButtonMappingConfiguration;
  return json::record<T>("ButtonMappingConfiguration", json::required("formatVersion", &T::format_version),
                         json::required("buttonMappings", &T::button_mappings));
}

}  // namespace quelto::model
