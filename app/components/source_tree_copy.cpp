/*
 * Makes the tree copy real under `destination` through the RuntimeFs seam. Each folder is created
 * and its parent flushed; each file is written as a new file.
 */
#include "app/components/source_tree.h"

#include "app/components/runtime_fs.h"

namespace quelto::app::components {

namespace fs = std::filesystem;

base::Result<void> copy_source_tree(const fs::path& source, const fs::path& destination, RuntimeFs& seam) {
  auto make_folder = [&](const fs::path& relative) -> base::Result<void> {
    // The empty relative path stands for the top, which is `destination` itself.
    const fs::path path = relative.empty() ? destination : destination / relative;
    if (auto created = seam.create_dir(path); !created) return created;
    // A destination without a parent, such as "next", has its entry flushed in ".".
    return seam.sync_dir(path.has_parent_path() ? path.parent_path() : fs::path("."));
  };
  auto make_file = [&](const fs::path& relative, std::string_view bytes) {
    return seam.write_new_file(destination / relative, bytes);
  };
  return copy_source_tree(source, SourceTreeSink{.make_folder = make_folder, .make_file = make_file});
}

}  // namespace quelto::app::components
