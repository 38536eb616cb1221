// Free space, entry attributes (a link as a reparse point) and owner-only protection over
// the real file system, with the world's figure, record and failure rules.

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <fstream>

#include <gtest/gtest.h>

#include "winport/file_security.h"
#include "winport/sim/system_sim.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/ble_host.h"
#include "test-support/sim/world.h"

namespace quelto::winport {
namespace {

namespace fs = std::filesystem;
using quelto::testing::ManualWorld;
using quelto::testing::ScratchDir;

// lstat reads a link's own entry rather than its target; ~0u on failure never equals an expected
// permission mode.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : ~0u;
}

class FileSecurityTest : public ::testing::Test {
 protected:
  // The links are made before the modes are fixed by chmod, so exact modes hold whatever the
  // umask, and later tests can check targets were left alone.
  FileSecurityTest() {
    fs::create_directory(tree / "folder");
    std::ofstream(tree / "file.txt") << "x";
    fs::create_directory_symlink(tree / "folder", tree / "folder-link");
    fs::create_symlink(tree / "file.txt", tree / "file-link");
    fs::create_symlink(tree / "gone", tree / "dangling");
    ::chmod((tree / "folder").c_str(), 0755);
    ::chmod((tree / "file.txt").c_str(), 0644);
  }

  ManualWorld env;
  ScratchDir tree;
};

TEST_F(FileSecurityTest, FreeSpaceIsTheVolumesOrTheWorldsFigure) {
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(tree.path().c_str(), &volume), 0);
  auto real = get_disk_free_space_ex(tree.path(), *env.world);
  ASSERT_TRUE(real);
  // The volume is shared with other writers: only its unit is stable.
  EXPECT_EQ(*real % volume.f_frsize, 0u);

  SystemSim sim(*env.world);
  // Zero, a value not a multiple of the unit, and the maximum all come back unchanged: the world's
  // figure is returned as set, not rounded.
  for (std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{4096}, std::uint64_t{4095}, ~std::uint64_t{0}}) {
    sim.set_available_disk_space(bytes);
    auto set = get_disk_free_space_ex(tree / "folder", *env.world);
    ASSERT_TRUE(set);
    EXPECT_EQ(*set, bytes);
  }
  // A missing path fails whatever the figure.
  EXPECT_EQ(get_disk_free_space_ex(tree / "missing", *env.world).error(), base::kErrorFileNotFound);
  // A regular file used as a folder gives path-not-found, not file-not-found.
  EXPECT_EQ(get_disk_free_space_ex(tree / "file.txt" / "below", *env.world).error(), base::kErrorPathNotFound);

  // Fails one call with code 21; clearing the figure with nullopt then sends the query back to the
  // real volume.
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("GetDiskFreeSpaceExW", SimFailure::win32_code(21)).limit(1)));
  EXPECT_EQ(get_disk_free_space_ex(tree.path(), *env.world).error(), 21u);
  sim.set_available_disk_space(std::nullopt);
  EXPECT_TRUE(get_disk_free_space_ex(tree.path(), *env.world));
}

TEST_F(FileSecurityTest, EntryAttributesReportALinkWithoutFollowingIt) {
  struct Case {
    const char* name;
    std::uint32_t attributes;
  };
  // A plain file reports archive; a link reports a reparse point, plus directory when it points at
  // a folder, and a dangling link is still reported.
  for (const Case& c : {Case{"folder", kFileAttributeDirectory}, Case{"file.txt", kFileAttributeArchive},
                        Case{"folder-link", kFileAttributeReparsePoint | kFileAttributeDirectory},
                        Case{"file-link", kFileAttributeReparsePoint}, Case{"dangling", kFileAttributeReparsePoint},
                        // Only the entry itself is tested, not the folders above it.
                        Case{"folder-link/.", kFileAttributeDirectory}}) {
    auto got = get_entry_attributes(tree / c.name, *env.world);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(*got, c.attributes) << c.name;
  }
  EXPECT_EQ(get_entry_attributes(tree / "missing", *env.world).error(), base::kErrorFileNotFound);
}

