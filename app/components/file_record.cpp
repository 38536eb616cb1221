/*
 * Looks up build-recorded file digests and reads component files only when their bytes match. Both
 * readers go through base::read_regular_file_at relative to the working directory, and
 * read_recorded_file returns the very buffer it hashed.
 */
#include "app/components/file_record.h"

#include <fcntl.h>

#include "base/file_read.h"
#include "base/sha256.h"

namespace quelto::app::components {

std::optional<std::string_view> recorded_file_sha256(std::string_view component, std::string_view relative,
                                                     std::span<const RecordedFile> records) {
  // Linear scan; the first record matching both the component and the path wins.
  for (const RecordedFile& r : records) {
    if (r.component == component && r.relative == relative) return r.sha256;
  }
  return std::nullopt;
}

base::Expected<std::string, std::string> file_sha256(const std::filesystem::path& path) {
  auto file = base::read_regular_file_at(AT_FDCWD, path.string());
  // Keeps only the failure's message text.
  if (!file) return base::fail(std::move(file).error().message);
  return base::sha256_hex(file->bytes);
}

base::Expected<std::optional<std::string>, std::string> read_recorded_file(std::string_view component,
                                                                           std::string_view relative,
                                                                           const ComponentPaths& paths,
                                                                           std::span<const RecordedFile> records) {
  std::optional<std::string_view> recorded = recorded_file_sha256(component, relative, records);
  // A missing record is the only failure; an unreadable or altered file yields an empty optional
  // instead.
  if (!recorded) {
    return base::fail("no digest is recorded for " + std::string(component) + "/" + std::string(relative));
  }
  // The path is resolved afresh at each call, so it follows whichever ready copy is found at that
  // moment.
  auto file = base::read_regular_file_at(AT_FDCWD, resolve_component_file(component, relative, paths).string());
  if (!file || base::sha256_hex(file->bytes) != *recorded) return std::optional<std::string>();
  return std::optional<std::string>(std::move(file->bytes));
}

}  // namespace quelto::app::components
