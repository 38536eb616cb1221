/*
 * Serves the staged scenes file in one of two ways, chosen by `complete`. Without an id, the
 * file's text is returned after a size limit, a UTF-8 check and the configuration check. With an
 * id, the same checks run, then the JSON must parse and carry that id before the file is renamed
 * to its archive name. A staged file whose metadata cannot be read counts as absent.
 */
#include "app/profiles/pending_scenes.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "app/settings/configuration_files.h"
#include "base/file_read.h"
#include "base/hex.h"
#include "base/json/reader.h"
#include "base/os_error.h"
#include "base/unicode.h"

namespace quelto::app::profiles {
namespace {

std::string pending_scenes_errno_text(int err) { return base::os_error_message(base::os_error_from_errno(err)); }

}  // namespace

bool is_import_id(std::string_view id) {
  // Only the length and the characters are checked: 36 bytes, each a hex digit or '-', wherever
  // the dashes fall. Since the id goes into a file name, '/' and '.' never pass.
  if (id.size() != 36) return false;
  for (char c : id) {
    if (!base::is_hex_digit(c) && c != '-') return false;
  }
  return true;
}

base::Expected<std::optional<std::string>, std::string> pending_remote_scenes(
    const std::filesystem::path& folder, const std::optional<std::string>& complete, const LogSink& log) {
  const std::filesystem::path staged = folder / kPendingScenesName;
  struct stat st {};
  // Any stat failure, not just a missing file, yields none rather than an error.
  if (::stat(staged.c_str(), &st) != 0) return std::optional<std::string>();  // nothing staged
  // Bounded: an oversized file is refused unread, one that grows meanwhile is not taken whole.
  auto bytes = base::read_whole_file(staged, kMaxPendingScenesBytes);
  if (!bytes) {
    if (bytes.error().code == base::kErrorFileTooLarge) return base::fail(std::string("场景导入文件过大"));
    return base::fail(base::os_error_message(bytes.error()));
  }
  if (!base::is_valid_utf8(*bytes)) return base::fail(std::string("stream did not contain valid UTF-8"));
  // The UTF-8 check comes before the configuration check, so both modes refuse the same bytes.
  if (auto checked = settings::check_configuration_file_json(*bytes); !checked) {
    return base::fail(std::move(checked.error()));
  }
  // Without an id the text is handed back unparsed.
  if (!complete) return std::optional<std::string>(std::move(*bytes));

  // Completing: the text must parse as it is, a byte-order mark included.
  auto document = base::json::parse(*bytes);
  if (!document) return base::fail(std::move(document.error()));
  const base::json::Value* id = document->get("importId");
  const std::string* id_text = id != nullptr ? id->as_string() : nullptr;
  if (!is_import_id(*complete) || id_text == nullptr || *id_text != *complete) {
    return base::fail(std::string("场景导入标识不匹配"));
  }
  const std::filesystem::path archived = folder / (std::string(kImportedScenesPrefix) + *complete + ".json");
  // rename replaces an archive of the same name; on failure the staged file stays where it was.
  if (std::rename(staged.c_str(), archived.c_str()) != 0) return base::fail(pending_scenes_errno_text(errno));
  if (log) log("remote_scene phase=staged_import result=saved_not_activated");
  // Once archived, a later call without an id finds nothing staged and also replies none.
  return std::optional<std::string>();
}

}  // namespace quelto::app::profiles