TEST_F(FileSecurityTest, OwnerOnlyProtectionSetsTheModeAndRecordsTheList) {
  const std::string sddl = owner_only_security_descriptor();
  EXPECT_EQ(sddl, "D:P(A;OICI;FA;;;" + current_user_sid_string() + ")(A;OICI;FA;;;SY)");
  // The user SID is built from the uid, so uid 1000 gives S-1-5-21-0-0-0-1000.
  EXPECT_EQ(current_user_sid_string(), "S-1-5-21-0-0-0-" + std::to_string(::getuid()));

  SystemSim sim(*env.world);
  ASSERT_TRUE(set_file_security(tree / "folder", sddl, *env.world));
  ASSERT_TRUE(set_file_security(tree / "file.txt", sddl, *env.world));
  // The owner-only list maps to 0700 on folders and 0600 on files, and the sim records the
  // descriptor per path.
  EXPECT_EQ(mode_of(tree / "folder"), 0700u);
  EXPECT_EQ(mode_of(tree / "file.txt"), 0600u);
  EXPECT_EQ(sim.file_security(tree / "folder"), sddl);
  EXPECT_EQ(sim.file_security(tree / "file.txt"), sddl);

  // A file nobody may read is still reached.
  std::ofstream(tree / "locked") << "y";
  ::chmod((tree / "locked").c_str(), 0);
  // Mode 0 does not stop the change, since setting permissions needs no read access.
  ASSERT_TRUE(set_file_security(tree / "locked", sddl, *env.world));
  EXPECT_EQ(mode_of(tree / "locked"), 0600u);
}

TEST_F(FileSecurityTest, RefusedProtectionChangesNothing) {
  const std::string sddl = owner_only_security_descriptor();
  SystemSim sim(*env.world);
  struct Case {
    const char* name;
    std::string sddl;
    std::uint32_t error;
  };
  // Links, dangling or not, are refused with the ELOOP mapping instead of being followed.
  const std::uint32_t eloop = base::win32_error_from_errno(ELOOP);
  // An extra entry or another user's SID is refused as an invalid descriptor, and the sim records
  // nothing for any refused path.
  for (const Case& c : {Case{"folder-link", sddl, eloop}, Case{"file-link", sddl, eloop},
                        Case{"dangling", sddl, eloop}, Case{"missing", sddl, base::kErrorFileNotFound},
                        // Administrators admitted: not the owner-only list.
                        Case{"folder", sddl + "(A;OICI;FA;;;BA)", kErrorInvalidSecurityDescr},
                        Case{"file.txt", "D:P(A;OICI;FA;;;S-1-5-21-0-0-0-1)(A;OICI;FA;;;SY)",
                             kErrorInvalidSecurityDescr}}) {
    auto set = set_file_security(tree / c.name, c.sddl, *env.world);
    ASSERT_FALSE(set) << c.name;
    EXPECT_EQ(set.error(), c.error) << c.name;
    EXPECT_FALSE(sim.file_security(tree / c.name)) << c.name;
  }
  // The links' targets kept their modes.
  EXPECT_EQ(mode_of(tree / "folder"), 0755u);
  EXPECT_EQ(mode_of(tree / "file.txt"), 0644u);

  // The injected code 5 comes back as kErrorAccessDenied and leaves the folder's mode untouched.
  ASSERT_TRUE(env.sim().add_rule(OpRule::failing("SetFileSecurityW", SimFailure::win32_code(5)).limit(1)));
  EXPECT_EQ(set_file_security(tree / "folder", sddl, *env.world).error(), base::kErrorAccessDenied);
  EXPECT_EQ(mode_of(tree / "folder"), 0755u);
}

}  // namespace
}  // namespace quelto::winport
