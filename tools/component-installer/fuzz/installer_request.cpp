// Feeds arbitrary text to the installer's request reader, as the application writes it to
// the installer's standard input, and checks what must hold whenever a request is taken:
// every name it carries stays inside the components folder, and nothing in it is cut short
// when it reaches the file system.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/component-installer/installer.h"
#include "tools/component-installer/unpack.h"

namespace {

namespace fs = std::filesystem;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool has_control(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x20) return true;
  }
  return false;
}

// `name` joined to `root` names something strictly inside it.
bool inside(const fs::path& root, const std::string& name) {
  const fs::path joined = (root / name).lexically_normal();
  const fs::path base = root.lexically_normal();
  const fs::path rel = joined.lexically_relative(base);
  return !rel.empty() && rel != "." && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = quelto::installer::parse_request(text);
  if (!request) return 0;
  const fs::path root(request->root);
  check(root.is_absolute());
  // A file-system call would stop at a NUL and act on another folder.
  check(request->root.find('\0') == std::string::npos);
  check(!request->id.empty() && !has_control(request->id));
  check(request->sha256.size() == 64 && lower_hex(request->sha256));
  check(!has_control(request->filename));
  // The install folder, the download beside it and the archive's name in its address.
  check(inside(root, request->id + "-" + request->sha256));
  check(inside(root, "." + request->id + "-" + request->sha256.substr(0, 16) + ".download-XXXXXX"));
  check(request->filename.find('/') == std::string::npos && request->filename != "." && request->filename != "..");
  for (const std::string& r : request->required) {
    check(!quelto::installer::entry_name_refusal(r).has_value());
    check(!has_control(r));
    check(inside(root / "copy", r));
  }
  return 0;
}
