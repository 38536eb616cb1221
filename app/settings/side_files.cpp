/*
 * Reads and writes three small JSON files kept in the folder of settings.json, each located
 * through side_file_path. The restore flag and the multi-remote file take no lock and turn every
 * read problem into a default value. The hotkey functions hold the store's shared mutex for the
 * whole call; they treat a missing file as the default chord but report any other read or decode
 * failure as an error. Every write goes through write_file_atomic with the store's clock, and only
 * the hotkey save creates the folder first.
 */
#include "app/settings/side_files.h"

#include <mutex>
#include <utility>

#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "quelto-model/send_input_error.h"

namespace quelto::app::settings {

namespace fs = std::filesystem;
namespace json = base::json;

// Uses parent_path of store.path, so the folder that open_settings_store resolved also decides
// where the side files live; /x/settings.json with g10-restore.json gives /x/g10-restore.json.
fs::path side_file_path(const SettingsStore& store, const char* name) { return store.path.parent_path() / name; }

bool read_g10_restore_flag(const SettingsStore& store) {
  base::Result<std::string> bytes = base::read_whole_file(side_file_path(store, kG10RestoreFileName));
  // Any read failure returns false here, whether the file is missing, is a folder or cannot be
  // opened.
  if (!bytes) return false;
  auto value = json::parse(*bytes);
  // as_bool yields nothing for a non-boolean, so a file holding 1 or "true" reads as false, as
  // does text that fails to parse.
  return value && value->as_bool().value_or(false);
}

base::Expected<void, std::string> write_g10_restore_flag(const SettingsStore& store, bool restore) {
  const base::Result<void> written =
      base::write_file_atomic(side_file_path(store, kG10RestoreFileName), restore ? "true" : "false", *store.clock);
  if (!written) return base::fail(written.error().message);
  return {};
}

MultiRemoteSettings load_multi_remote_settings(const SettingsStore& store) {
  base::Result<std::string> bytes = base::read_whole_file(side_file_path(store, kMultiRemotesFileName));
  // A missing file and unparsable text both give the default-constructed settings: off, with no
  // ids.
  if (!bytes) return {};
  auto doc = json::parse(*bytes);
  if (!doc) return {};
  MultiRemoteSettings settings;
  if (const json::Value* ids = doc->get("deviceIds"); ids != nullptr && ids->is_array()) {
    for (const json::Value& id : *ids->as_array()) {
      // Non-string entries are skipped rather than failing the read, so ["a", 3, "b"] keeps a and
      // b.
      if (const std::string* text = id.as_string()) settings.device_ids.push_back(*text);
    }
  }
  // Counted on the strings kept, after collecting them: five string ids give the defaults, while
  // four strings plus a number pass.
  if (settings.device_ids.size() > kMaxMultiRemoteIds) return {};
  for (const std::string& id : settings.device_ids) {
    // One empty string discards the whole file, the enabled flag included, not just that id.
    if (id.empty()) return {};
  }
  // Read only after the id checks, so a rejected list returns the defaults whatever enabled says;
  // a missing key leaves it false.
  if (const json::Value* enabled = doc->get("enabled")) settings.enabled = enabled->as_bool().value_or(false);
  return settings;
}

base::Expected<void, std::string> save_multi_remote_settings(const SettingsStore& store,
                                                             const json::Value& pool_snapshot) {
  json::Array ids;
  // Ids are kept in pool order; devices whose id is missing or not a string are left out.
  if (const json::Value* devices = pool_snapshot.get("devices"); devices != nullptr && devices->is_array()) {
    for (const json::Value& device : *devices->as_array()) {
      if (const json::Value* id = device.get("id"); id != nullptr && id->is_string()) ids.push_back(*id);
    }
  }
  const json::Value* enabled = pool_snapshot.get("enabled");
  json::Object doc;
  doc.set("version", 1);
  doc.set("enabled", enabled != nullptr ? enabled->as_bool().value_or(false) : false);
  doc.set("deviceIds", std::move(ids));
  auto text = json::to_pretty(json::Value(std::move(doc)));
  // The text from to_pretty is passed on unchanged, with no prefix.
  if (!text) return base::fail(std::move(text).error());
  const base::Result<void> written =
      base::write_file_atomic(side_file_path(store, kMultiRemotesFileName), *text, *store.clock);
  if (!written) return base::fail(written.error().message);
  return {};
}

model::KeyChord default_voice_hold_hotkey() {
  return model::KeyChord{{model::KeyCode::left_control, model::KeyCode::left_windows}};
}

base::Expected<std::optional<model::KeyChord>, std::string> load_voice_hold_hotkey(const SettingsStore& store) {
  // This is the mutex that settings.json's readers and savers take, shared by every copy of the
  // store, so a load and a save of the hotkey never interleave.
  std::lock_guard guard(*store.lock);
  base::Result<std::string> bytes = base::read_whole_file(side_file_path(store, kVoiceHoldHotkeyFileName));
  if (!bytes) {
    // Only the two not-found codes mean the hotkey was never saved. Any other error fails the
    // load, so an unreadable file is not answered with the default chord.
    if (bytes.error().code == base::kErrorFileNotFound || bytes.error().code == base::kErrorPathNotFound) {
      return std::optional<model::KeyChord>(default_voice_hold_hotkey());
    }
    return base::fail("读取按住说话快捷键失败：" + base::os_error_message(bytes.error()));
  }
  // A chord read back is not validated again: the file is written only after validation.
  auto chord = json::decode_text<std::optional<model::KeyChord>>(*bytes);
  // decode_text gives none for a JSON null; that is how a cleared hotkey differs from a missing
  // file, which gives the default.
  if (!chord) return base::fail("解析按住说话快捷键失败：" + chord.error());
  return chord;
}

base::Expected<std::optional<model::KeyChord>, std::string> save_voice_hold_hotkey(
    const SettingsStore& store, const std::optional<model::KeyChord>& chord) {
  std::lock_guard guard(*store.lock);
  // Only a present chord is validated; none is always accepted and is written as null.
  if (chord) {
    auto valid = model::validate_key_chord(chord->keys);
    if (!valid) return base::fail("按住说话快捷键无效：" + model::format_send_input_error(valid.error()));
  }
  // Unlike the other two writers here, this one creates the folder first, so the hotkey can be
  // saved before any settings file exists.
  if (base::Result<void> made = base::create_private_directories(store.path.parent_path()); !made) {
    return base::fail("创建应用设置目录失败：" + base::os_error_message(made.error()));
  }
  auto text = json::encode(chord, json::Style::pretty);
  if (!text) return base::fail("序列化按住说话快捷键失败：" + text.error());
  // Atomic, not a truncating write: a crash mid-write must not leave a file that fails
  // every later start's read.
  const base::Result<void> written =
      base::write_file_atomic(side_file_path(store, kVoiceHoldHotkeyFileName), *text, *store.clock);
  if (!written) return base::fail("保存按住说话快捷键失败：" + written.error().message);
  // Answers the chord it was given on success.
  return chord;
}

}  // namespace quelto::app::settings
