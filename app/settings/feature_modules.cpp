/*
 * Keeps the process's one copy of the feature-module switches and writes it to
 * feature-modules.json. load runs at start-up: it reads the file or takes a default set, applies
 * the dependency rules and the attendance marker, seeds stored_ and writes everything back through
 * save. save applies the rules and keeps the stored values of the five unavailable switches. It
 * replaces stored_ only after the atomic write succeeds, under the modules lock that with_stored
 * also takes.
 */
#include "app/settings/feature_modules.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/paths.h"
#include "base/unicode.h"
#include "base/log.h"
#include "base/log_sink.h"

namespace quelto::app::settings {

namespace fs = std::filesystem;


namespace {

// The base of every default set: a default-constructed record with input_controls also turned off.
// Copying it over a record is how the five unavailable switches are cleared.
model::Modules all_off() {
  model::Modules m;
  m.input_controls = false;
  return m;
}

// The switches this build does not offer.
void copy_unavailable(const model::Modules& from, model::Modules& to) {
  to.group_watch = from.group_watch;
  to.cloud_automation = from.cloud_automation;
  to.attendance = from.attendance;
  to.vox3 = from.vox3;
  to.window_recognition = from.window_recognition;
}

model::Modules without_unavailable(model::Modules m) {
  copy_unavailable(all_off(), m);
  return m;
}


}  // namespace

model::Modules standalone_default_modules() {
  model::Modules m = all_off();
  m.input_controls = true;
  return m;
}

model::Modules full_default_modules() {
  model::Modules m = standalone_default_modules();
  m.radezer = m.wechat = m.group_watch = m.automation = m.mcp = m.cloud = m.home = m.cloud_automation = true;
  return m;
}

model::Modules apply_module_dependencies(const model::Modules& in) {
  model::Modules out = in;
  // Example: radezer=true, mcp=false, automation=true, attendance=true gives automation=false and
  // attendance=false; with cloud=false, home and cloud_automation also end false, and the other
  // switches pass through unchanged.
  out.group_watch = in.group_watch && in.radezer && in.wechat;
  out.automation = in.automation && in.radezer && in.mcp;
  out.home = in.home && in.cloud;
  out.cloud_automation = in.cloud_automation && in.cloud;
  out.attendance = in.attendance && in.radezer && in.cloud && in.mcp;
  return out;
}

FeatureModuleState::FeatureModuleState(base::Clock* clock, base::DiagnosticLog* log)
    : clock_(clock), log_(log), stored_(all_off()) {}

std::optional<fs::path> FeatureModuleState::path() const {
  std::lock_guard guard(path_mutex_);
  return path_;
}

fs::path FeatureModuleState::file_path() const { return path().value_or(fs::path()); }

bool FeatureModuleState::local_attendance_available() const {
  const std::optional<fs::path> file = path();
  if (!file || !file->has_parent_path()) return false;
  struct stat st {};
  // stat follows links, as the attribute query does: a link to a regular file counts.
  const fs::path marker = file->parent_path() / kAttendanceMarkerFileName;
  return ::stat(marker.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

model::Modules FeatureModuleState::current() const {
  std::lock_guard guard(mutex_);  // the broken mark does not matter to a copy
  return without_unavailable(stored_);
}

base::Expected<void, FeatureModulesLoadError> FeatureModuleState::load(const fs::path& folder, bool standalone) {
  using Kind = FeatureModulesLoadError::Kind;
  if (!base::create_private_directories(folder)) {
    return base::fail(FeatureModulesLoadError{Kind::folder_uncreatable, "无法创建功能配置目录"});
  }

  // The final path (links followed), so the file and the marker are found however the
  // folder was named; the folder as given when that fails.
  std::error_code ec;
  fs::path resolved = fs::canonical(folder, ec);
  if (ec) resolved = folder;
  const fs::path file = resolved / kFeatureModulesFileName;

  model::Modules modules;
  struct stat st {};
  // Any stat failure, not only a missing file, falls back to a default set, and the save below
  // then creates the file from it.
  if (::stat(file.c_str(), &st) != 0) {  // whatever the reason, as a first start
    modules = standalone ? standalone_default_modules() : full_default_modules();
  } else {
    base::Result<std::string> bytes = base::read_whole_file(file);
    // A read failure and bytes that are not well-formed UTF-8 both give the same unreadable error,
    // before any decoding.
    if (!bytes || !base::is_valid_utf8(*bytes)) {
      return base::fail(FeatureModulesLoadError{Kind::unreadable, "无法读取功能配置"});
    }
    auto decoded = base::json::decode_text<model::Modules>(base::json::strip_leading_feff(*bytes));
    // No save happens on this path, so the invalid file stays on disk as it was.
    if (!decoded) return base::fail(FeatureModulesLoadError{Kind::invalid, "功能配置无效，原文件已保留"});
    modules = apply_module_dependencies(*decoded);
  }

  {
    std::lock_guard guard(path_mutex_);
    // The first load fixes the path; a later load with another folder still saves to the first
    // file.
    if (!path_) path_ = file;
  }
  // Cleared when the marker is missing because save refuses any request with attendance=true
  // without it; such a file would otherwise stop start-up with not_saved.
  modules.attendance = modules.attendance && local_attendance_available();
  {
    LockGuard guard(*this);
    // Seeding stored_ first matters: save takes the five unavailable switches from stored_, so it
    // writes back the values just read rather than the all-off start.
    stored_ = modules;
  }
  auto saved = save(modules);
  if (!saved) return base::fail(FeatureModulesLoadError{Kind::not_saved, std::move(saved).error()});
  return {};
}

base::Expected<model::Modules, std::string> FeatureModuleState::save(const model::Modules& requested) {
  // Checked on the request as given, before the rules and before the stored values replace the
  // unavailable switches, so asking for attendance without the marker fails.
  if (requested.attendance && !local_attendance_available()) {
    return base::fail(std::string("课堂与课时仅供本机定制使用"));
  }
  model::Modules record = apply_module_dependencies(requested);
  {
    LockGuard guard(*this);
    copy_unavailable(stored_, record);
  }
  {
    LockGuard guard(*this);
    // broken_ is set only when an exception left with_stored; from then on every save fails and
    // nothing is written.
    if (broken_) return base::fail(std::string("功能配置正在恢复，请重启岚咏"));
    const std::optional<fs::path> file = path();
    if (!file) return base::fail(std::string("功能配置尚未就绪"));
    auto text = base::json::encode(record, base::json::Style::compact);
    if (!text) return base::fail(std::string("功能配置序列化失败"));
    base::Clock& clock = clock_ != nullptr ? *clock_ : base::default_clock();
    if (!base::write_file_atomic(*file, *text, clock)) return base::fail(std::string("功能配置保存失败"));
    stored_ = record;
    // The line names eight switches; input_controls, attendance, vox3 and window_recognition are
    // not logged.
    std::string line = std::string("feature_modules phase=saved ai=") + base::bool_text(record.radezer) +
                       " wechat=" + base::bool_text(record.wechat) + " group=" + base::bool_text(record.group_watch) +
                       " automation=" + base::bool_text(record.automation) + " pc=" + base::bool_text(record.mcp) +
                       " cloud=" + base::bool_text(record.cloud) + " home=" + base::bool_text(record.home) +
                       " cloud_automation=" + base::bool_text(record.cloud_automation);
    base::log_to(log_, std::move(line));
  }
  // Read again under the lock with the five unavailable switches cleared, so the answer can differ
  // from the record just written.
  return current();
}

base::json::Value modules_to_value(const model::Modules& modules) { return base::json::to_value(modules); }

FeatureModuleState& feature_module_state() {
  // Allocated on first use and never deleted, so it stays usable for calls made while statics are
  // being destroyed.
  static FeatureModuleState* state = new FeatureModuleState();
  return *state;
}

base::Expected<void, FeatureModulesLoadError> load_feature_modules(const fs::path& folder, bool standalone) {
  return feature_module_state().load(folder, standalone);
}

model::Modules current_feature_modules() { return feature_module_state().current(); }

base::Expected<model::Modules, std::string> save_feature_modules(const model::Modules& requested) {
  return feature_module_state().save(requested);
}

fs::path feature_modules_file_path() { return feature_module_state().file_path(); }

bool local_attendance_available() { return feature_module_state().local_attendance_available(); }

}  // namespace quelto::app::settings
