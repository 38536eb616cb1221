#include "winport/linux/proc_stat.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "winport/tests/test_support.h"

#include <optional>
#include <string>

namespace quelto::winport::linux_proc {
namespace {

// Fields 5..21 between the parent (field 4) and the start time (field 22).
const std::string kMiddle = " 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 ";

struct StatCase {
  const char* what;
  std::string text;
  std::optional<char> state;  // none: the line is refused
  std::uint32_t parent = 0;
  std::uint64_t start = 0;
};

TEST(ProcStat, ParsesTheFieldsAfterTheLastParenthesis) {
  const StatCase cases[] = {
      {"plain", "42 (bash) S 7" + kMiddle + "123456 ...", 'S', 7, 123456},
      {"blanks and parentheses in the name", "42 (a) b (c)) R 9" + kMiddle + "77\n", 'R', 9, 77},
      {"zombie", "42 (x) Z 1" + kMiddle + "5", 'Z', 1, 5},
      {"no name", "42 S 1" + kMiddle + "5", std::nullopt},
      {"cut before the start time", "42 (x) S 1 1 1 0", std::nullopt},
      {"parent not a number", "42 (x) S p" + kMiddle + "5", std::nullopt},
      {"empty (a process gone while read)", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto st = parse_proc_stat(c.text);
    ASSERT_EQ(st.has_value(), c.state.has_value());
    if (!st) continue;
    EXPECT_EQ(st->state, *c.state);
    EXPECT_EQ(st->parent, c.parent);
    EXPECT_EQ(st->start_ticks, c.start);
  }
}

TEST(ProcStat, ReadsThisProcessAndNothingForAMissingOne) {
  const auto self = read_proc_stat(static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_TRUE(alive(*self));
  EXPECT_EQ(self->parent, static_cast<std::uint32_t>(::getppid()));
  // Beyond the largest process id Linux hands out.
  EXPECT_FALSE(read_proc_stat(4'194'305).has_value());
  EXPECT_TRUE(boot_time().has_value());
}

// A clock set after the start (a time sync stepping it) moves /proc/stat's boot time; the
// creation time of a process read before and after is the same, or a process compared by
// its creation time would no longer be itself.
TEST(ProcStat, ACreationTimeStaysWhenTheClockIsSetLater) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto before = creation_file_time(self);
  ASSERT_TRUE(before.has_value());
  const auto boot = boot_time();
  ASSERT_TRUE(boot.has_value());
  const BootTimeShiftForTests stepped(2);
  ASSERT_EQ(boot_time(), *boot + 2);
  EXPECT_EQ(creation_file_time(self), before);
}

// Another process whose first read of the boot time falls after the clock was set gives a
// process the same creation time as this one: a process compared across processes by its
// creation time (a record of another run, a peer's own account) is still itself.
TEST(ProcStat, EveryProcessGivesAProcessTheSameCreationTime) {
  const auto self = static_cast<std::uint32_t>(::getpid());
  const auto here = creation_file_time(self);
  ASSERT_TRUE(here.has_value());
  for (const char* shift : {"2", "-2"}) {
    SCOPED_TRACE(shift);
    test_support::ChildProcess child({"creation-time", std::to_string(self), shift});
    ASSERT_TRUE(child.started());
    EXPECT_EQ(child.read_line(), "created " + std::to_string(*here));
    EXPECT_EQ(child.wait(), 0);
  }
}

}  // namespace
}  // namespace quelto::winport::linux_proc
