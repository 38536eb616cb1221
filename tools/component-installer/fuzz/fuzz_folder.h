#pragma once
// What the unpack fuzz targets share: a failed check ends the run, a private folder for the
// archive and its target, and what every unpack must leave there.

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <system_error>

namespace quelto::installer::fuzz {

inline void check(bool ok) {
  if (!ok) __builtin_trap();
}

// A private folder of this run, removed at its end (never destroyed before that).
inline const std::filesystem::path& work_folder() {
  static const std::filesystem::path* folder = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quelto-fuzz-unpack-XXXXXX").string();
    check(::mkdtemp(tmpl.data()) != nullptr);
    auto* made = new std::filesystem::path(tmpl);
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(*folder, ec);
    });
    return made;
  }();
  return *folder;
}

// The archive's path in the work folder and the fresh, empty folder to unpack it into.
struct UnpackPlace {
  std::filesystem::path archive = work_folder() / "archive.zip";
  std::filesystem::path into = work_folder() / "into";

  UnpackPlace() {
    std::error_code ec;
    std::filesystem::remove_all(into, ec);
    std::filesystem::remove(archive, ec);
  }
};

// Nothing beside the target folder; inside it only plain files (0600, or 0700 when
// executable) and folders (0700). Returns the relative names found.
inline std::set<std::string> check_unpacked(const UnpackPlace& place) {
  std::set<std::string> beside;
  for (const auto& e : std::filesystem::directory_iterator(work_folder())) beside.insert(e.path().filename().string());
  check(beside == std::set<std::string>{"archive.zip", "into"});
  check(std::filesystem::is_directory(std::filesystem::symlink_status(place.into)));
  std::set<std::string> found;
  for (auto it = std::filesystem::recursive_directory_iterator(place.into);
       it != std::filesystem::recursive_directory_iterator(); ++it) {
    struct stat st {};
    check(::lstat(it->path().c_str(), &st) == 0);
    const unsigned perms = st.st_mode & 07777;
    if (S_ISDIR(st.st_mode)) {
      check(perms == 0700);
    } else {
      check(S_ISREG(st.st_mode));
      check(perms == 0600 || perms == 0700);
    }
    found.insert(std::filesystem::relative(it->path(), place.into).string());
  }
  return found;
}

}  // namespace quelto::installer::fuzz
