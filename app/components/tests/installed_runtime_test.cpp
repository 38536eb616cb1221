// Checks of the installed assistant: where its runtime is and whether it is the program's
// own, the state of its edge-tts files (Old, Partial, Target or none), whether its sources
// are of known versions, the fingerprint of a source tree and the recovery record.

#include "app/components/installed_runtime.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "app/components/package_paths.h"
#include "app/components/tests/runtime_fixture.h"
#include "base/sha256.h"

namespace quelto::app::components {
namespace installed_runtime_test {

namespace fs = std::filesystem;
namespace rp = model::runtime_package;
using quelto::testing::ScratchDir;
using runtime_fixture::Files;
using runtime_fixture::TestAssistant;
using runtime_fixture::TestPackageBuilder;
using source_fixture::kDir;
using source_fixture::make_tree;

class InstalledRuntimeTest : public ::testing::Test {
 protected:
  // The layout of old and target package files that every case is checked against.
  rp::Layout layout_ = TestPackageBuilder().layout;
};

TEST_F(InstalledRuntimeTest, LocatesTheOwnAssistantsRuntime) {
  TestAssistant a;
  // The fixture's own assistant must be found, with its assistant folder and site-packages
  // reported as the fixture laid them out.
  auto located = locate_fixed_runtime(a.app, layout_, a.paths);
  ASSERT_TRUE(located) << located.error().message;
  EXPECT_EQ(located->assistant_dir, a.assistant);
  EXPECT_EQ(located->site_packages, a.site_packages);
}

TEST_F(InstalledRuntimeTest, LocateRefusesAnyOtherAssistantOrInterpreter) {
  const struct {
    const char* name;
    std::function<fs::path(TestAssistant&)> setup;  // answers the app folder to give
    std::string message;
  } cases[] = {
      {"an app folder reached through a link", [](TestAssistant& a) {
         fs::create_directory_symlink(a.assistant, a.dir / "linked");
         return a.dir / "linked" / "app";
       }, std::string(kReparsePointText)},
      {"app is a file", [](TestAssistant& a) {
         quelto::testing::write_file(a.assistant / "notes", "x");
         return a.assistant / "notes";
       }, std::string(kParentNotFolderText)},
      {"app under another name", [](TestAssistant& a) {
         fs::create_directory(a.assistant / "application");
         return a.assistant / "application";
       }, std::string(kOnlyOwnAssistantText)},
      {"a radezer folder elsewhere", [](TestAssistant& a) {
         fs::create_directories(a.dir / "copy" / "radezer");
         fs::copy(a.assistant, a.dir / "copy" / "radezer", fs::copy_options::recursive);
         return a.dir / "copy" / "radezer" / "app";
       }, std::string(kOtherComponentText)},
      {"the component not ready", [](TestAssistant& a) {
         // With the ready marker gone, even the own folder is treated as another component.
         fs::remove(a.assistant.parent_path() / kReadyMarkerName);
         return a.app;
       }, std::string(kOtherComponentText)},
      {"a virtual environment", [](TestAssistant& a) {
         quelto::testing::write_file(a.runtime_dir / "pyvenv.cfg", "home = C:\\Python310\n");
         return a.app;
       }, std::string(kVenvInterpreterText)},
      {"a path override", [](TestAssistant& a) {
         quelto::testing::write_file(a.runtime_dir / "python310._pth", "Lib\n");
         return a.app;
       }, std::string(kPthOverrideText)},
      {"an interpreter file changed", [](TestAssistant& a) {
         // Only the first differing interpreter file is named, after the fixed prefix.
         quelto::testing::write_file(a.runtime_dir / "python310.dll", "python librarz\n");
         return a.app;
       }, std::string(kInterpreterMismatchPrefix) + "python310.dll"},
      {"site-packages through a link", [](TestAssistant& a) {
         fs::rename(a.runtime_dir / "Lib", a.dir / "Lib");
         fs::create_directory_symlink(a.dir / "Lib", a.runtime_dir / "Lib");
         return a.app;
       }, std::string(kReparsePointText)},
  };
  for (const auto& c : cases) {
    TestAssistant a;
    const fs::path app = c.setup(a);
    auto located = locate_fixed_runtime(app, layout_, a.paths);
    ASSERT_FALSE(located) << c.name;
    EXPECT_EQ(located.error().message, c.message) << c.name;
  }
  TestAssistant a;
  // The root has no component folder above it.
  EXPECT_EQ(locate_fixed_runtime("/", layout_, a.paths).error().message, kComponentFolderMissingText);
  fs::remove_all(a.site_packages);
  // Once site-packages is gone the error must stay a plain not-found, so callers can tell absence
  // from refusal.
  EXPECT_TRUE(is_not_found(locate_fixed_runtime(a.app, layout_, a.paths).error()));
}

// The target files, with each of the old set's edge_playback files written over them or added, as
// when the playback package was left behind.
Files partial_files() {
  Files files = runtime_fixture::target_runtime_files();
  for (const auto& [path, bytes] : runtime_fixture::old_runtime_files()) {
    if (path.starts_with("edge_playback/")) files[path] = bytes;
  }
  return files;
}

// Only exact Old, Target or Partial file sets are accepted. Top-level cpython-310 caches in a
// package folder are ignored, and a folder whose name only resembles package metadata is outside
// the package. Any extra or missing file, both metadata versions at once, or a cache in a metadata
// folder or in a deeper folder makes the state unknown.
TEST_F(InstalledRuntimeTest, ClassifiesOldPartialTargetAndRefusesEverythingElse) {
  const Files caches = {{"edge_tts/__pycache__/util.cpython-310.pyc", "c"},
                        {"edge_playback/__pycache__/util.cpython-310.pyc", "c"}};
  Files old_with_caches = runtime_fixture::old_runtime_files();
  old_with_caches.insert(caches.begin(), caches.end());
  Files partial_extra = partial_files();
  partial_extra["edge_tts/extra.py"] = "x";
  Files old_with_lookalike = runtime_fixture::old_runtime_files();
  old_with_lookalike["edge_tts-7.4.0.dist-info.bak/METADATA"] = "x";
  Files target_missing = runtime_fixture::target_runtime_files();
  target_missing.erase("edge_tts/empty.py");
  Files old_and_new_metadata = runtime_fixture::old_runtime_files();
  old_and_new_metadata["edge_tts-7.3.1.dist-info/METADATA"] = "x";
  Files meta_cache = runtime_fixture::target_runtime_files();
  meta_cache["edge_tts-7.3.1.dist-info/__pycache__/x.cpython-310.pyc"] = "c";
  Files deep_cache = runtime_fixture::target_runtime_files();
  deep_cache["edge_tts/sub/__pycache__/x.cpython-310.pyc"] = "c";

  const struct {
    const char* name;
    Files files;
    std::optional<rp::JournalInitial> state;
    std::string_view message;
  } cases[] = {
      {"old", runtime_fixture::old_runtime_files(), rp::JournalInitial::old, {}},
      {"target", runtime_fixture::target_runtime_files(), rp::JournalInitial::target, {}},
      {"partial", partial_files(), rp::JournalInitial::partial, {}},
      {"interpreter caches", old_with_caches, rp::JournalInitial::old, {}},
      {"a lookalike folder outside the package", old_with_lookalike, rp::JournalInitial::old, {}},
      {"partial with one file more", partial_extra, {}, kUnknownRuntimeStateText},
      {"target missing a file", target_missing, {}, kUnknownRuntimeStateText},
      {"old with new metadata", old_and_new_metadata, {}, kUnknownRuntimeStateText},
      {"a cache in a metadata folder", meta_cache, {}, kUnknownRuntimeStateText},
      {"a cache in a deeper folder", deep_cache, {}, kUnknownRuntimeStateText},
      {"nothing installed", {{"other/x.py", "x"}}, {}, kUnknownRuntimeStateText},
  };
  for (const auto& c : cases) {
    TestAssistant a(c.files);
    auto state = classify_installed_runtime(a.site_packages, layout_);
    // The error text is added to the failure output only when classification failed.
    ASSERT_EQ(state.has_value(), c.state.has_value()) << c.name << (state ? "" : ": " + state.error().message);
    if (state) {
      EXPECT_EQ(*state, *c.state) << c.name;
    }
    if (!state) {
      EXPECT_EQ(state.error().message, c.message) << c.name;
    }
  }
}

// Any other dist-info name for the package is refused with its own message, rather than the
// unknown-state one. That includes other case, a hyphen for the underscore, a trailing dist-info
// suffix after another and an empty version.
TEST_F(InstalledRuntimeTest, AnyOtherEdgeTtsMetadataIsRefusedWhateverItsSpelling) {
  for (const char* folder : {"edge_tts-7.4.0.dist-info", "Edge-TTS-7.2.9.dist-info", "EDGE_TTS-7.3.1.DIST-INFO.x.dist-info",
                             "edge-tts-7.2.8.dist-info", "edge_tts-.dist-info"}) {
    TestAssistant a;
    fs::create_directory(a.site_packages / folder);
    auto state = classify_installed_runtime(a.site_packages, layout_);
    ASSERT_FALSE(state) << folder;
    EXPECT_EQ(state.error().message, kUnknownMetadataText) << folder;
  }
}

TEST_F(InstalledRuntimeTest, ExpectedFilesOfPartialAreTargetWithTheOldPlayback) {
  FileMap expected;
  for (const auto& [path, bytes] : partial_files()) {
    // For Partial, each edge_playback path takes the old layout's spec and every other path the
    // target's.
    expected.emplace(path, path.starts_with("edge_playback/") ? layout_.old.at(path) : layout_.target.at(path));
  }
  EXPECT_EQ(expected_runtime_files(layout_, rp::JournalInitial::partial), expected);
  EXPECT_EQ(expected_runtime_files(layout_, rp::JournalInitial::old), layout_.old);
  EXPECT_EQ(expected_runtime_files(layout_, rp::JournalInitial::target), layout_.target);
}

// Each listed source file is judged on its own against its known versions, so a mix of old and new
// files passes. A file may be absent only if its before version allows that, and files the layout
// does not list are ignored.
TEST_F(InstalledRuntimeTest, SourceBaselineAcceptsOnlyKnownVersions) {
  Files newer = runtime_fixture::new_source_files();
  Files physical_old = runtime_fixture::old_source_files();
  physical_old["utils/physical_path.py"] = "physical path 16\n";
  Files unknown = runtime_fixture::old_source_files();
  unknown["application.py"] = "application 15\n";
  Files app_missing = runtime_fixture::old_source_files();
  app_missing.erase("application.py");
  Files wps_missing = runtime_fixture::old_source_files();
  wps_missing.erase("utils/office_wps_print.py");
  Files mixed = runtime_fixture::old_source_files();
  mixed["application.py"] = "application 17\n";

  const struct {
    const char* name;
    Files sources;
    source_fixture::Tree extra;
    std::string_view message;  // empty: accepted
  } cases[] = {
      {"the old sources", runtime_fixture::old_source_files(), {}, {}},
      {"already the new sources", newer, {}, {}},
      {"one new, one old", mixed, {}, {}},
      {"an absent file whose before allows it", wps_missing, {{"src/utils", kDir}}, {}},
      {"a file the layout does not list", runtime_fixture::old_source_files(), {{"src/other.py", "x"}}, {}},
      {"physical_path in another version", physical_old, {}, kSourceNotBaselineText},
      {"an unknown version", unknown, {}, kSourceNotBaselineText},
      {"a file that must be there", app_missing, {}, kSourceNotBaselineText},
      {"a folder in place of a file", app_missing, {{"src/application.py", kDir}}, kSourceSizeOrTypeText},
      {"a link in place of a file", app_missing, {{"src/application.py", "link:/etc/hostname"}}, kReparsePointText},
      {"a linked folder", {{"application.py", "application 16\n"}}, {{"src/utils", "link:/tmp"}}, kReparsePointText},
      {"a file in place of a folder", {{"application.py", "application 16\n"}}, {{"src/utils", "x"}},
       kParentNotFolderText},
  };
  for (const auto& c : cases) {
    // Each case starts from the old runtime and its own source files. The extra tree is then laid
    // over the app folder, so its paths begin with src.
    TestAssistant a(runtime_fixture::old_runtime_files(), c.sources);
    make_tree(a.app, c.extra);
    auto checked = check_source_baseline(a.app, layout_);
    EXPECT_EQ(checked.has_value(), c.message.empty()) << c.name;
    if (!checked) {
      EXPECT_EQ(checked.error().message, c.message) << c.name;
    }
  }
  // Larger than 8 MiB: of no known version, without being read.
  TestAssistant a;
  // One byte over kMaxSourceFileBytes is refused by size alone.
  std::filesystem::resize_file(a.app / "src" / "application.py", kMaxSourceFileBytes + 1);
  EXPECT_EQ(check_source_baseline(a.app, layout_).error().message, kSourceSizeOrTypeText);
  // A FIFO in a source's place: of no known type, and never waited on.
  std::filesystem::remove(a.app / "src" / "application.py");
  ASSERT_EQ(::mkfifo((a.app / "src" / "application.py").c_str(), 0600), 0);
  EXPECT_EQ(check_source_baseline(a.app, layout_).error().message, kSourceSizeOrTypeText);
  // A missing utils folder is the system's not found.
  TestAssistant b(runtime_fixture::old_runtime_files(), {{"application.py", "application 16\n"}});
  // Without a utils folder the check fails with not found rather than a baseline message.
  EXPECT_TRUE(is_not_found(check_source_baseline(b.app, layout_).error()));
}

// Only files count toward the digest, and caches and .pyc files are left out. Each file adds its
// relative path with backslash separators, a NUL, its length as eight little-endian bytes and then
// its bytes. For example, "1" gives length 01 followed by seven zero bytes.
TEST(SourceTreeDigest, PathsInPartOrderWithLengthsAndNothingElse) {
  ScratchDir one;
  make_tree(one.path(), {{"a/x", "1"}, {"a-b/y", "22"}, {"__pycache__/c.pyc", "c"}, {"a/z.pyc", "c"}});
  // Part by part, "a" comes before "a-b" although "a/" sorts after "a-" as text.
  std::string buffer;
  buffer += std::string("a\\x") + '\0' + std::string("\x01\0\0\0\0\0\0\0", 8) + "1";
  buffer += std::string("a-b\\y") + '\0' + std::string("\x02\0\0\0\0\0\0\0", 8) + "22";
  EXPECT_EQ(source_tree_digest(one.path()).value(), base::sha256_hex(buffer));

  ScratchDir two;  // the same files, made in another order
  make_tree(two.path(), {{"a-b/y", "22"}});
  make_tree(two.path(), {{"a/x", "1"}});
  // Creation order does not matter, but a renamed file changes the digest, so names are part of
  // it.
  EXPECT_EQ(source_tree_digest(two.path()).value(), source_tree_digest(one.path()).value());
  fs::rename(two / "a" / "x", two / "a" / "w");
  EXPECT_NE(source_tree_digest(two.path()).value(), source_tree_digest(one.path()).value());

  ScratchDir empty;
  // An empty tree hashes the empty buffer.
  EXPECT_EQ(source_tree_digest(empty.path()).value(), base::sha256_hex(""));
  make_tree(empty.path(), {{"l", "link:/etc"}});
  EXPECT_EQ(source_tree_digest(empty.path()).error().message, kReparsePointText);
  ScratchDir with_fifo;
  ASSERT_EQ(::mkfifo((with_fifo / "pipe.py").c_str(), 0600), 0);
  // A FIFO has its own non-regular-file message rather than the reparse-point one.
  EXPECT_EQ(source_tree_digest(with_fifo.path()).error().message, "岚宝源码目录含有非普通文件，原文件保留");
}

// Encoding writes the five members compactly in declaration order, and a default Journal gives
// Old, false and three empty strings. Reading is strict: an extra member, a lower-case state name,
// a link or a missing file are all refused. The state may also be given as an object keyed by its
// name.
TEST(Journal, EncodedCompactInMemberOrderAndReadStrictly) {
  const rp::Journal journal{rp::JournalInitial::partial, true, std::string(64, 'a'), std::string(64, 'b'),
                            std::string(64, 'c')};
  const std::string expected = R"({"initial":"Partial","source_pending":true,"capsule_sha256":")" +
                               std::string(64, 'a') + R"(","source_before":")" + std::string(64, 'b') +
                               R"(","source_after":")" + std::string(64, 'c') + R"("})";
  EXPECT_EQ(encode_journal(journal).value(), expected);
  EXPECT_EQ(encode_journal(rp::Journal{}).value(),
            R"({"initial":"Old","source_pending":false,"capsule_sha256":"","source_before":"","source_after":""})");

  ScratchDir dir;
  const std::string sixth = expected.substr(0, expected.size() - 1) + R"(,"note":1})";
  const std::string variant_object = R"({"initial":{"Target":null},"source_pending":false,"capsule_sha256":"a",)"
                                     R"("source_before":"b","source_after":"c"})";
  make_tree(dir.path(), {{"good.json", expected},
                         {"sixth.json", sixth},
                         {"variant.json", variant_object},
                         {"lower.json", R"({"initial":"old","source_pending":false,"capsule_sha256":"a","source_before":"b","source_after":"c"})"},
                         {"link.json", "link:good.json"}});
  EXPECT_EQ(read_transaction_journal(dir / "good.json").value(), journal);
  EXPECT_EQ(read_transaction_journal(dir / "variant.json").value().initial, rp::JournalInitial::target);
  for (const char* name : {"sixth.json", "lower.json", "link.json", "missing.json"}) {
    EXPECT_EQ(read_transaction_journal(dir / name).error().message, kJournalInvalidText) << name;
    // The backup reader refuses the same inputs, but with its own message.
    EXPECT_EQ(read_backup_journal(dir / name).error().message, kBackupJournalInvalidText) << name;
  }
}

}  // namespace installed_runtime_test
}  // namespace quelto::app::components
