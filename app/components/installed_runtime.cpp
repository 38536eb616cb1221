/*
 * Read-only checks on an installed assistant folder before a runtime package may change it.
 * locate_fixed_runtime proves the app folder sits in the assistant folder of the installed "ai"
 * component and that the interpreter files match the layout. classify_installed_runtime then names
 * the state of site-packages by comparing it against the file maps from expected_runtime_files.
 * check_source_baseline and source_tree_digest hash the app sources. The journal functions encode
 * and decode state.json, and each reader turns every failure into one fixed message.
 */
#include "app/components/installed_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "app/components/package_paths.h"
#include "app/components/runtime_package.h"
#include "app/components/runtime_steps.h"
#include "base/ascii.h"
#include "base/file_read.h"
#include "base/json/record.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "base/unicode.h"

namespace quelto::app::components {

namespace fs = std::filesystem;
namespace rp = model::runtime_package;

namespace {

// Compared against lower-cased names only, so "EDGE_TTS-7.2.8.DIST-INFO" is caught as well.
constexpr std::string_view kMetadataSuffix = ".dist-info";

// A name as text: bytes that are not UTF-8 become U+FFFD.
std::string name_text(std::string_view name) { return base::utf16_to_utf8(base::utf8_to_utf16(name)); }

// An edge-tts metadata folder of any version, spelt with "_" or "-" and in any case.
bool is_edge_tts_metadata(std::string_view lower_name) {
  // For example "edge-tts-9.0.dist-info" matches, and so does "edge_tts-7.2.8.dist-info";
  // "edge_tts.dist-info" does not, because it lacks the dash after the package name.
  return (lower_name.starts_with("edge_tts-") || lower_name.starts_with("edge-tts-")) && lower_name.size() > 9 &&
         lower_name.ends_with(kMetadataSuffix);
}

// A file that is not regular maps to the size-or-type message, as check_source_baseline reports
// it; any other read failure keeps the OS code and text.
RuntimeResult<std::string> read_source_file(const fs::path& file) {
  auto read = base::read_regular_file_at(AT_FDCWD, file.string(), kMaxSourceFileBytes);
  if (!read && base::is_not_regular_file(read.error())) return fail_invalid_data(kSourceSizeOrTypeText);
  if (!read) return base::fail(RuntimeError{read.error().code, base::os_error_message(read.error())});
  return std::move(read->bytes);
}

// Any read or parse failure collapses into `failure_text`, so the caller never sees the underlying
// reason; the two public readers differ only in that text.
RuntimeResult<rp::Journal> read_journal(const fs::path& state_json, std::string_view failure_text) {
  auto read = base::read_regular_file_at(AT_FDCWD, state_json.string());
  if (!read) return fail_invalid_data(failure_text);
  auto journal = decode_journal(read->bytes);
  if (!journal) return fail_invalid_data(failure_text);
  return std::move(*journal);
}

}  // namespace

// Every check runs before anything is returned, and the first failure ends the walk.
RuntimeResult<RuntimePaths> locate_fixed_runtime(const fs::path& app, const rp::Layout& layout,
                                                 const ComponentPaths& paths) {
  if (auto plain = require_plain_directories(app); !plain) return base::fail(std::move(plain).error());
  const fs::path assistant = app.parent_path();
  // A root path has itself, or nothing, as its parent, so this stops the walk above the app
  // folder.
  if (assistant.empty() || assistant == app) return fail_invalid_data(kComponentFolderMissingText);
  if (app.filename() != "app" || assistant.filename() != "radezer") return fail_invalid_data(kOnlyOwnAssistantText);
  if (!is_assistant_component_folder(assistant, paths)) return fail_invalid_data(kOtherComponentText);

  const fs::path runtime = assistant / "runtime";
  const fs::path site_packages = runtime / "Lib" / "site-packages";
  if (auto plain = require_plain_directories(site_packages); !plain) return base::fail(std::move(plain).error());
  auto venv = probe_path(runtime / "pyvenv.cfg");
  if (!venv) return base::fail(std::move(venv).error());
  // A present pyvenv.cfg means a venv interpreter, which is refused even though the probe itself
  // succeeded.
  if (*venv) return fail_invalid_data(kVenvInterpreterText);
  auto names = list_folder_names(runtime);
  if (!names) return base::fail(std::move(names).error());
  for (const std::string& name : *names) {
    // The names are turned into text first, so a name with bytes that are not UTF-8 can still be
    // tested; the match is case-sensitive.
    if (name_text(name).ends_with("._pth")) return fail_invalid_data(kPthOverrideText);
  }
  for (const auto& [name, spec] : layout.interpreter) {
    auto relative = checked_relative_path(name);
    if (!relative) return base::fail(std::move(relative).error());
    auto matches = file_matches_spec(runtime / *relative, spec);
    if (!matches) return base::fail(std::move(matches).error());
    // The failing entry's layout name is appended, so the message says which interpreter file
    // differs.
    if (!*matches) return fail_invalid_data(std::string(kInterpreterMismatchPrefix) + name);
  }
  return RuntimePaths{assistant, site_packages};
}

RuntimeResult<rp::JournalInitial> classify_installed_runtime(const fs::path& site_packages, const rp::Layout& layout) {
  auto names = list_folder_names(site_packages);
  if (!names) return base::fail(std::move(names).error());
  for (const std::string& name : *names) {
    const std::string lower = base::ascii_to_lower(name_text(name));
    // This screen runs before any file-map comparison, so an edge-tts metadata folder of an
    // unlisted version is refused with its own message; only these two underscore spellings pass,
    // and a dash spelling such as "edge-tts-7.2.8.dist-info" is refused.
    if (is_edge_tts_metadata(lower) && lower != "edge_tts-7.2.8.dist-info" && lower != "edge_tts-7.3.1.dist-info") {
      return fail_invalid_data(kUnknownMetadataText);
    }
  }
  // The first exact match wins. Where two maps are identical, for example a layout whose target
  // and old agree on every edge_playback file, the result is target.
  for (const rp::JournalInitial state : {rp::JournalInitial::target, rp::JournalInitial::old, rp::JournalInitial::partial}) {
    auto matches = runtime_matches_files(site_packages, expected_runtime_files(layout, state));
    if (!matches) return base::fail(std::move(matches).error());
    if (*matches) return state;
  }
  return fail_invalid_data(kUnknownRuntimeStateText);
}

// Old and target are returned as the layout gives them; only partial is built here.
FileMap expected_runtime_files(const rp::Layout& layout, rp::JournalInitial initial) {
  switch (initial) {
    case rp::JournalInitial::old: return layout.old;
    case rp::JournalInitial::target: return layout.target;
    case rp::JournalInitial::partial: break;
  }
  // The update moved edge_tts and its metadata but still has the old edge_playback.
  constexpr std::string_view kPlayback = "edge_playback/";
  // Target's edge_playback entries are skipped, so old's entries can never collide with them and
  // emplace adds each one. Example: target {edge_tts/a.py: T, edge_playback/x.py: T2} and old
  // {edge_playback/x.py: O2} give {edge_tts/a.py: T, edge_playback/x.py: O2}.
  FileMap files;
  for (const auto& [path, spec] : layout.target) {
    if (!path.starts_with(kPlayback)) files.emplace(path, spec);
  }
  for (const auto& [path, spec] : layout.old) {
    if (path.starts_with(kPlayback)) files.emplace(path, spec);
  }
  return files;
}

// Files are checked in the layout's key order, and the first one that is not known ends the check.
RuntimeResult<void> check_source_baseline(const fs::path& app, const rp::Layout& layout) {
  const fs::path src = app / "src";
  for (const auto& [key, spec] : layout.source) {
    auto relative = checked_relative_path(key);
    if (!relative) return base::fail(std::move(relative).error());
    const fs::path file = src / *relative;
    const fs::path parent = file.parent_path();
    if (parent.empty()) return fail_invalid_data(kSourceParentMissingText);
    if (auto plain = require_plain_directories(parent); !plain) return plain;

    // A nullopt among `before` means one acceptable earlier state is "no file at all".
    const bool absent_allowed =
        std::find(spec.before.begin(), spec.before.end(), std::nullopt) != spec.before.end();
    auto exists = probe_path(file);
    if (!exists) return base::fail(std::move(exists).error());
    if (!*exists) {
      if (!absent_allowed) return fail_invalid_data(kSourceNotBaselineText);
      continue;
    }
    // lstat does not follow links, so a linked source file is refused rather than read through.
    // The size is checked here as well, so an oversized file is refused without being read.
    struct stat st {};
    if (::lstat(file.c_str(), &st) != 0) return base::fail(runtime_os_error(errno));
    if (S_ISLNK(st.st_mode)) return fail_invalid_data(kReparsePointText);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxSourceFileBytes) {
      return fail_invalid_data(kSourceSizeOrTypeText);
    }
    auto bytes = read_source_file(file);
    if (!bytes) return base::fail(std::move(bytes).error());
    // Either the new version (`sha256`) or any listed earlier version is accepted, so a
    // half-applied update passes.
    const std::string digest = base::sha256_hex(*bytes);
    const bool known = digest == spec.sha256 ||
                       std::find(spec.before.begin(), spec.before.end(), std::optional<std::string>(digest)) !=
                           spec.before.end();
    if (!known) return fail_invalid_data(kSourceNotBaselineText);
  }
  return {};
}

