/*
 * Loads and saves settings.json, with a last-good copy beside it and recovery from unusable
 * contents. A load reads the file: if it is missing the defaults are returned; valid UTF-8 that
 * decodes is normalized, mirrored to the last-good copy and returned; anything else goes to
 * recover. Recovery keeps the bad bytes under a time-stamped corrupt name, then rewrites the file
 * from the last-good copy if that parses, else from the defaults. Every save_* function runs
 * through save_section, which holds the store's shared mutex across load, change, encode and
 * atomic write. Because of that lock, concurrent saves of different sections do not drop each
 * other's changes.
 */
#include "app/settings/settings_store.h"

#include <system_error>
#include <utility>

#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/log_sink.h"
#include "base/os_error.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "base/write_all.h"

namespace quelto::app::settings {

namespace fs = std::filesystem;


namespace {

// Either code means no settings file exists yet, including when its folder is missing.
bool is_missing(const base::Error& error) {
  return error.code == base::kErrorFileNotFound || error.code == base::kErrorPathNotFound;
}

// The sibling of `settings_path` whose extension is replaced by `extension`.
fs::path with_extension(const fs::path& settings_path, const std::string& extension) {
  fs::path p = settings_path;
  // replace_extension adds the dot itself, so "settings.json" becomes "settings.last-good.json",
  // or "settings.corrupt-123.json" for the corrupt form.
  p.replace_extension(extension);
  return p;
}

// Recovery, first: the unusable bytes are kept under a time-stamped name.
base::Expected<void, std::string> preserve_corrupt_file(const SettingsStore& store, std::string_view bytes) {
  // A wall clock before the epoch is refused; otherwise its nanosecond count makes the corrupt
  // copy's name.
  const auto since_epoch = store.clock->wall_now().time_since_epoch();
  if (since_epoch.count() < 0) return base::fail(std::string("无法生成设置备份时间"));
  const std::string nanos = std::to_string(std::chrono::nanoseconds(since_epoch).count());
  // Created new (an existing name is refused, untouched) and flushed with its folder.
  if (auto written = base::write_new_file_synced(corrupt_settings_path(store.path, nanos), bytes); !written) {
    return base::fail("备份损坏设置失败：" + base::os_error_message(written.error()));
  }
  return {};
}

// Recovery, then: the replacement is the last good copy when it is usable, else the defaults.
std::pair<model::AppSettings, const char*> choose_replacement(const fs::path& settings_path) {
  // The last-good copy is only used when it can be read and parses; it gets no separate UTF-8
  // check here.
  if (base::Result<std::string> bytes = base::read_whole_file(last_good_settings_path(settings_path))) {
    if (auto parsed = parse_settings_bytes(*bytes)) return {std::move(*parsed), "last_good"};
  }
  return {model::AppSettings{}, "defaults"};
}

base::Expected<model::AppSettings, std::string> recover(const SettingsStore& store, std::string_view bytes) {
  // The bad bytes are kept first: if that fails, settings.json is left as it was and the load
  // fails.
  if (auto kept = preserve_corrupt_file(store, bytes); !kept) return base::fail(std::move(kept).error());
  auto [settings, source] = choose_replacement(store.path);
  auto text = encode_settings_json(settings);
  if (!text) return base::fail(std::move(text).error());
  if (base::Result<void> written = base::write_file_atomic(store.path, *text, *store.clock); !written) {
    return base::fail("恢复应用设置失败：" + written.error().message);
  }
  // Refreshing the last-good copy is best effort and returns nothing; a failure is only logged.
  write_last_good_settings(store.path, *text, *store.clock, store.log);
  base::log_to(store.log,
               std::string("settings action=recover result=passed source=") + source + " original_preserved=true");
  return std::move(settings);
}

template <class Change>
base::Expected<void, std::string> save_section(const SettingsStore& store, const char* label, Change&& change) {
  // The lock spans the whole read-modify-write, so two saves cannot both load the same old
  // settings and overwrite each other.
  std::lock_guard guard(*store.lock);
  // A corrupt file is recovered here before the change is applied to it.
  auto loaded = load_settings_with_recovery(store);
  if (!loaded) return base::fail(std::move(loaded).error());
  model::AppSettings settings = std::move(*loaded);
  // Every save stamps the current schema version, whatever version was loaded.
  settings.schema_version = model::kSettingsSchemaVersion;
  change(settings);
  auto text = encode_settings_json(settings);
  if (!text) return base::fail(std::move(text).error());
  // The folder is created on demand, since the first save may come before it exists.
  if (base::Result<void> made = base::create_private_directories(store.path.parent_path()); !made) {
    return base::fail("创建应用设置目录失败：" + base::os_error_message(made.error()));
  }
  if (base::Result<void> written = base::write_file_atomic(store.path, *text, *store.clock); !written) {
    return base::fail(std::string(label) + "失败：" + written.error().message);
  }
  write_last_good_settings(store.path, *text, *store.clock, store.log);
  return {};
}

}  // namespace

fs::path last_good_settings_path(const fs::path& settings_path) {
  return with_extension(settings_path, "last-good.json");
}

fs::path corrupt_settings_path(const fs::path& settings_path, const std::string& nanoseconds) {
  return with_extension(settings_path, "corrupt-" + nanoseconds + ".json");
}

SettingsStore open_settings_store(const fs::path& settings_path, base::Clock& clock) {
  SettingsStore store;
  store.path = settings_path;
  // The mutex sits behind a shared_ptr so that every copy of the store locks the same mutex.
  store.lock = std::make_shared<std::mutex>();
  store.clock = &clock;
  // A folder that does not exist yet keeps the path as given.
  std::error_code ec;
  const fs::path parent = settings_path.parent_path();
  if (parent.empty()) return store;
  // canonical fails when the folder does not exist yet, and then the path is kept as given;
  // otherwise the file name is joined to the resolved folder.
  const fs::path folder = fs::canonical(parent, ec);
  if (!ec && settings_path.has_filename()) store.path = folder / settings_path.filename();
  return store;
}

base::Expected<model::AppSettings, std::string> parse_settings_bytes(std::string_view bytes) {
  // A UTF-8 byte order mark is stripped before decoding, and the decoded settings are normalized
  // before they are returned.
  auto decoded = base::json::decode_text<model::AppSettings>(base::json::strip_utf8_bom(bytes));
  if (!decoded) return decoded;
  model::normalize_settings(*decoded);
  return decoded;
}

base::Expected<std::string, std::string> encode_settings_json(const model::AppSettings& settings) {
  auto text = base::json::encode(settings, base::json::Style::pretty);
  if (!text) return base::fail("序列化应用设置失败：" + std::move(text).error());
  return text;
}

void write_last_good_settings(const fs::path& settings_path, std::string_view bytes, base::Clock& clock,
                              base::DiagnosticLog* log) {
  const fs::path target = last_good_settings_path(settings_path);
  // The backup is not rewritten when it already holds the same bytes, so a normal load costs only
  // one extra read.
  if (base::Result<std::string> current = base::read_whole_file(target); current && *current == bytes) return;
  if (!base::write_file_atomic(target, bytes, clock)) base::log_to(log, "settings action=backup result=failed");
}

base::Expected<model::AppSettings, std::string> load_settings_with_recovery(const SettingsStore& store) {
  base::Result<std::string> bytes = base::read_whole_file(store.path);
  if (!bytes) {
    // A missing file gives the defaults without writing anything.
    if (is_missing(bytes.error())) return model::AppSettings{};
    return base::fail("读取应用设置失败：" + base::os_error_message(bytes.error()));
  }
  // Why the file is unusable (bad UTF-8 or the reader's error) is not reported: it is kept
  // byte for byte in the corrupt copy.
  if (base::is_valid_utf8(*bytes)) {
    if (auto parsed = parse_settings_bytes(*bytes)) {
      // Each successful load mirrors the good bytes to the last-good copy.
      write_last_good_settings(store.path, *bytes, *store.clock, store.log);
      return parsed;
    }
  }
  // Also reached for bytes that are not valid UTF-8, which skip the parse.
  return recover(store, *bytes);
}

base::Expected<model::AppSettings, std::string> load_settings_locked(const SettingsStore& store) {
  std::lock_guard guard(*store.lock);
  return load_settings_with_recovery(store);
}

base::Expected<void, std::string> save_capsule_display_settings(const SettingsStore& store,
                                                                std::optional<bool> subtitle_enabled,
                                                                const std::optional<model::AiCapsuleContent>& content) {
  return save_section(store, "保存AI胶囊设置", [&](model::AppSettings& s) {
    // An empty optional leaves the stored value unchanged; only the members given are replaced.
    if (subtitle_enabled) s.subtitle_enabled = *subtitle_enabled;
    if (content) s.ai_capsule_content = *content;
  });
}

base::Expected<void, std::string> save_audio_endpoint_settings(const SettingsStore& store,
                                                               const std::optional<std::string>& endpoint_id,
                                                               const std::optional<std::string>& endpoint_name) {
  return save_section(store, "保存音频端点设置", [&](model::AppSettings& s) {
    // Unlike the capsule settings, an empty optional is written through and clears the stored
    // endpoint.
    s.audio_endpoint_id = endpoint_id;
    s.audio_endpoint_name = endpoint_name;
  });
}

base::Expected<void, std::string> save_launch_at_login_setting(const SettingsStore& store, bool enabled) {
  return save_section(store, "保存开机自启动设置", [&](model::AppSettings& s) { s.launch_at_login = enabled; });
}

base::Expected<void, std::string> save_theme_preference(const SettingsStore& store, model::ThemePreference theme) {
  return save_section(store, "保存外观设置", [&](model::AppSettings& s) { s.theme_preference = theme; });
}

base::Expected<void, std::string> save_selected_remote(const SettingsStore& store,
                                                       const std::optional<std::string>& remote_id) {
  // An empty remote_id clears the selected remote.
  return save_section(store, "保存小米语音遥控器设置", [&](model::AppSettings& s) { s.selected_remote_id = remote_id; });
}

base::Expected<void, std::string> save_prerelease_update_setting(const SettingsStore& store, bool enabled) {
  return save_section(store, "保存预览版更新设置", [&](model::AppSettings& s) { s.check_prerelease_updates = enabled; });
}

}  // namespace quelto::app::settings
