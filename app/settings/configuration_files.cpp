/*
 * Reads and writes a configuration file the user picks, for import and export, and turns each
 * outcome into the JSON answer or error text returned to the caller. The path comes from
 * deps.pick_path when it is set, otherwise from the platform dialog. Reads are capped in size and
 * checked as UTF-8 and as a JSON object; writes go through an atomic write that uses the deps
 * clock or the default one. The finish functions log one line per outcome and map cancel, success
 * and failure to fixed answers.
 */
#include "app/settings/configuration_files.h"

#include <utility>

#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log_sink.h"
#include "base/unicode.h"

namespace quelto::app::settings {

namespace json = base::json;

namespace {

FileDialogOutcome pick(const ConfigurationFileDeps& deps, bool save) {
  // An empty pick_path falls back to the platform file dialog; `save` chooses between the save and
  // open forms of the picker.
  return deps.pick_path ? deps.pick_path(save) : pick_configuration_file_path(save);
}

ConfigurationRead read_failed(std::string message) {
  return {ConfigurationRead::Kind::failed, std::move(message)};
}

}  // namespace

base::Expected<void, std::string> check_configuration_file_json(std::string_view text) {
  // Size is checked before parsing, so oversized text is never parsed. A leading byte-order mark
  // is stripped, so a file saved with one still parses.
  if (text.size() > kMaxConfigurationFileBytes) return base::fail(std::string(kConfigurationTooLargeMessage));
  auto value = json::parse(json::strip_leading_feff(text));
  if (!value) return base::fail(std::string(kConfigurationInvalidJsonMessage));
  if (!value->is_object()) return base::fail(std::string(kConfigurationNotObjectMessage));
  return {};
}

ConfigurationRead read_configuration_file(const ConfigurationFileDeps& deps) {
  FileDialogOutcome picked = pick(deps, false);
  if (picked.kind == FileDialogOutcome::Kind::cancelled) return {ConfigurationRead::Kind::cancelled, {}};
  if (picked.kind == FileDialogOutcome::Kind::failed) return read_failed(std::move(picked.text));

  // Capped: an oversized file is refused unread, and one that grows meanwhile is not taken whole.
  auto bytes = base::read_whole_file(picked.text, kMaxConfigurationFileBytes);
  // Only a too-large error gets its own message. Any other read error, or bytes that are not valid
  // UTF-8, give the unreadable message.
  if (!bytes && bytes.error().code == base::kErrorFileTooLarge) return read_failed(kConfigurationTooLargeMessage);
  if (!bytes || !base::is_valid_utf8(*bytes)) return read_failed(kConfigurationUnreadableMessage);
  if (auto checked = check_configuration_file_json(*bytes); !checked) return read_failed(std::move(checked).error());
  return {ConfigurationRead::Kind::text, std::move(*bytes)};
}

ConfigurationWrite write_configuration_file(std::string text, const ConfigurationFileDeps& deps) {
  FileDialogOutcome picked = pick(deps, true);
  if (picked.kind == FileDialogOutcome::Kind::cancelled) return {ConfigurationWrite::Kind::cancelled, {}};
  if (picked.kind == FileDialogOutcome::Kind::failed) {
    return {ConfigurationWrite::Kind::failed, std::move(picked.text)};
  }
  base::Clock& clock = deps.clock != nullptr ? *deps.clock : base::default_clock();
  // picked.text holds the chosen path here; on a failed pick it held the error text instead.
  if (!base::write_file_atomic(picked.text, text, clock)) {
    return {ConfigurationWrite::Kind::failed, kConfigurationWriteFailedMessage};
  }
  return {ConfigurationWrite::Kind::written, {}};
}

base::Expected<std::string, std::string> finish_configuration_import(ConfigurationRead read,
                                                                     base::DiagnosticLog* log) {
  // A cancel counts as success in the log line; only a failed read logs success=false.
  const bool success = read.kind != ConfigurationRead::Kind::failed;
  base::log_to(log, std::string("configuration_import phase=read success=") + (success ? "true" : "false"));
  switch (read.kind) {
    // A cancelled import answers the JSON literal null, which the caller can tell apart from a
    // string answer.
    case ConfigurationRead::Kind::cancelled: return std::string("null");
    case ConfigurationRead::Kind::failed: return base::fail(std::move(read.text));
    case ConfigurationRead::Kind::text: break;
  }
  json::Writer writer;
  // The file content is written as one JSON string value, so the caller receives it quoted and
  // escaped rather than as parsed JSON.
  writer.string(read.text);
  return std::move(writer).finish();
}

base::Expected<std::string, std::string> finish_configuration_export(ConfigurationWrite written,
                                                                     base::DiagnosticLog* log) {
  const bool success = written.kind == ConfigurationWrite::Kind::written;
  base::log_to(log, std::string("configuration_export success=") + (success ? "true" : "false"));
  switch (written.kind) {
    // Export answers true when written, false when cancelled, and the failure text otherwise.
    // Unlike import, a cancel logs success=false here.
    case ConfigurationWrite::Kind::written: return std::string("true");
    case ConfigurationWrite::Kind::cancelled: return std::string("false");
    case ConfigurationWrite::Kind::failed: break;
  }
  return base::fail(std::move(written.message));
}

}  // namespace quelto::app::settings
