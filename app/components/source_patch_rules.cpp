/*
 * Checks which paths a source patch may write below `src` and reads the revision record kept in
 * `src`. validate_patch_path first tests the extension, then walks the "/"-separated parts of the
 * path before the last dot. parse_patch_revision turns a record's text into an unsigned 64-bit
 * value. read_patch_revision chains a link-refusing existence check, a capped read, a UTF-8 check
 * and that parse, and treats an absent record as revision 0.
 */
#include "app/components/source_patch_rules.h"

#include <fcntl.h>

#include <charconv>

#include "app/components/source_tree.h"
#include "base/ascii.h"
#include "base/file_read.h"
#include "base/os_error.h"
#include "base/unicode.h"

namespace quelto::app::components {

namespace {

// Far more than any number with its white space; a record this long is not one.
constexpr std::size_t kRevisionRecordReadCap = 64 * 1024;

bool is_name_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Names Windows keeps for devices in every folder, whatever the extension, and the
// interpreter's cache folders.
bool is_reserved_part(std::string_view part) {
  const std::string lower = base::ascii_to_lower(part);
  if (lower == "con" || lower == "prn" || lower == "aux" || lower == "nul" || lower == "__pycache__") return true;
  // Only four-letter names match, so "COM1" is reserved but "com10" is not.
  return lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) && lower[3] >= '0' &&
         lower[3] <= '9';
}

}  // namespace

std::optional<std::string> validate_patch_path(std::string_view path) {
  // The last dot splits off the extension; any earlier dot then fails the name check below, so
  // "a/b.c.py" is refused at its stem "b.c".
  const std::size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  if (path.substr(dot + 1) == "py") {
    // The cap counts the whole path, ".py" included.
    if (path.size() > kMaxPatchPathBytes) return std::nullopt;
  } else if (path != kOfficialBindingPath) {
    return std::nullopt;
  }
  // With "pkg/mod.py", rest is "pkg/mod", giving the parts "pkg" and "mod"; a leading, trailing or
  // doubled "/" yields an empty part and is refused.
  std::string_view rest = path.substr(0, dot);
  for (;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part.empty() || is_reserved_part(part)) return std::nullopt;
    for (char c : part) {
      if (!is_name_character(c)) return std::nullopt;
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // An accepted path is returned exactly as given.
  return std::string(path);
}

bool is_valid_patch_path(std::string_view path) { return validate_patch_path(path).has_value(); }

std::optional<std::uint64_t> parse_patch_revision(std::string_view text) {
  const std::string trimmed = base::unicode_trim(text);
  std::string_view digits = trimmed;
  // Only one leading "+" is dropped.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // from_chars takes no sign, so "+-1" and "++1" still fail below.
  if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
  std::uint64_t value = 0;
  // from_chars fails on values above 2^64-1, so "18446744073709551616" gives none.
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // The end check refuses trailing text such as "12a"; white space was already trimmed, so " 17\n"
  // gives 17.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

base::Result<std::uint64_t> read_patch_revision(const std::filesystem::path& src_folder) {
  const std::filesystem::path record = src_folder / kPatchRevisionFileName;
  auto exists = path_exists_without_link(record);
  if (!exists) return base::fail(std::move(exists).error());
  if (!*exists) return std::uint64_t{0};
  auto file = base::read_regular_file_at(AT_FDCWD, record.string(), kRevisionRecordReadCap);
  if (!file) {
    // Too long, or a FIFO or device in its place: no record.
    if (file.error().code == base::kErrorFileTooLarge || base::is_not_regular_file(file.error())) {
      // An oversized record or a special file reports the same code-0 text as unparsable content.
      return base::fail(0, std::string(kRevisionRecordInvalidText));
    }
    return base::fail(base::Error{file.error().code, base::os_error_message(file.error())});
  }
  // Bad UTF-8 gets its own kErrorInvalidData error rather than the invalid-record text.
  if (!base::is_valid_utf8(file->bytes)) {
    return base::fail(base::kErrorInvalidData, "stream did not contain valid UTF-8");
  }
  auto revision = parse_patch_revision(file->bytes);
  if (!revision) return base::fail(0, std::string(kRevisionRecordInvalidText));
  return *revision;
}

}  // namespace quelto::app::components
