// run_process with real programs (/bin/sh and the usual tools). Deadlines are short where
// the outcome is a time-out and generous where it is not: they only catch a hang.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <future>
#include <stop_token>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "base/scope_exit.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "winport/create_process.h"

namespace quelto::winport {
namespace {

using ::testing::HasSubstr;
using quelto::testing::eventually;
using quelto::testing::kPatience;

ProcessRunRequest shell(std::string script, std::optional<std::string> input = std::nullopt) {
  return ProcessRunRequest{"/bin/sh", {"-c", std::move(script)}, {}, {}, std::move(input)};
}

ProcessRunLimits within(base::Clock::Duration d) {
  ProcessRunLimits limits;
  limits.deadline = base::default_clock().now() + d;
  return limits;
}

// Whether the process has ended: gone, or a zombie nobody has reaped yet.
bool ended(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return true;
  const auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
}

// The process id the script printed on its first line.
pid_t first_line_pid(const std::string& output) { return static_cast<pid_t>(std::stol(output.substr(0, output.find('\n')))); }

TEST(ProcessRunTest, OrdinaryEnds) {
  quelto::testing::ScratchDir dir;
  const struct {
    const char* what;
    ProcessRunRequest request;
    ProcessOutcome outcome;
    std::uint32_t exit_code;
    int signal;
    std::string out;
    std::string err;
  } cases[] = {
      {"input to output, a line to error, a code", shell("cat; echo oops >&2; exit 3", "hello\nworld"),
       ProcessOutcome::exited, 3, 0, "hello\nworld", "oops\n"},
      {"no input: the null device", shell("cat; echo end"), ProcessOutcome::exited, 0, 0, "end\n", ""},
      {"empty input", shell("cat; echo end", ""), ProcessOutcome::exited, 0, 0, "end\n", ""},
      {"ended by a signal from elsewhere", shell("kill -TERM $$"), ProcessOutcome::killed_by_signal, 0, SIGTERM, "",
       ""},
      {"working folder and environment",
       ProcessRunRequest{"/bin/sh",
                         {"-c", "pwd; echo \"$QUELTO_RUN_A/$QUELTO_RUN_B\""},
                         {"QUELTO_RUN_A=one", "HOME=replaced", "QUELTO_RUN_B=two=2"},
                         dir.path().string(),
                         std::nullopt},
       ProcessOutcome::exited, 0, 0, dir.path().string() + "\none/two=2\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcessRunResult r = run_process(c.request, within(kPatience));
    EXPECT_EQ(r.outcome, c.outcome);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_EQ(r.standard_output, c.out);
    EXPECT_EQ(r.standard_error, c.err);
    EXPECT_FALSE(r.error.has_value());
  }
}

TEST(ProcessRunTest, ReplacedVariablesAppearOnce) {
  const ProcessRunResult r = run_process(
      ProcessRunRequest{"/usr/bin/env", {}, {"HOME=/replaced"}, {}, std::nullopt}, within(kPatience));
  ASSERT_EQ(r.outcome, ProcessOutcome::exited);
  const std::string lines = "\n" + r.standard_output;
  EXPECT_THAT(lines, HasSubstr("\nHOME=/replaced\n"));
  EXPECT_EQ(lines.find("\nHOME="), lines.rfind("\nHOME="));
}

TEST(ProcessRunTest, StartFailuresNameTheCondition) {
  quelto::testing::ScratchDir dir;
  const ProcessRunResult missing = run_process({(dir / "missing").string(), {}, {}, {}, std::nullopt});
  EXPECT_EQ(missing.outcome, ProcessOutcome::start_failed);
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.error->code, base::kErrorFileNotFound);

  const ProcessRunResult no_folder = run_process({"/bin/sh", {"-c", "true"}, {}, (dir / "gone").string(), std::nullopt});
  EXPECT_EQ(no_folder.outcome, ProcessOutcome::start_failed);
  ASSERT_TRUE(no_folder.error);
  EXPECT_EQ(no_folder.error->code, base::kErrorFileNotFound);
}

// Far more than a pipe holds: read while the program writes, not after it ends.
TEST(ProcessRunTest, TenMegabytesOnEitherStreamAreReadWhileTheProgramRuns) {
  constexpr std::size_t kTen = std::size_t{10} << 20;
  for (const char* redirect : {"", " >&2"}) {
    SCOPED_TRACE(redirect);
    std::size_t reported = 0;
    ProcessRunLimits limits = within(kPatience);
    limits.on_output = [&](std::string_view chunk) { reported += chunk.size(); };
    const ProcessRunResult r = run_process(shell("head -c " + std::to_string(kTen) + " /dev/zero" + redirect), limits);
    EXPECT_EQ(r.outcome, ProcessOutcome::exited);
    EXPECT_EQ(r.exit_code, 0u);
    const std::string& written = *redirect == '\0' ? r.standard_output : r.standard_error;
    EXPECT_EQ(written.size(), kTen);
    EXPECT_EQ(written.find_first_not_of('\0'), std::string::npos);
    EXPECT_EQ(reported, r.standard_output.size());
  }
}

TEST(ProcessRunTest, OutputBeyondTheCapEndsTheRunWithWhatCameWithinIt) {
  ProcessRunLimits limits = within(kPatience);
  limits.output_cap = 1 << 20;
  const ProcessRunResult r = run_process(shell("echo $$; exec cat /dev/zero"), limits);
  EXPECT_EQ(r.outcome, ProcessOutcome::output_cap_exceeded);
  EXPECT_EQ(r.standard_output.size(), std::size_t{1} << 20);
  EXPECT_TRUE(ended(first_line_pid(r.standard_output)));
}

TEST(ProcessRunTest, AProgramThatNeverEndsIsKilledAtTheDeadline) {
  const ProcessRunResult r = run_process(shell("echo $$; exec sleep 1000"), within(std::chrono::milliseconds(300)));
  EXPECT_EQ(r.outcome, ProcessOutcome::timed_out);
  EXPECT_TRUE(ended(first_line_pid(r.standard_output)));
}

// The program ends at once; what it started keeps its output pipe open.
TEST(ProcessRunTest, AGrandchildHoldingThePipeIsKilledWithItsGroupAtTheDeadline) {
  const ProcessRunResult r = run_process(shell("sleep 1000 & echo $!; exit 0"), within(std::chrono::milliseconds(300)));
  EXPECT_EQ(r.outcome, ProcessOutcome::timed_out);
  const pid_t grandchild = first_line_pid(r.standard_output);
  // Killed, then reaped by whoever adopted it.
  EXPECT_TRUE(eventually([&] { return ended(grandchild); }));
}

TEST(ProcessRunTest, AGrandchildOutsideTheGroupStillCannotHoldTheRunPastTheDeadline) {
  const ProcessRunResult r =
      run_process(shell("setsid sleep 1000 & echo $!; exit 0"), within(std::chrono::seconds(1)));
  EXPECT_EQ(r.outcome, ProcessOutcome::timed_out);
  // On a loaded machine the deadline may cut the shell before it printed the pid.
  if (!r.standard_output.empty()) ::kill(first_line_pid(r.standard_output), SIGKILL);
}

// A caller that names no deadline still gets one: the run ends at kDefaultRunLimit.
TEST(ProcessRunTest, ARunWithoutItsOwnDeadlineEndsAtTheDefaultLimit) {
  base::ManualClock clock;
  ProcessRunLimits limits;
  limits.clock = &clock;
  // The clock moves only once the program has printed its id, so the check of its end below
  // always has a process to look at.
  std::atomic<bool> printed = false;
  limits.on_output = [&](std::string_view text) {
    if (text.find('\n') != std::string_view::npos) printed = true;
  };
  std::stop_source give_up;
  limits.stop = give_up.get_token();
  auto run = std::async(std::launch::async, [&] { return run_process(shell("echo $$; exec sleep 1000"), limits); });
  // Whatever fails below, the run is ended before the test waits for it on the way out.
  base::ScopeExit end_run([&] { give_up.request_stop(); });
  ASSERT_TRUE(eventually([&] { return printed.load(); })) << "the program never printed its id";
  ASSERT_TRUE(clock.wait_for_waiters(1));
  clock.advance(kDefaultRunLimit - std::chrono::milliseconds(1));
  ASSERT_TRUE(clock.wait_for_waiters(1));  // still running
  clock.advance(std::chrono::milliseconds(1));
  ASSERT_EQ(run.wait_for(kPatience), std::future_status::ready) << "the run outlived its default limit";
  const ProcessRunResult r = run.get();
  EXPECT_EQ(r.outcome, ProcessOutcome::timed_out);
  ASSERT_FALSE(r.standard_output.empty());
  EXPECT_TRUE(ended(first_line_pid(r.standard_output))) << "the program was left running";
}

TEST(ProcessRunTest, AStopRequestEndsTheRun) {
  std::stop_source stop;
  ProcessRunLimits limits;  // no deadline
  limits.stop = stop.get_token();
  limits.on_output = [&](std::string_view) { stop.request_stop(); };
  const ProcessRunResult r = run_process(shell("echo $$; exec sleep 1000"), limits);
  EXPECT_EQ(r.outcome, ProcessOutcome::cancelled);
  EXPECT_TRUE(ended(first_line_pid(r.standard_output)));

  // Requested before the start: the run ends at once.
  std::stop_source early;
  early.request_stop();
  limits.stop = early.get_token();
  limits.on_output = nullptr;
  EXPECT_EQ(run_process(shell("exec sleep 1000"), limits).outcome, ProcessOutcome::cancelled);
}

TEST(ProcessRunTest, InputTheProgramNeverReadsFailsWithoutASignalHere) {
  const ProcessRunResult r = run_process(shell("exit 0", std::string(8 << 20, 'x')), within(kPatience));
  EXPECT_EQ(r.outcome, ProcessOutcome::input_failed);
  ASSERT_TRUE(r.error);
  EXPECT_EQ(r.error->code, base::os_error_from_errno(EPIPE).code);
}

}  // namespace
}  // namespace quelto::winport
