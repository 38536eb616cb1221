// Unpacks arbitrary bytes as a component archive, as the installer does with a download
// whose digest matched, and checks that whatever the bytes nothing is written beside the
// target folder and what is written is only plain private files and folders, within the
// size allowed.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "tools/component-installer/fuzz/fuzz_folder.h"
#include "tools/component-installer/unpack.h"

using namespace quelto::installer::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UnpackPlace place;
  {
    std::ofstream out(place.archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  check(std::filesystem::create_directory(place.into));

  quelto::installer::UnpackLimits limits;
  limits.max_entries = 64;
  limits.max_total_bytes = 1 << 20;
  limits.max_entry_bytes = 1 << 20;
  (void)quelto::installer::unpack_archive(place.archive, place.into, limits);

  std::uintmax_t total = 0;
  for (const std::string& name : check_unpacked(place)) {
    const std::filesystem::path p = place.into / name;
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(p))) total += std::filesystem::file_size(p);
  }
  check(total <= limits.max_total_bytes);
  return 0;
}
