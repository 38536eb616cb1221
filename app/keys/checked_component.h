#pragma once
// The installed "remote" component as the elevated key helper mode runs it: the ready
// marker, the runtime and helper files and the interpreter, each read once through a
// descriptor that stays open and checked against the digest fixed at build time, with
// nothing else in the checked files' folders. The checked bytes are what runs; the held
// descriptors tell afterwards whether anything was replaced, written or added meanwhile.

#include <sys/stat.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/keys/helper_digests.h"
#include "base/file_read.h"
#include "base/private_copy.h"
#include "base/unique_fd.h"

namespace quelto::app::keys {

class CheckedComponent {
 public:
  // Checks the component below `root` (its marker "ready.sha256" must hold exactly
  // `package_digest`; each of `files` must have its digest) and `interpreter` (an absolute
  // path). None when anything is missing, differs, is not a regular file, is reached
  // through a link, or when a checked file's folder holds any other entry.
  static std::optional<CheckedComponent> check(const std::string& root, std::string_view package_digest,
                                               std::span<const ComponentFileDigest> files,
                                               const ComponentFileDigest& interpreter);

  // Whether everything is still as checked: every file and folder the same one, unwritten,
  // and no entry added to the checked folders.
  bool unchanged() const;
  // The checked bytes of the component's files, for a private copy.
  std::vector<base::PrivateCopy::File> copy_files() const;
  // The open descriptor the interpreter was checked through.
  int interpreter_fd() const { return interpreter_.file.fd.get(); }

 private:
  // A folder below the root ("" is the root), held open.
  struct Folder {
    std::string relative;
    std::size_t parent = 0;  // index in folders_ (the root: itself)
    std::string name;
    base::UniqueFd fd;
    struct stat st {};
    std::vector<std::string> expected;  // the names it may hold
  };
  struct File {
    std::string relative;
    std::size_t folder = 0;  // index in folders_
    std::string name;
    base::OpenedFile file;
    struct stat st {};
  };

  std::optional<std::size_t> folder_for(std::string_view relative);
  // Reads and checks one file (`sha256` empty: no digest); false when it fails.
  bool add_file(std::string_view relative, std::string_view sha256, bool copied);
  bool folders_hold_only_expected() const;

  std::string root_path_;
  std::vector<Folder> folders_;
  std::vector<File> files_;   // the marker first, then the checked files
  std::vector<bool> copied_;  // per file: part of the private copy
  File interpreter_;
  base::UniqueFd interpreter_folder_;
};

}  // namespace quelto::app::keys
