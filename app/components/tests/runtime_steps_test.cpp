// Shared steps of the fixed runtime transaction: the tree comparisons it decides on and the
// careful creation of its own files and folders.

#include "app/components/runtime_steps.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/components/package_paths.h"
#include "app/components/tests/runtime_fixture.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "test-support/sim/world.h"
#include "winport/file_security.h"
#include "winport/sim/system_sim.h"

namespace quelto::app::components {
namespace runtime_steps_test {

namespace fs = std::filesystem;
namespace rp = model::runtime_package;
using quelto::testing::ManualWorld;
using quelto::testing::ScratchDir;
using runtime_fixture::Files;
using runtime_fixture::TestAssistant;
using runtime_fixture::TestPackageBuilder;
using source_fixture::make_tree;

TEST(RuntimeMatchesFiles, ExactlyTheMapsFilesUnderTheFourEntries) {
  // The layout's old map describes the runtime as the fixture installs it, so an unchanged tree
  // should match it.
  const rp::Layout layout = TestPackageBuilder().layout;
  const struct {
    const char* name;
    source_fixture::Tree change;
    // Whether the tree, after this change, should still match the old map.
    bool matches;
  } cases[] = {
      {"as installed", {}, true},
      {"interpreter caches", {{"edge_tts/__pycache__/util.cpython-310.pyc", "c"}}, true},
      {"a folder outside the four entries", {{"six/x.py", "x"}}, true},
      {"a stray module", {{"edge_tts/stray.py", "x"}}, false},
      {"an empty folder more", {{"edge_tts/empty", source_fixture::kDir}}, true},
      {"same size, other bytes", {{"edge_tts/util.py", "util 7.2.9\n"}}, false},
      {"a retired entry left behind", {{"edge_tts-7.3.1.dist-info/METADATA", "x"}}, false},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh installed assistant, so one case's change never reaches the next.
    TestAssistant a;
    make_tree(a.site_packages, c.change);
    // Interpreter caches, folders outside the four entries and extra empty folders do not count.
    // An extra module, changed bytes of the same size and a leftover entry of another version each
    // make the result false.
    auto matches = runtime_matches_files(a.site_packages, layout.old);
    // The next line reads the value, so an error result stops the case here and shows its message.
    ASSERT_TRUE(matches) << c.name << ": " << matches.error().message;
    EXPECT_EQ(*matches, c.matches) << c.name;
  }
  // A listed file that is missing gives a false result, not an error.
  TestAssistant missing;
  fs::remove(missing.site_packages / "edge_tts" / "voices.py");
  EXPECT_FALSE(runtime_matches_files(missing.site_packages, layout.old).value());
  TestAssistant linked;
  // The listed file is removed first, so make_tree puts the link where the file was.
  fs::remove(linked.site_packages / "edge_playback" / "util.py");
  make_tree(linked.site_packages, {{"edge_playback/util.py", "link:/etc/hostname"}});
  // A link in place of a listed file gives an error with kReparsePointText rather than a true or
  // false verdict.
  EXPECT_EQ(runtime_matches_files(linked.site_packages, layout.old).error().message, kReparsePointText);
}

TEST(RuntimeEntryMatchesFiles, OneEntryAgainstItsPartOfTheMap) {
  const rp::Layout layout = TestPackageBuilder().layout;
  TestAssistant a;
  EXPECT_TRUE(runtime_entry_matches_files(a.site_packages, "edge_playback", layout.old).value());
  // The installed entry holds the old files, so it differs from the target map's part for the same
  // entry.
  EXPECT_FALSE(runtime_entry_matches_files(a.site_packages, "edge_playback", layout.target).value());
  // Another entry's difference is not looked at.
  make_tree(a.site_packages, {{"edge_tts/stray.py", "x"}});
  EXPECT_TRUE(runtime_entry_matches_files(a.site_packages, "edge_playback", layout.old).value());
  EXPECT_FALSE(runtime_entry_matches_files(a.site_packages, "edge_tts", layout.old).value());
  // An entry that is absent matches a map with nothing under it.
  EXPECT_TRUE(runtime_entry_matches_files(a.site_packages, "edge_tts-7.3.1.dist-info", layout.old).value());
  // The target map lists files under this entry, so the entry's absence is a mismatch there.
  EXPECT_FALSE(runtime_entry_matches_files(a.site_packages, "edge_tts-7.3.1.dist-info", layout.target).value());
}

TEST(SourcesMatchPackage, EveryListedSourceAtItsNewVersion) {
  TestPackageBuilder builder;
  const auto pkg = builder.build();
  auto checked = load_fixed_runtime_package(pkg.binding(), pkg.capsule, pkg.layout_text, true);
  ASSERT_TRUE(checked) << checked.error().message;
  TestAssistant old_sources;
  // A fresh assistant still holds the old sources, which are not at the package's new version.
  EXPECT_FALSE(sources_match_package(old_sources.app, *checked).value());
  Files with_extra = runtime_fixture::new_source_files();
  with_extra["unlisted.py"] = "x";
  TestAssistant updated(runtime_fixture::old_runtime_files(), with_extra);
  // A source file that the package does not list has no effect on the result.
  EXPECT_TRUE(sources_match_package(updated.app, *checked).value());
  // Changing one listed source is enough to make the result false.
  make_tree(updated.app / "src", {{"utils/physical_path.py", "physical path 18\n"}});
  EXPECT_FALSE(sources_match_package(updated.app, *checked).value());
}

class CarefulWritesTest : public ::testing::Test {
 protected:
  ManualWorld env_;
  ScratchDir dir_;
  // rfs_ is declared after env_, so it is built from a world that already exists.
  RuntimeFs rfs_{*env_.world};
};

TEST_F(CarefulWritesTest, WriteNewFileSyncedLeavesAnExistingFileUntouched) {
  ASSERT_TRUE(write_new_file_synced(rfs_, dir_ / "capsule.json", "capsule"));
  auto again = write_new_file_synced(rfs_, dir_ / "capsule.json", "other");
  ASSERT_FALSE(again);
  // The second write fails with kErrorAlreadyExists and keeps the first contents.
  EXPECT_EQ(again.error().code, base::kErrorAlreadyExists);
  EXPECT_EQ(quelto::testing::read_file(dir_ / "capsule.json"), "capsule");
}

TEST_F(CarefulWritesTest, CreateProtectedDirMakesOneOwnerOnlyLevel) {
  ASSERT_TRUE(create_protected_dir(rfs_, dir_ / "P"));
  EXPECT_EQ(quelto::testing::mode_of(dir_ / "P"), 0700u);
  EXPECT_EQ(winport::SystemSim(*env_.world).file_security(fs::canonical(dir_ / "P")),
            winport::owner_only_security_descriptor());
  // Exactly two recorded operations: creating the folder, then setting its security.
  EXPECT_EQ(rfs_.operations(), 2u);  // the folder, then its protection
  // Creating an existing folder fails rather than reusing it.
  EXPECT_EQ(create_protected_dir(rfs_, dir_ / "P").error().code, base::kErrorAlreadyExists);
  // Missing parents are not created, so only one level is ever made.
  EXPECT_TRUE(is_not_found(create_protected_dir(rfs_, dir_ / "missing" / "P").error()));
}

TEST(CapsuleMatchesDigest, LowerCaseDigitsOnly) {
  const std::string digest = base::sha256_hex("capsule");
  // sha256_hex yields lower-case digits, which is the form the digest check accepts.
  EXPECT_TRUE(capsule_matches_digest("capsule", digest));
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The comparison is case-sensitive, so the upper-case digest is rejected.
  EXPECT_FALSE(capsule_matches_digest("capsule", upper));
  // The capsule is hashed byte for byte, so one trailing space breaks the match.
  EXPECT_FALSE(capsule_matches_digest("capsule ", digest));
}

TEST(TransactionFolders, AllBesideTheRuntimeInTheAssistantFolder) {
  const auto f = transaction_folders("/c/radezer/app", RuntimePaths{"/c/radezer", "/c/radezer/runtime/Lib/site-packages"});
  // The source folders sit under the app folder.
  EXPECT_EQ(f.src, fs::path("/c/radezer/app/src"));
  EXPECT_EQ(f.source_update, fs::path("/c/radezer/app/.mivora-src-update"));
  // The preparing and update folders sit under the first RuntimePaths field, not under the
  // site-packages folder.
  EXPECT_EQ(f.preparing, fs::path("/c/radezer/.mivora-edge731-preparing"));
  EXPECT_EQ(f.update, fs::path("/c/radezer/.mivora-edge731-update"));
}

}  // namespace runtime_steps_test
}  // namespace quelto::app::components
