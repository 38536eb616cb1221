#include "app/components/file_record.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "test-support/scratch_dir.h"

namespace quelto::app::components {
namespace file_record_test {

namespace fs = std::filesystem;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;

TEST(FileRecord, TheBuildRecordsEveryShippedFile) {
  // The records are made from the archives, which are packed from the staged components
  // (their source folders with the programs the build lays over them).
  const fs::path staged = QUELTO_COMPONENT_STAGE_DIR;
  std::size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(staged)) {
    if (!entry.is_regular_file()) continue;
    const fs::path relative = fs::relative(entry.path(), staged);
    // The staging stamps beside the component folders.
    if (!relative.has_parent_path()) continue;
    const std::string component = relative.begin()->string();
    const std::string inside = fs::relative(relative, component).generic_string();
    auto digest = file_sha256(entry.path());
    ASSERT_TRUE(digest) << digest.error();
    ++files;
    EXPECT_EQ(recorded_file_sha256(component, inside), std::optional<std::string_view>(*digest)) << relative;
  }
  EXPECT_EQ(recorded_files().size(), files);
  EXPECT_FALSE(recorded_file_sha256("vision", "install-vbcable.ps1"));

  const RecordedProgram interpreter = recorded_helper_interpreter();
  ASSERT_TRUE(interpreter.path.starts_with("/"));
  EXPECT_EQ(file_sha256(interpreter.path).value(), interpreter.sha256);
}

TEST(FileRecord, OnlyTheRecordedBytesInARegularFileAreRead) {
  ScratchDir dir;
  ComponentPaths paths{.executable_dir = dir / "exe", .components_dir = dir / "components"};
  // Without a ready copy the file is looked for in the offline copy's folder.
  const fs::path script = paths.executable_dir / "offline-components" / "remote" / "script.ps1";
  fs::create_directories(script.parent_path());
  auto digest = [&] {
    write_file(dir / "probe", "# installer\n");
    return file_sha256(dir / "probe").value();
  }();
  const RecordedFile records[] = {{"remote", "script.ps1", digest}};

  const auto read = [&] { return read_recorded_file("remote", "script.ps1", paths, records).value(); };
  EXPECT_EQ(read(), std::nullopt) << "missing";
  write_file(script, "# installer\n");
  EXPECT_EQ(read(), std::optional<std::string>("# installer\n"));
  write_file(script, "# installer \n");
  EXPECT_EQ(read(), std::nullopt) << "changed";

  // A link to the genuine bytes is not followed, a folder is not read, and a FIFO is
  // refused without waiting for a writer.
  fs::remove(script);
  fs::create_symlink(dir / "probe", script);
  EXPECT_EQ(read(), std::nullopt) << "link";
  fs::remove(script);
  fs::create_directory(script);
  EXPECT_EQ(read(), std::nullopt) << "folder";
  fs::remove(script);
  ASSERT_EQ(::mkfifo(script.c_str(), 0600), 0);
  EXPECT_EQ(read(), std::nullopt) << "fifo";

  EXPECT_FALSE(read_recorded_file("remote", "other.ps1", paths, records)) << "no record";
}

TEST(FileRecord, DigestIsLowerCaseHex) {
  ScratchDir dir;
  write_file(dir / "empty", "");
  EXPECT_EQ(file_sha256(dir / "empty").value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace file_record_test
}  // namespace quelto::app::components
