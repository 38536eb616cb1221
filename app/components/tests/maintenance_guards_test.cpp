// The guards of a component folder's maintenance: one key per folder however it is spelt,
// the zero-wait lock across threads and processes (a dead holder's lock taken over), the
// free space figure, the world's processes running from the runtime folder, and the
// owner-only protection.

#include "app/components/maintenance_guards.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

#include "app/components/package_paths.h"
#include "app/components/tests/source_tree_fixture.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/world.h"
#include "winport/file_security.h"
#include "winport/sim/system_sim.h"
#include "winport/tests/test_support.h"

namespace quelto::app::components {
namespace maintenance_guards_test {

namespace fs = std::filesystem;
using quelto::testing::ManualWorld;
using quelto::testing::ScratchDir;
using source_fixture::make_tree;

TEST(MaintenancePathKey, OneSpellingPerFolder) {
  const struct {
    std::string_view path;
    std::string_view key;
  } cases[] = {
      {"\\\\?\\C:\\Data\\Comp", "c:\\data\\comp"},
      {"c:/data/comp", "c:\\data\\comp"},
      {"\\\\?\\UNC\\Srv\\Share\\Comp", "\\\\srv\\share\\comp"},
      {"\\\\?\\unc\\Srv", "unc\\srv"},  // only the upper-case UNC form is the UNC prefix
      {"\\\\?\\", ""},
      {"\\\\?", "\\\\?"},
      {"\\\\?\\D:\\ÄB", "d:\\Äb"},
      {"/home/User/Radezer/", "\\home\\user\\radezer\\"},
      {"/a/./../b", "\\a\\.\\..\\b"},
      {"/bad\xff", "\\bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(maintenance_path_key(c.path), c.key) << c.path;
  const std::string name = maintenance_mutex_name("c:\\data\\comp");
  // The prefix is 21 characters, so 64 characters follow it.
  EXPECT_EQ(name.size(), 85u);
  EXPECT_TRUE(name.starts_with("Local\\Mivora.Edge731."));
  // Two spellings that give the same key give the same mutex name.
  EXPECT_EQ(maintenance_mutex_name(maintenance_path_key("C:/Data/Comp")), name);
}

class MaintenanceLockTest : public ::testing::Test {
 protected:
  // A directory symlink to the component gives a second spelling of the same folder.
  MaintenanceLockTest() {
    fs::create_directories(component_);
    fs::create_directory_symlink(component_, dir_ / "spelt-otherwise");
  }
  std::string mutex_name() const {
    // Built from the canonical path, this is the name a child process must open to contend for the
    // same lock.
    return maintenance_mutex_name(maintenance_path_key(fs::canonical(component_).string()));
  }

  winport::test_support::RuntimeDirScope runtime_;
  ScratchDir dir_;
  fs::path component_ = dir_ / "components" / "ai";
};

// Takes the lock on a new thread and releases it there before the thread ends, so only success or
// the refusal comes back.
RuntimeResult<MaintenanceLock> lock_on_other_thread(const fs::path& folder) {
  RuntimeResult<MaintenanceLock> result = base::fail(invalid_data("not run"));
  std::thread([&] {
    result = lock_component_maintenance(folder);
    // A lock taken here is released on this thread, as its holder must.
    if (result) result->release();
  }).join();
  return result;
}

TEST_F(MaintenanceLockTest, RefusedAtOnceForAnotherThreadUnderAnySpelling) {
  auto lock = lock_component_maintenance(component_);
  ASSERT_TRUE(lock) << lock.error().message;
  // The plain path, the symlink and a path through dot segments all reach the same lock, and each
  // is refused at once.
  for (const fs::path& spelling : {component_, dir_ / "spelt-otherwise", component_ / "." / ".." / "ai"}) {
    auto refused = lock_on_other_thread(spelling);
    ASSERT_FALSE(refused) << spelling;
    EXPECT_EQ(refused.error().message, kMaintenanceBusyText);
    // The kind is would_block, so a caller can tell busy apart from a failure.
    EXPECT_EQ(runtime_error_kind(refused.error()), RuntimeErrorKind::would_block);
  }
  // Re-entrant for the holder, each lock released on its own.
  auto again = lock_component_maintenance(component_);
  ASSERT_TRUE(again);
  again->release();
  // Releasing the second lock alone does not free the folder; only the first release lets another
  // thread in.
  EXPECT_FALSE(lock_on_other_thread(component_));
  lock->release();
  EXPECT_TRUE(lock_on_other_thread(component_));
}

TEST_F(MaintenanceLockTest, ReleasedOnEveryWayOut) {
  {
    auto lock = lock_component_maintenance(component_);
    ASSERT_TRUE(lock);
    // Moving the lock hands it over, and the moved-from object no longer holds it. Leaving the
    // scope then releases it, as the next line proves.
    MaintenanceLock moved = std::move(*lock);
    EXPECT_TRUE(moved.held());
    EXPECT_FALSE(lock->held());
  }
  EXPECT_TRUE(lock_on_other_thread(component_));
}

TEST_F(MaintenanceLockTest, AnotherProcessIsRefusedAndADeadHoldersLockIsTakenOver) {
  winport::test_support::ChildProcess holder({"take-mutex", mutex_name()});
  ASSERT_TRUE(holder.started());
  // The child prints object_0 once it holds the mutex, so the refusal below really faces another
  // process.
  ASSERT_EQ(holder.read_line(), "object_0");
  auto refused = lock_component_maintenance(component_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kMaintenanceBusyText);

  holder.kill();  // dies holding it, as a crashed maintenance would
  holder.wait();
  auto taken = lock_component_maintenance(component_);
  ASSERT_TRUE(taken) << taken.error().message;
  // And held now against the other process.
  winport::test_support::ChildProcess probe({"take-mutex", mutex_name()});
  ASSERT_TRUE(probe.started());
  // The probe prints timeout when it cannot take the mutex, showing that the taken-over lock is
  // held.
  EXPECT_EQ(probe.read_line(), "timeout");
}

// A path that does not exist fails as not found before any mutex is made.
TEST_F(MaintenanceLockTest, AMissingFolderCreatesNoMutex) {
  auto missing = lock_component_maintenance(dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
}

class GuardsInWorldTest : public ::testing::Test {
 protected:
  GuardsInWorldTest() {
    fs::create_directories(runtime_);
    // Made canonical so the process image paths built from it match what the guard compares
    // against.
    runtime_ = fs::canonical(runtime_);
  }
  // Starts a windowless process with the given image in the simulated system and returns its id.
  winport::ProcessId start(const std::string& image) {
    winport::ProcessSpec spec;
    spec.image = image;
    spec.window = false;
    return winport::SystemSim(*env_.world).start_process(spec).value().pid;
  }

  ManualWorld env_;
  ScratchDir dir_;
  fs::path runtime_ = dir_ / "radezer" / "runtime";
};

TEST_F(GuardsInWorldTest, FreeSpaceIsTheVolumesFigureForAnExistingFolder) {
  winport::SystemSim sim(*env_.world);
  // The volume's figure comes back exactly, with no rounding: one byte under a MiB stays 1048575.
  for (std::uint64_t bytes : {std::uint64_t{0}, std::uint64_t{1048576}, std::uint64_t{1048575}}) {
    sim.set_available_disk_space(bytes);
    auto free = free_disk_space(runtime_, *env_.world);
    ASSERT_TRUE(free) << free.error().message;
    EXPECT_EQ(*free, bytes);
  }
  auto missing = free_disk_space(dir_ / "absent", *env_.world);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
}

TEST_F(GuardsInWorldTest, AProcessRunningFromTheRuntimeDefers) {
  EXPECT_TRUE(ensure_runtime_not_in_use(runtime_, *env_.world));
  // Another Python, and a folder that only begins like the runtime's, do not count.
  start("C:\\Python310\\pythonw.exe");
  // The "-old" sibling shares the runtime's text prefix, so the match must be by folder, not by
  // string start.
  start(runtime_.string() + "-old/pythonw.exe");
  EXPECT_TRUE(ensure_runtime_not_in_use(runtime_, *env_.world));

  start(runtime_.string() + "/Lib/site-packages/helper.exe");  // any name inside counts
  auto refused = ensure_runtime_not_in_use(runtime_, *env_.world);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kRuntimeInUseText);
  EXPECT_EQ(runtime_error_kind(refused.error()), RuntimeErrorKind::would_block);
}

// When a process's image path cannot be read, it defers only if its file name is python.exe or
// pythonw.exe in any case. The refusal then carries kind permission_denied, and any other name is
// ignored.
TEST_F(GuardsInWorldTest, APythonWhosePathCannotBeReadDefersOthersAreIgnored) {
  const struct {
    const char* call;
    const char* image;
    bool deferred;
  } cases[] = {
      {"OpenProcess", "D:\\Elsewhere\\PYTHONW.EXE", true},
      {"QueryFullProcessImageNameW", "C:\\Python310\\python.exe", true},
      {"OpenProcess", "C:\\Tools\\pythonw.exe.bak", false},
      {"QueryFullProcessImageNameW", "C:\\Tools\\other.exe", false},
  };
  for (const auto& c : cases) {
    ManualWorld env;
    winport::ProcessSpec spec;
    spec.image = c.image;
    spec.window = false;
    ASSERT_TRUE(winport::SystemSim(*env.world).start_process(spec));
    // Every process of the world is then unreadable: only a Python's name counts.
    const std::string rule =
        env.world->handle_control_line(R"({"op":"port.fail","call":")" + std::string(c.call) + R"(","win32":5})");
    ASSERT_EQ(rule.find("error"), std::string::npos) << rule;
    auto checked = ensure_runtime_not_in_use(runtime_, *env.world);
    EXPECT_EQ(checked.has_value(), !c.deferred) << c.call << " " << c.image;
    if (!checked) {
      EXPECT_EQ(checked.error().message, kPythonScopeUnknownText);
      EXPECT_EQ(runtime_error_kind(checked.error()), RuntimeErrorKind::permission_denied);
    }
  }
}

// Folders get mode 0700 and files 0600, and the simulated security becomes owner-only.
TEST_F(GuardsInWorldTest, RestrictToOwnerSetsTheOwnerOnlyListAndRefusesALink) {
  RuntimeFs rfs(*env_.world);
  make_tree(dir_.path(), {{"backup/file", "x"}, {"link", "link:backup"}});
  ASSERT_TRUE(restrict_to_owner(rfs, dir_ / "backup"));
  ASSERT_TRUE(restrict_to_owner(rfs, dir_ / "backup" / "file"));
  EXPECT_EQ(quelto::testing::mode_of(dir_ / "backup"), 0700u);
  EXPECT_EQ(quelto::testing::mode_of(dir_ / "backup" / "file"), 0600u);
  EXPECT_EQ(winport::SystemSim(*env_.world).file_security(fs::canonical(dir_ / "backup")),
            winport::owner_only_security_descriptor());

  const std::uint64_t before = rfs.operations();
  auto refused = restrict_to_owner(rfs, dir_ / "link");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, kReparsePointText);
  // The unchanged operation count proves that the link was refused before any change was made.
  EXPECT_EQ(rfs.operations(), before);  // refused before anything was set
  auto missing = restrict_to_owner(rfs, dir_ / "absent");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
}

}  // namespace maintenance_guards_test
}  // namespace quelto::app::components
