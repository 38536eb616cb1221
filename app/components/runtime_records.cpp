/*
 * Reads a folder's record files in three passes over the list. Every entry is looked up first,
 * then every type and size is checked, and only then is anything read. So a missing or linked
 * record fails before any oversized one is reported.
 */
#include "app/components/runtime_records.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "app/components/package_paths.h"
#include "base/file_read.h"

namespace quelto::app::components {

namespace fs = std::filesystem;

RuntimeResult<std::vector<std::string>> read_record_files(const fs::path& folder, std::span<const RecordLimit> records,
                                                          std::string_view invalid_text) {
  std::vector<struct stat> found(records.size());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const fs::path path = folder / records[i].name;
    if (::lstat(path.c_str(), &found[i]) != 0) return base::fail(runtime_os_error(errno));
    if (S_ISLNK(found[i].st_mode)) return fail_invalid_data(kReparsePointText);
  }
  for (std::size_t i = 0; i < records.size(); ++i) {
    // Anything but a file (a folder, a FIFO, a device) is no record.
    if (!S_ISREG(found[i].st_mode) || static_cast<std::uint64_t>(found[i].st_size) > records[i].max_bytes) {
      return fail_invalid_data(invalid_text);
    }
  }
  std::vector<std::string> texts;
  for (const RecordLimit& record : records) {
    auto read = base::read_regular_file_at(AT_FDCWD, (folder / record.name).string(),
                                           static_cast<std::size_t>(record.max_bytes));
    // The limit is passed to the read as well. A file that was replaced by a non-file between the
    // lookup and the read still gets invalid_text.
    if (!read && base::is_not_regular_file(read.error())) return fail_invalid_data(invalid_text);  // swapped meanwhile
    if (!read) return base::fail(std::move(read).error());
    texts.push_back(std::move(read->bytes));
  }
  return texts;
}

}  // namespace quelto::app::components
