/*
 * Each ScratchDir makes a uniquely named temporary folder and deletes its whole tree when
 * destroyed; the free functions read, overwrite and stat files inside it.
 */
#include "test-support/scratch_dir.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>

namespace quelto::testing {

ScratchDir::ScratchDir() {
  // mkdtemp makes the folder 0700: other users never see what a test writes.
  std::string pattern = (std::filesystem::temp_directory_path() / "quelto-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) != nullptr) {
    path_ = pattern;
  } else {
    ADD_FAILURE() << "no scratch folder under " << std::filesystem::temp_directory_path();
  }
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const std::string& contents) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << contents;
}

unsigned mode_of(const std::filesystem::path& path) {
  struct stat st {};
  // The 07777 mask keeps the permission bits along with setuid, setgid and sticky, and drops the
  // file type.
  return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

}  // namespace quelto::testing
