#pragma once
// SceneApp: one application the scene discovery found, described by the executable that
// really runs, the other names it goes by and its icon.

#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace quelto::model {

struct SceneApp {
  std::string name;
  std::string path;  // full path of the executable: "C:\...\x.exe"
  std::vector<std::string> aliases;
  std::optional<std::string> icon;  // "data:image/png;base64,..."; none when no icon could be made

  friend bool operator==(const SceneApp&, const SceneApp&) = default;
};

// `name` and `path` are required, absent `aliases` is an empty list, absent or null `icon`
// is none; a key given twice is an error, unknown keys are ignored, and the array of the
// four values in this order is read as well. Every key is always written (`icon` as null).
constexpr auto json_schema(base::json::Type<SceneApp>) {
  namespace json = base::json;
  return json::record<SceneApp>("SceneApp", json::required("name", &SceneApp::name),
                                json::required("path", &SceneApp::path),
                                json::defaulted("aliases", &SceneApp::aliases),
                                json::optional("icon", &SceneApp::icon));
}

}  // namespace quelto::model
