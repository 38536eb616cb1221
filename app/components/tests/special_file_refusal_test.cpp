// A FIFO (or socket) where the assistant's sources or transaction records hold files is
// refused at once, never waited on, with the program's own text in place of the reader's
// bare "not a regular file".
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/components/runtime_backups.h"
#include "app/components/runtime_fs.h"
#include "app/components/runtime_records.h"
#include "app/components/source_patch_rules.h"
#include "app/components/source_staging.h"
#include "app/components/source_tree.h"
#include "app/components/tests/source_tree_fixture.h"
#include "base/base64.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::components {
namespace special_file_refusal_test {

namespace fs = std::filesystem;
using quelto::testing::ScratchDir;
using source_fixture::make_tree;

// Always succeeds, so the staging case can fail only on the special file.
class PassingRecovery final : public FixedRuntimeRecovery {
 public:
  base::Result<void> recover_fixed_runtime(const fs::path&) override { return {}; }
};

enum class Special { fifo, socket };

// What is below `folder`, by name only: opening a FIFO to read it would wait for a writer.
std::vector<std::string> names_below(const fs::path& folder) {
  std::vector<std::string> names;
  // Relative names, sorted because the iteration order is unspecified; entries are only listed,
  // never opened.
  for (const auto& e : fs::recursive_directory_iterator(folder)) names.push_back(e.path().lexically_relative(folder));
  std::sort(names.begin(), names.end());
  return names;
}

// Fatal asserts here return from this helper only, so the caller checks HasFatalFailure
// afterwards.
void make_special(const fs::path& path, Special kind) {
  if (kind == Special::fifo) {
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << std::strerror(errno);
    return;
  }
  // A bound socket leaves its entry behind, as a program of the user's could.
  base::UniqueFd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(s.valid());
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Strictly less, so strcpy also has room for the terminating null within sun_path.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  // The socket closes when s goes out of scope, but the bound entry stays on disk as the special
  // file.
  ASSERT_EQ(::bind(s.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
}

TEST(SpecialFileRefusal, EachReaderRefusesWithItsOwnText) {
  // A single allowed record, capsule.json, with its limit.
  const RecordLimit capsule[] = {{"capsule.json", kCapsuleRecordLimit}};
  const struct {
    const char* name;
    // Each case places the special at its own path and reads back the error text of one reader.
    const char* special;  // relative to the folder `app`, which holds src
    std::function<std::string(const fs::path& app)> read;
    std::string message;
  } cases[] = {
      {"a source file copied for staging", "src/pkg/pipe.py",
       [](const fs::path& app) {
         RuntimeFs seam;
         // A default-constructed RuntimeFs; the copy goes to app/next and must refuse.
         return copy_source_tree(app / "src", app / "next", seam).error().message;
       },
       std::string(kSourceTreeHasSpecialFileText)},
      {"the revision record", "src/.mivora-patch-revision",
       [](const fs::path& app) { return read_patch_revision(app / "src").error().message; },
       std::string(kRevisionRecordInvalidText)},
      {"a backup record", "backup/capsule.json",
       [&](const fs::path& app) {
         return read_record_files(app / "backup", capsule, kBackupRecordInvalidText).error().message;
       },
       std::string(kBackupRecordInvalidText)},
      {"a source file staged for a patch", "src/pkg/pipe.py",
       [](const fs::path& app) {
         const std::string content = "print(17)\n";
         // Its one change targets main.py with the hash of the tree's "print(16)\n" as expected
         // before, so only the special file in src/pkg can stop staging.
         model::source_patch::Patch patch{1, "family", 17,
                                          {{"main.py", {std::nullopt, base::sha256_hex("print(16)\n")},
                                            base::sha256_hex(content), base::encode_base64(content)}}};
         PassingRecovery recovery;
         auto staged = apply_assistant_update_package(app, patch, recovery);
         // Checked with symlink_status, so even a leftover link under the transaction folder's
         // name would fail the check.
         EXPECT_FALSE(fs::exists(fs::symlink_status(app / kSourceUpdateFolderName))) << "staging left behind";
         return staged.error();
       },
       std::string(kSourceTreeHasSpecialFileText)},
  };
  // Pins the constant's text once; the cases compare against the constant.
  EXPECT_EQ(kSourceTreeHasSpecialFileText, "岚宝源码目录含有非普通文件，原文件保留");
  for (const auto& c : cases) {
    for (Special kind : {Special::fifo, Special::socket}) {
      SCOPED_TRACE(std::string(c.name) + (kind == Special::fifo ? " (FIFO)" : " (socket)"));
      ScratchDir dir;
      const fs::path app = dir / "app";
      // pkg/a.py makes src/pkg exist before the special file goes into it, and backup/x does the
      // same for backup.
      make_tree(app, {{"src/main.py", "print(16)\n"}, {"src/pkg/a.py", "a"}, {"backup/x", "x"}});
      make_special(app / c.special, kind);
      // Ends the whole test after a failed setup, since the loop would otherwise read a tree
      // without the special file.
      if (::testing::Test::HasFatalFailure()) return;
      const std::vector<std::string> sources = names_below(app / "src");
      EXPECT_EQ(c.read(app), c.message);
      // Compared by name, so any entry added to or removed from src during the refusal shows up.
      EXPECT_EQ(names_below(app / "src"), sources) << "the sources changed";
    }
  }
}

}  // namespace special_file_refusal_test
}  // namespace quelto::app::components
