/*
 * Tests the helpers that create owner-only folders and choose the per-user runtime and temporary
 * folders, each reading variables through a fake environment map. Folders are checked for mode
 * 0700, and the error code reported when a path cannot be used is asserted. Creating an existing
 * chain again and reusing an existing runtime folder both succeed, but a symlink or a
 * group-readable folder in place of the runtime folder is refused.
 */
#include "base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "base/os_error.h"
#include "test-support/scratch_dir.h"

namespace quelto::base {
namespace {

namespace fs = std::filesystem;
using quelto::testing::mode_of;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;

// Builds an EnvLookup over a fixed map; a missing name gives nullopt.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(CreatePrivateDirectories, CreatesTheWholeChainForItsUserOnly) {
  ScratchDir dir;
  const mode_t old_umask = ::umask(0);  // show the mode asked for, not the umask's
  const Result<void> made = create_private_directories(dir / "a" / "b" / "c");
  ::umask(old_umask);
  ASSERT_TRUE(made);
  for (const char* rel : {"a", "a/b", "a/b/c"}) EXPECT_EQ(mode_of(dir / rel), 0700u) << rel;
  // Running it again over an existing chain succeeds, and so does an empty path.
  EXPECT_TRUE(create_private_directories(dir / "a" / "b" / "c"));  // existing: fine
  EXPECT_TRUE(create_private_directories(""));
}

TEST(CreatePrivateDirectories, FailsOnAFileInTheWay) {
  ScratchDir dir;
  write_file(dir / "file", "");
  Result<void> through = create_private_directories(dir / "file" / "sub");
  ASSERT_FALSE(through);
  // Going through a file fails with path-not-found, while naming the file itself fails with
  // already-exists.
  EXPECT_EQ(through.error().code, kErrorPathNotFound);
  Result<void> onto = create_private_directories(dir / "file");
  ASSERT_FALSE(onto);
  EXPECT_EQ(onto.error().code, kErrorAlreadyExists);
}

TEST(UserRuntimeDir, IsAPrivateFolderUnderTheRuntimeFolder) {
  ScratchDir dir;
  const Result<fs::path> runtime = user_runtime_dir(env_of({{"XDG_RUNTIME_DIR", dir.path().string()}}));
  ASSERT_TRUE(runtime);
  EXPECT_EQ(*runtime, dir / "quelto");
  // None of the group or other permission bits may be set.
  EXPECT_EQ(mode_of(*runtime) & 0077, 0u);
  EXPECT_TRUE(user_runtime_dir(env_of({{"XDG_RUNTIME_DIR", dir.path().string()}})));  // again: reused
}

TEST(UserRuntimeDir, RefusesAFolderOthersCouldHavePrepared) {
  ScratchDir dir;
  const auto env = env_of({{"XDG_RUNTIME_DIR", dir.path().string()}});
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "quelto");
  // A symlink at the runtime folder's place is refused even though it points to a real folder.
  EXPECT_FALSE(user_runtime_dir(env));

  fs::remove(dir / "quelto");
  fs::create_directory(dir / "quelto");
  fs::permissions(dir / "quelto", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  const Result<fs::path> open_to_group = user_runtime_dir(env);
  ASSERT_FALSE(open_to_group);
  EXPECT_EQ(open_to_group.error().code, kErrorAccessDenied);
}

TEST(SystemTempDir, PrefersTmpdirThenTheRuntimeFolder) {
  ScratchDir dir;
  EXPECT_EQ(*system_temp_dir(env_of({{"TMPDIR", "/var/tmp/me"}, {"XDG_RUNTIME_DIR", dir.path().string()}})),
            fs::path("/var/tmp/me"));
  // An empty TMPDIR counts as unset, so the runtime folder is used.
  EXPECT_EQ(*system_temp_dir(env_of({{"TMPDIR", ""}, {"XDG_RUNTIME_DIR", dir.path().string()}})),
            dir / "quelto");
  const Result<fs::path> fallback = system_temp_dir(env_of({}));
  ASSERT_TRUE(fallback);
  // With no variables set, the fallback is a per-user folder under /tmp named after the uid.
  EXPECT_EQ(*fallback, fs::path("/tmp") / ("quelto-" + std::to_string(::getuid())));
}

}  // namespace
}  // namespace quelto::base
