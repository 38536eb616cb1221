/*
 * Turns an object name into a file path: the name is escaped byte by byte, then joined with its
 * kind and suffix under the per-user runtime folder.
 */
#include "winport/linux/object_names.h"

#include <cerrno>

#include "base/hex.h"
#include "base/os_error.h"
#include "base/paths.h"

namespace quelto::winport {

std::string escape_object_name(std::string_view name) {
  constexpr std::string_view kSessionPrefix = "Local\\";
  // Only one leading "Local\" is dropped, so "Local\a b" becomes "a%20b".
  if (name.starts_with(kSessionPrefix)) name.remove_prefix(kSessionPrefix.size());
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Unsigned, so a byte such as 0xE9 gives "%E9" and not a sign-extended value.
    const auto b = static_cast<unsigned char>(c);
    const bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') ||
                      b == '.' || b == '_' || b == '-';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(base::hex_digit(b >> 4, base::HexCase::upper));
      out.push_back(base::hex_digit(b & 0xF, base::HexCase::upper));
    }
  }
  return out;
}

base::Result<std::filesystem::path> object_file(std::string_view kind, std::string_view name,
                                                std::string_view suffix) {
  const std::string escaped = escape_object_name(name);
  // The name "Local\" alone also escapes to empty and fails here.
  if (escaped.empty()) return base::fail(base::os_error_from_errno(EINVAL));
  auto dir = base::user_runtime_dir();
  if (!dir) return base::fail(std::move(dir).error());
  std::string file(kind);
  file += '-';
  file += escaped;
  file += suffix;
  // For example, kind "mutex", name "a b" and suffix ".lock" give <runtime>/mutex-a%20b.lock.
  return *dir / file;
}

}  // namespace quelto::winport
