/*
 * Checks one profile in a fixed order and returns the first failure's text. The order is counts,
 * then each scene in turn, then the active and fallback scenes, then each rule. Helpers here test
 * names, ids and rule fields. Bindings are checked by check_bindings and VOX3 presets by
 * model::vox3::check_vox3_b_key_preset.
 */
#include "app/profiles/profile_validation.h"

#include <set>
#include <string_view>

#include "app/profiles/bindings_check.h"
#include "base/ascii.h"
#include "base/unicode.h"

namespace quelto::app::profiles {
namespace {

// Byte limits apply to ids, executables and window classes; names are limited in Unicode scalars.
constexpr std::size_t kMaxSceneIdBytes = 100;
constexpr std::size_t kMaxNameChars = 40;
constexpr std::size_t kMaxExecutableBytes = 128;
constexpr std::size_t kMaxWindowClassBytes = 128;

// The loop has no increment of its own and depends on decode_utf8 moving i past each scalar. For
// example, "场景A" is 7 bytes but counts 3.
std::size_t scalar_count(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    (void)base::decode_utf8(utf8, i);
    ++n;
  }
  return n;
}

bool has_scene(const model::Profile& p, std::string_view id) {
  for (const model::Scene& s : p.scenes) {
    if (s.id == id) return true;
  }
  return false;
}

bool name_fits(std::string_view name, const std::string& trimmed) {
  // Emptiness is judged on the trimmed name but length on the untrimmed one, so surrounding spaces
  // count toward the 40.
  return !trimmed.empty() && scalar_count(name) <= kMaxNameChars;
}

bool rule_fields_valid(const model::Profile& p, const model::Rule& r, std::set<std::string_view>& rule_ids) {
  // An empty id is refused, and a repeated one is caught when set::insert reports no insertion.
  // The set holds views into the profile's own strings.
  if (r.id.empty() || !rule_ids.insert(r.id).second) return false;
  if (!name_fits(r.name, base::unicode_trim(r.name))) return false;
  if (!has_scene(p, r.scene)) return false;
  if (r.executable.empty() || r.executable.size() > kMaxExecutableBytes) return false;
  // The executable must be a bare file name, with no wildcard and no path separator.
  if (r.executable.find_first_of("*/\\") != std::string::npos) return false;
  return r.window_class.size() <= kMaxWindowClassBytes;
}

// A PowerPoint rule either names the slide show window's class or, for the whole
// application, points at an application scheme.
bool powerpoint_rule_valid(const model::Profile& p, const model::Rule& r) {
  // The name is matched ignoring ASCII case; rules for any other executable pass this check.
  if (!base::equals_ignoring_ascii_case(r.executable, "powerpnt.exe")) return true;
  if (r.window_class == "screenClass") return true;
  return r.window_class.empty() && model::scene_inherits(p.scenes, r.scene);
}

}  // namespace

base::Expected<void, std::string> validate_profile(const model::Profile& profile) {
  // A profile needs between 1 and 30 scenes and at most 30 rules.
  if (profile.scenes.empty() || profile.scenes.size() > kMaxScenes || profile.rules.size() > kMaxRules) {
    return base::fail(std::string("场景或规则数量无效"));
  }
  std::set<std::string_view> ids;
  // Names are deduplicated after trimming, so "A" and " A " clash, while ids are compared exactly.
  std::set<std::string> names;
  for (const model::Scene& scene : profile.scenes) {
    std::string trimmed = base::unicode_trim(scene.name);
    const bool id_ok = !scene.id.empty() && scene.id.size() <= kMaxSceneIdBytes && ids.insert(scene.id).second;
    if (!id_ok || !name_fits(scene.name, trimmed) || !names.insert(std::move(trimmed)).second) {
      return base::fail(std::string("场景名称或编号重复、为空或过长"));
    }
    // The preset check's own failure is returned as it is.
    if (auto preset = model::vox3::check_vox3_b_key_preset(scene.vox); !preset) return preset;
    if (auto bindings = check_bindings(scene.mappings); !bindings) return base::fail(std::move(bindings.error()));
  }
  if (!has_scene(profile, profile.active_scene) || !has_scene(profile, profile.fallback_scene)) {
    return base::fail(std::string("当前或恢复场景不存在"));
  }
  // A fallback scene for which scene_inherits holds is refused.
  if (model::scene_inherits(profile.scenes, profile.fallback_scene)) {
    return base::fail(std::string("全局方案不能继承自身"));
  }
  std::set<std::string_view> rule_ids;
  for (const model::Rule& rule : profile.rules) {
    // The field checks of a rule run before its PowerPoint check, so a rule failing both reports
    // the field text.
    if (!rule_fields_valid(profile, rule, rule_ids)) {
      return base::fail(std::string("自动规则无效；请填写准确的程序文件名和已有场景"));
    }
    if (!powerpoint_rule_valid(profile, rule)) {
      return base::fail(std::string("PowerPoint 放映规则必须限定 screenClass；全应用方案请从应用列表添加"));
    }
  }
  return {};
}

}  // namespace quelto::app::profiles
