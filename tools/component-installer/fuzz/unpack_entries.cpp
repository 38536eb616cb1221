// Builds a zip archive from arbitrary entry names and kinds and unpacks it, as the
// installer unpacks a downloaded component, checking what must hold whatever the names:
// nothing is written beside the target folder, an archive with a refused name writes
// nothing at all, and what an accepted archive leaves is exactly its entries, as plain
// private files and folders.
//
// Input: one entry a line; the line's first byte picks the kind (by its value modulo 5: a
// file, an executable file, a folder, a link, a device), the rest is the entry's name.

#include <limits.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "tools/component-installer/fuzz/fuzz_folder.h"
#include "tools/component-installer/unpack.h"

namespace {

namespace fs = std::filesystem;
using namespace quelto::installer::fuzz;

struct FuzzEntry {
  std::string name;
  unsigned mode = 0;  // Unix mode with its type bits
};

std::vector<FuzzEntry> entries_of(std::string_view text) {
  static constexpr unsigned kModes[] = {0100644, 0100755, 040755, 0120777, 0020644};
  std::vector<FuzzEntry> out;
  while (!text.empty() && out.size() < 16) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (line.empty()) continue;
    FuzzEntry e;
    e.mode = kModes[static_cast<unsigned char>(line.front()) % 5];
    e.name = std::string(line.substr(1));
    if (e.name.find('\0') != std::string::npos) continue;
    out.push_back(std::move(e));
  }
  return out;
}

// The entries libzip took, in order.
std::vector<FuzzEntry> write_archive(const fs::path& path, const std::vector<FuzzEntry>& wanted) {
  std::vector<FuzzEntry> written;
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  check(zip != nullptr);
  static const char kContent[] = "component";
  for (const FuzzEntry& e : wanted) {
    zip_source_t* src = zip_source_buffer(zip, kContent, sizeof kContent - 1, 0);
    if (src == nullptr) continue;
    const zip_int64_t at = zip_file_add(zip, e.name.c_str(), src, ZIP_FL_ENC_GUESS);
    if (at < 0) {
      zip_source_free(src);
      continue;
    }
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
    written.push_back(e);
  }
  if (written.empty()) {
    zip_discard(zip);
    return written;
  }
  check(zip_close(zip) == 0);
  return written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UnpackPlace place;
  const std::vector<FuzzEntry> entries =
      write_archive(place.archive, entries_of(std::string_view(reinterpret_cast<const char*>(data), size)));
  if (entries.empty()) return 0;
  check(fs::create_directory(place.into));

  quelto::installer::UnpackLimits limits;
  limits.max_entries = 16;
  limits.max_total_bytes = 1 << 20;
  const auto unpacked = quelto::installer::unpack_archive(place.archive, place.into, limits);
  const std::set<std::string> found = check_unpacked(place);

  // What the unpack must refuse before writing anything, from the names alone.
  bool refused = false;
  bool too_long = false;  // a step the file system cannot name: may fail when written
  std::set<std::string> expected;
  std::set<std::string> folded;
  std::set<std::string> files;
  std::set<std::string> parents;
  for (const FuzzEntry& e : entries) {
    const unsigned type = e.mode & 0170000;
    const bool slash = !e.name.empty() && e.name.back() == '/';
    if (quelto::installer::entry_name_refusal(e.name)) refused = true;
    if (type == 0120000 || type == 0020000) refused = true;   // links and devices
    if (slash && type == 0100000) refused = true;              // a file named as a folder
    std::string name = slash ? e.name.substr(0, e.name.size() - 1) : e.name;
    if (refused) continue;
    const std::string lower = quelto::base::ascii_to_lower(name);
    if (!folded.insert(lower).second) refused = true;  // one name twice, in any letter case
    std::size_t start = 0;
    for (std::size_t slash_at = name.find('/'); slash_at != std::string::npos; slash_at = name.find('/', start)) {
      too_long |= slash_at - start > 255;
      expected.insert(name.substr(0, slash_at));
      parents.insert(lower.substr(0, slash_at));
      start = slash_at + 1;
    }
    too_long |= name.size() - start > 255 || (place.into / name).string().size() >= PATH_MAX;
    expected.insert(name);
    if (type == 0100000) files.insert(lower);
  }
  for (const std::string& f : files) {
    if (parents.contains(f)) refused = true;  // a file that another entry's path runs through
  }
  // Every entry is checked before the first byte is written.
  if (refused) {
    check(!unpacked);
    check(found.empty());
  } else if (!too_long) {
    check(unpacked.has_value());
    check(found == expected);
  }
  return 0;
}
