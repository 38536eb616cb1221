#pragma once
// A fresh copy, in a folder only this user can enter, of files whose bytes were checked. A
// program started with raised rights then runs exactly what was checked, even when the
// originals (in a folder of the user's) are replaced after their check.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::base {

class PrivateCopy {
 public:
  struct File {
    std::string relative;     // "/"-separated; no empty, "." or ".." part
    std::string_view bytes;
  };

  // A new folder "<parent>/<prefix>XXXXXX" (0700) holding each file (0600, synced, in folders 0700),
  // every part created afresh, never through a link. A failure leaves nothing behind.
  static Result<PrivateCopy> create(const std::filesystem::path& parent, std::string_view prefix,
                                    std::span<const File> files);

  PrivateCopy(PrivateCopy&& other) noexcept;
  PrivateCopy& operator=(PrivateCopy&& other) noexcept;
  PrivateCopy(const PrivateCopy&) = delete;
  PrivateCopy& operator=(const PrivateCopy&) = delete;
  // Removes the folder and everything in it, unless released.
  ~PrivateCopy();

  const std::filesystem::path& root() const { return root_; }
  // Leaves the folder in place for whoever takes it over.
  void release() { root_.clear(); }

 private:
  explicit PrivateCopy(std::filesystem::path root) : root_(std::move(root)) {}
  void remove();

  std::filesystem::path root_;
};

}  // namespace quelto::base