// The file map is ordered by relative path, which makes the buffer, and so the digest, independent
// of directory listing order.
RuntimeResult<std::string> source_tree_digest(const fs::path& root) {
  SourceFileMap files;
  if (auto collected = collect_source_files(root, root, files); !collected) {
    return base::fail(std::move(collected).error());
  }
  std::string buffer;
  for (const auto& [relative, bytes] : files) {
    std::string name;
    for (const fs::path& part : relative) {
      // Parts are joined with "\" whatever the platform separator, so the same tree gives the same
      // digest anywhere.
      if (!name.empty()) name += '\\';
      name += part.string();
    }
    buffer += name;
    buffer += '\0';
    std::uint64_t length = bytes.size();
    // The length is written low byte first, for example 300 becomes 2C 01 00 00 00 00 00 00.
    // Together with the zero byte after the name, this keeps the boundaries between entries
    // unambiguous.
    for (int i = 0; i < 8; ++i) {
      buffer += static_cast<char>(length & 0xFF);
      length >>= 8;
    }
    buffer += bytes;
  }
  return base::sha256_hex(buffer);
}

// Any encoder error is replaced by the fixed encode-failure message.
RuntimeResult<std::string> encode_journal(const rp::Journal& journal) {
  auto encoded = base::json::encode(journal);
  if (!encoded) return fail_invalid_data(kJournalEncodeFailedText);
  return std::move(*encoded);
}

base::Expected<rp::Journal, std::string> decode_journal(std::string_view text) {
  return base::json::decode_text<rp::Journal>(text);
}

RuntimeResult<rp::Journal> read_transaction_journal(const fs::path& state_json) {
  return read_journal(state_json, kJournalInvalidText);
}

RuntimeResult<rp::Journal> read_backup_journal(const fs::path& state_json) {
  return read_journal(state_json, kBackupJournalInvalidText);
}

}  // namespace quelto::app::components
