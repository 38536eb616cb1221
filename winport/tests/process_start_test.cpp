// A process read by its id alone, without the handle its starter keeps.

#include "winport/process_start.h"

#include <gtest/gtest.h>
#include <signal.h>

#include "test-support/eventually.h"
#include "winport/create_process.h"
#include "winport/linux/proc_stat.h"

namespace quelto::winport {
namespace {

TEST(ProcessStart, ReadsWhatTheStartersHandleReadsUntilTheProcessEnds) {
  DetachedProcessRequest r;
  r.application = "/bin/sleep";
  r.arguments = {"120"};
  auto started = create_kept_process(r);
  ASSERT_TRUE(started) << started.error();
  KeptProcess& p = *started;
  const auto read = query_process_start(p.pid());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->creation_time, p.creation_time());
  EXPECT_EQ(read->image_path, p.image_path().value());

  ::kill(static_cast<pid_t>(p.pid()), SIGKILL);
  // Ended (and maybe not yet reaped): its id names nothing running.
  ASSERT_TRUE(quelto::testing::eventually([&] {
    const auto st = linux_proc::read_proc_stat(p.pid());
    return !st || !linux_proc::alive(*st);
  }));
  EXPECT_EQ(query_process_start(p.pid()).error(), kErrorInvalidParameter);
  ASSERT_TRUE(quelto::testing::eventually([&] { return p.has_exited().value_or(false); }));
  EXPECT_EQ(query_process_start(p.pid()).error(), kErrorInvalidParameter);
  EXPECT_EQ(query_process_start(0).error(), kErrorInvalidParameter);
}

}  // namespace
}  // namespace quelto::winport
