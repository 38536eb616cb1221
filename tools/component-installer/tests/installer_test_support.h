#pragma once
// What the installer's tests share: the scratch-folder helpers and a download into a file
// that is gone afterwards.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "test-support/scratch_dir.h"
#include "tools/component-installer/installer.h"

namespace quelto::installer {

namespace fs = std::filesystem;
using quelto::testing::read_file;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;

// download_archive into a temporary file; `stall_s` is how long a silent server may keep it.
inline DownloadResult download_to_temporary_file(const std::string& url, std::uint64_t bytes,
                                                 const std::string& sha256, long stall_s,
                                                 const std::function<void(int)>& progress = [](int) {}) {
  FILE* f = std::tmpfile();
  DownloadOptions options;
  options.stall_s = stall_s;
  DownloadResult r = download_archive(url, fileno(f), bytes, sha256, progress, options);
  std::fclose(f);
  return r;
}

}  // namespace quelto::installer
