#include <sys/stat.h>

#include <gtest/gtest.h>

#include "winport/linux/object_names.h"
#include "winport/process.h"
#include "winport/tests/test_support.h"

namespace quelto::winport {
namespace {

using test_support::ChildProcess;
using test_support::run_child;

constexpr const char* kMutexName = "Quelto.Windows.SingleInstance";

class NamedMutexTest : public ::testing::Test {
 protected:
  test_support::RuntimeDirScope runtime_;
};

TEST(ObjectNames, EscapesEverythingOutsideTheSafeSet) {
  struct Case {
    const char* name;
    const char* file;
  };
  for (const Case& c : {Case{"Quelto.Windows.SingleInstance", "Quelto.Windows.SingleInstance"},
                        Case{"Local\\Quelto-GracefulExit", "Quelto-GracefulExit"},
                        Case{"Global\\X", "Global%5CX"}, Case{"../etc/passwd", "..%2Fetc%2Fpasswd"},
                        Case{"a b%c", "a%20b%25c"}, Case{"\xE5\xB2\x9A", "%E5%B2%9A"},
                        Case{"under_score", "under_score"}}) {
    EXPECT_EQ(escape_object_name(c.name), c.file) << c.name;
  }
  // Escaping keeps distinct names apart.
  EXPECT_NE(escape_object_name("a%2Fb"), escape_object_name("a/b"));
}

TEST_F(NamedMutexTest, FirstHandleOwnsTheNameLaterOnesFindItTaken) {
  auto first = create_mutex(kMutexName);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_TRUE(first->handle.valid());
  EXPECT_EQ(first->last_error, 0u);

  auto second = create_mutex(kMutexName);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_TRUE(second->handle.valid());
  EXPECT_TRUE(second->already_exists());
  EXPECT_EQ(second->last_error, 183u);

  EXPECT_EQ(run_child({"create-mutex", kMutexName}), "exists");

  // Other names are unaffected.
  auto other = create_mutex("Local\\Other");
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->already_exists());

  first->handle.close();
  EXPECT_EQ(run_child({"create-mutex", kMutexName}), "owned");
}

TEST_F(NamedMutexTest, LockFileIsPrivateToTheUser) {
  auto m = create_mutex(kMutexName);
  ASSERT_TRUE(m);
  struct stat st {};
  ASSERT_EQ(::stat((runtime_.runtime() / (std::string("mutex-") + kMutexName + ".lock")).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(runtime_.runtime().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(NamedMutexTest, AnotherProcessHoldsTheNameUntilItEnds) {
  ChildProcess holder({"hold-mutex", kMutexName});
  ASSERT_TRUE(holder.started());
  ASSERT_EQ(holder.read_line(), "owned");

  auto taken = create_mutex(kMutexName);
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->already_exists());

  // Killed, not closed: the lock goes with the process.
  holder.kill();
  holder.wait();
  auto owned = create_mutex(kMutexName);
  ASSERT_TRUE(owned);
  EXPECT_FALSE(owned->already_exists());
}

TEST_F(NamedMutexTest, ChildrenDoNotInheritTheLock) {
  auto m = create_mutex(kMutexName);
  ASSERT_TRUE(m);
  ASSERT_FALSE(m->already_exists());
  ChildProcess idle({"idle"});  // started while this process holds the name
  ASSERT_TRUE(idle.started());
  m->handle.close();
  EXPECT_EQ(run_child({"create-mutex", kMutexName}), "owned");
}

TEST_F(NamedMutexTest, RefusedRuntimeFolderGivesNoHandle) {
  std::filesystem::create_directory(runtime_.runtime());
  ASSERT_EQ(::chmod(runtime_.runtime().c_str(), 0750), 0);
  auto m = create_mutex(kMutexName);
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().code, base::kErrorAccessDenied);
}

TEST_F(NamedMutexTest, EmptyNameIsRefused) { EXPECT_FALSE(create_mutex("")); }

}  // namespace
}  // namespace quelto::winport
