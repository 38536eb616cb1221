/*
 * Loads and stores the button mapping set kept in the remote profile document in the settings
 * file's folder. When that document is missing, load_active_mappings migrates first.
 * legacy_mappings reads the older mappings file under the settings lock, or falls back to an empty
 * set or the written built-in set. Then, inside with_scene_store, the document is built from that
 * set and the older VOX3 bindings, unless another thread created it meanwhile.
 * apply_button_mapping_configuration always runs that load first, then rewrites the active model's
 * current scene and raises the revision. Import and export handle the format-version-1
 * configuration file with a size cap and an atomic write.
 */
#include "app/profiles/mapping_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>

#include "app/profiles/bindings_check.h"
#include "app/profiles/default_mappings.h"
#include "app/profiles/profile_document.h"
#include "app/profiles/scene_resolution.h"
#include "app/profiles/scene_store.h"
#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "base/unicode.h"

namespace quelto::app::profiles {
namespace {

// Failure text for bytes that read fine but are not valid UTF-8.
constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string mapping_os_text(const base::Error& error) { return base::os_error_message(error); }

// Text read whole; invalid UTF-8 fails like a read failure.
base::Expected<std::string, std::string> read_text_file(const std::filesystem::path& path, std::size_t limit,
                                                        std::uint32_t* code) {
  // The limit bounds the read itself, so an oversized import fails here with its own error code.
  auto bytes = base::read_whole_file(path, limit);
  if (!bytes) {
    if (code != nullptr) *code = bytes.error().code;
    return base::fail(mapping_os_text(bytes.error()));
  }
  if (!base::is_valid_utf8(*bytes)) {
    // code is reset to 0 so that callers checking for file-not-found or file-too-large never
    // mistake bad UTF-8 for either.
    if (code != nullptr) *code = 0;
    return base::fail(std::string(kNotUtf8));
  }
  return std::move(*bytes);
}

// The default file is a convenience: its failure is ignored.
void write_default_mappings_file(const std::filesystem::path& path, const model::ButtonMappings& mappings) {
  std::error_code ec;
  // An empty parent path means the working directory; a failure here only shows up as a failed
  // write below, which is ignored as well.
  std::filesystem::create_directories(path.parent_path().empty() ? "." : path.parent_path(), ec);
  auto text = base::json::encode(mappings, base::json::Style::pretty);
  if (!text) return;
  // Through a sibling and a rename: a concurrent first load never reads a half-written file.
  (void)base::write_file_atomic(path, *text);
}

// Step one of the load, under the settings lock: the legacy set, or the built-in or empty
// set when there is no legacy file.
base::Expected<model::ButtonMappings, std::string> legacy_mappings(const settings::SettingsStore& store,
                                                                   const std::filesystem::path& folder) {
  // The settings lock is taken only when the store has one, and it is held for the whole legacy
  // read, including writing the default file.
  std::unique_lock<std::mutex> settings_lock;
  if (store.lock) settings_lock = std::unique_lock(*store.lock);
  const std::filesystem::path path = folder / kLegacyMappingsName;
  std::uint32_t code = 0;
  auto text = read_text_file(path, base::kNoFileSizeCap, &code);
  if (!text) {
    // Only a missing file is recovered. A store that is not standalone gets an empty set, while a
    // standalone store gets the built-in set, checked and then written back as the legacy file.
    if (code != base::kErrorFileNotFound) return base::fail("读取按键映射失败：" + text.error());
    if (!store.standalone) return model::ButtonMappings{};
    auto defaults = check_bindings(xiaomi_default_mappings());
    if (!defaults) return base::fail("按键映射无效：" + defaults.error());
    write_default_mappings_file(path, *defaults);
    return defaults;
  }
  auto decoded = base::json::decode_text<model::ButtonMappings>(*text);
  // A file that decodes must still pass check_bindings, with a separate text for each of the two
  // failures.
  if (!decoded) return base::fail("解析按键映射失败：" + decoded.error());
  auto checked = check_bindings(std::move(*decoded));
  if (!checked) return base::fail("按键映射无效：" + checked.error());
  return checked;
}

// A missing VOX3 file migrates as empty bindings, whereas one that exists but cannot be decoded
// stops the whole migration with a single fixed text.
base::Expected<model::vox3::Bindings, std::string> legacy_vox3_bindings(const std::filesystem::path& folder) {
  std::uint32_t code = 0;
  auto text = read_text_file(folder / kLegacyVox3Name, base::kNoFileSizeCap, &code);
  if (!text) {
    if (code == base::kErrorFileNotFound) return model::vox3::Bindings{};
    return base::fail(std::move(text.error()));
  }
  auto bindings = base::json::decode_text<model::vox3::Bindings>(*text);
  if (!bindings) return base::fail(std::string("VOX3 原配置损坏，未迁移"));
  if (auto preset = model::vox3::check_vox3_b_key_preset(*bindings); !preset) return base::fail(preset.error());
  return std::move(*bindings);
}

// One locked profile at revision 1 whose only scene, "original", is both active and fallback;
// every model in kProfileModels gets its own copy, and "rc003" is the active model.
model::ProfileStore first_document(const model::ButtonMappings& mappings, const model::vox3::Bindings& vox) {
  model::Profile profile{.revision = 1,
                         .active_scene = "original",
                         .locked = true,
                         .fallback_scene = "original",
                         .scenes = {model::Scene{.id = "original",
                                                 .name = "我的原方案",
                                                 .mappings = mappings,
                                                 .vox = vox,
                                                 .overrides = std::nullopt}},
                         .rules = {}};
  model::ProfileStore store{.version = 2, .active_model = "rc003", .profiles = {}};
  for (std::string_view m : kProfileModels) store.profiles.emplace(std::string(m), profile);
  return store;
}

// Null when active_scene names no scene in the list.
const model::Scene* current_scene(const model::Profile& profile) {
  for (const model::Scene& s : profile.scenes) {
    if (s.id == profile.active_scene) return &s;
  }
  return nullptr;
}

}  // namespace

std::filesystem::path configuration_folder(const settings::SettingsStore& store) {
  std::filesystem::path folder = store.path.parent_path();
  return folder.empty() ? std::filesystem::path(".") : folder;
}

base::Expected<model::ButtonMappings, std::string> load_active_mappings(const settings::SettingsStore& store) {
  const std::filesystem::path folder = configuration_folder(store);
  if (!remote_profiles_exist(folder)) {
    auto mappings = legacy_mappings(store, folder);
    if (!mappings) return base::fail(std::move(mappings.error()));
    // The existence test is repeated under the scene store, so two first loads racing here create
    // the document only once.
    auto created = with_scene_store([&]() -> base::Expected<void, std::string> {
      // Another thread may have created it meanwhile: then its document is read.
      if (remote_profiles_exist(folder)) {
        // Read only so that a document another thread wrote, but which cannot be read, fails this
        // load.
        auto existing = read_remote_profiles(folder);
        if (!existing) return base::fail(std::move(existing.error()));
        return {};
      }
      auto vox = legacy_vox3_bindings(folder);
      if (!vox) return base::fail(std::move(vox.error()));
      return write_remote_profiles(folder, first_document(*mappings, *vox));
    });
    if (!created) return base::fail(std::move(created.error()));
  }
  // Whether the document was just created or already existed, the returned set always comes from
  // it through validated_scene.
  auto snapshot = active_profile_snapshot(folder);
  if (!snapshot) return base::fail(std::move(snapshot.error()));
  return validated_scene(snapshot->profile);
}

base::Expected<std::pair<std::string, model::ButtonMappings>, std::string> apply_button_mapping_configuration(
    const settings::SettingsStore& store, model::ButtonMappings mappings) {
  // Run first so the document exists (migrating if needed) before it is read under the scene
  // store; the loaded set itself is discarded.
  if (auto loaded = load_active_mappings(store); !loaded) return base::fail(std::move(loaded.error()));
  const std::filesystem::path folder = configuration_folder(store);
  return with_scene_store([&]() -> base::Expected<std::pair<std::string, model::ButtonMappings>, std::string> {
    auto document = read_remote_profiles(folder);
    if (!document) return base::fail(std::move(document.error()));
    auto checked = check_bindings(std::move(mappings));
    if (!checked) return base::fail(std::move(checked.error()));
    auto it = document->profiles.find(document->active_model);
    if (it == document->profiles.end()) return base::fail(std::string("未知设备型号"));
    model::Profile& profile = it->second;
    // If the checked set equals the current scene's, the function returns without writing, and the
    // revision is not raised.
    if (const model::Scene* current = current_scene(profile); current != nullptr && current->mappings == *checked) {
      return std::pair{document->active_model, std::move(*checked)};
    }
    // Read before the move, because the enabled flag of the new set is then copied onto every
    // scene of the profile, not just the current one.
    const bool enabled = checked->enabled;
    if (auto set = set_active_scene_mappings(profile, std::move(*checked)); !set) return base::fail(set.error());
    for (model::Scene& s : profile.scenes) s.mappings.enabled = enabled;
    resolve_inherited_scenes(profile);
    // Any edit applied here locks the profile, and that lock ends up in the written document.
    profile.locked = true;
    // Refuses instead of wrapping the revision back to 0.
    if (profile.revision == std::numeric_limits<std::uint64_t>::max()) return base::fail(std::string("版本号溢出"));
    ++profile.revision;
    // The returned set is derived from the profile before writing, but it is handed back only if
    // the write succeeds.
    model::ButtonMappings stored = validated_scene(profile);
    if (auto written = write_remote_profiles(folder, *document); !written) return base::fail(written.error());
    return std::pair{document->active_model, std::move(stored)};
  });
}

base::Expected<model::ButtonMappingConfiguration, std::string> decode_button_mapping_configuration(
    std::string_view text) {
  return base::json::decode_text<model::ButtonMappingConfiguration>(text);
}

base::Expected<std::pair<std::string, model::ButtonMappings>, std::string> import_button_mapping_configuration_file(
    const settings::SettingsStore& store, const std::filesystem::path& path) {
  std::uint32_t code = 0;
  auto text = read_text_file(path, kMaxMappingConfigurationBytes, &code);
  if (!text) {
    // Only a read stopped by the 1 MiB limit gets the too-large text; every other failure carries
    // the reader's message.
    if (code == base::kErrorFileTooLarge) return base::fail(std::string("按键映射配置文件过大"));
    return base::fail("读取按键映射配置失败：" + text.error());
  }
  auto configuration = decode_button_mapping_configuration(*text);
  if (!configuration) return base::fail("解析按键映射配置失败：" + configuration.error());
  // Any version other than 1 is refused and its number is shown in the message.
  if (configuration->format_version != 1) {
    return base::fail("不支持的按键映射配置版本：" + std::to_string(configuration->format_version));
  }
  return apply_button_mapping_configuration(store, std::move(configuration->button_mappings));
}

base::Expected<std::string, std::string> encode_button_mapping_configuration(const model::ButtonMappings& mappings) {
  const model::ButtonMappingConfiguration configuration{.format_version = 1, .button_mappings = mappings};
  return base::json::to_pretty(base::json::to_value(configuration));
}

base::Expected<void, std::string> export_mapping_configuration_file(const std::filesystem::path& path,
                                                                    model::ButtonMappings mappings) {
  // Export checks the set itself; import checks through apply_button_mapping_configuration.
  auto checked = check_bindings(std::move(mappings));
  if (!checked) return base::fail("按键映射无效：" + checked.error());
  auto text = encode_button_mapping_configuration(*checked);
  if (!text) return base::fail("序列化按键映射配置失败：" + text.error());
  if (auto written = base::write_file_atomic(path, *text); !written) {
    return base::fail("写入按键映射配置失败：" + written.error().message);
  }
  return {};
}

}  // namespace quelto::app::profiles
