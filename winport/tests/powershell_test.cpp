/*
 * Tests PowerShellHost when it is driven by PowerShellSim rather than a real shell.
 * PowerShellSim(host) configures what each run answers (output, start failure, a child script of
 * run time, hang, signal or injected errors) and reads back a PowerShellRun record for every
 * start. Deadlines run on the manual clock from ManualWorld. A test waits until a run blocks on
 * the clock with wait_for_waiters, then advances the clock to end it. The control test drives the
 * same settings through JSON lines handled by a SimWorld after register_powershell_control_ops.
 */
#include "winport/sim/powershell_sim.h"
#include "winport/powershell.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stop_token>

#include "base/json/reader.h"
#include "winport/sim/sim_world.h"
#include "test-support/joining_thread.h"
#include "test-support/sim/world.h"
#include "winport/sim/stand_in_ops.h"

namespace quelto::winport {
namespace {

TEST(PowerShellHostTest, RecordsEveryStartAndAnswersAsConfigured) {
  testing::ManualWorld w;
  PowerShellHost host;
  PowerShellCommand command;
  command.arguments = {"-Command", "Get-Date"};
  // With nothing configured, a run exits with code 0 and empty output.
  const ProcessRunResult first = host.run(command);
  EXPECT_EQ(first.outcome, ProcessOutcome::exited);
  EXPECT_EQ(first.exit_code, 0u);
  EXPECT_EQ(first.standard_output, "");

  PowerShellSim(host).set_output(PowerShellOutput{3, "out", "err"});
  const ProcessRunResult second = host.run(command);
  EXPECT_EQ(second.outcome, ProcessOutcome::exited);
  EXPECT_EQ(second.exit_code, 3u);
  EXPECT_EQ(second.standard_output, "out");
  EXPECT_EQ(second.standard_error, "err");

  PowerShellSim(host).set_start_failure(powershell_not_found_error());
  const ProcessRunResult failed = host.run(command);
  ASSERT_EQ(failed.outcome, ProcessOutcome::start_failed);
  // A start failure produces no exit code. The error carries the code and message of the
  // configured failure.
  EXPECT_EQ(failed.error->code, 2u);
  EXPECT_EQ(failed.error->message, "The system cannot find the file specified. (os error 2)");

  const auto runs = PowerShellSim(host).runs();
  // The run that failed to start is recorded too, with started false, so every call leaves exactly
  // one record.
  ASSERT_EQ(runs.size(), 3u);
  PowerShellRun first_run;
  first_run.program = "powershell";
  first_run.arguments = {"-Command", "Get-Date"};
  // The program is always quoted, while arguments without blanks or quotes are left bare. Compare
  // the quoted, escaped argument in the control test.
  first_run.command_line = R"("powershell" -Command Get-Date)";
  first_run.started = true;
  first_run.piped = true;  // its output is read from pipes; its input is closed at once
  first_run.input_closed = true;
  EXPECT_EQ(runs[0], first_run);
  EXPECT_FALSE(runs[2].started);
  PowerShellSim(host).clear_runs();
  EXPECT_TRUE(PowerShellSim(host).runs().empty());
}

// A plain run keeps the runner's limits: a hung child is ended at the default limit (or
// the caller's deadline), and one that a signal from elsewhere ends is no exit.
TEST(PowerShellHostTest, APlainRunEndsAtItsDeadlineAndReportsASignal) {
  testing::ManualWorld w;
  PowerShellHost host;
  PowerShellSim(host).set_output(PowerShellOutput{0, "never seen", ""});
  PowerShellSim(host).set_child_script(PowerShellChildScript{.hang = true});
  for (const std::optional<base::Clock::Duration> deadline :
       {std::optional<base::Clock::Duration>{}, std::optional<base::Clock::Duration>{std::chrono::minutes(30)}}) {
    // The first pass keeps no deadline and ends at kDefaultRunLimit. The second sets 30 minutes,
    // which becomes its limit.
    const base::Clock::Duration limit = deadline.value_or(kDefaultRunLimit);
    ProcessRunLimits limits;
    limits.clock = &w.clock;
    if (deadline) limits.deadline = w.clock.now() + *deadline;
    // A run that keeps no deadline would hang the test: its stop ends it once the test
    // has failed.
    std::stop_source stop;
    limits.stop = stop.get_token();
    quelto::testing::TestTask<ProcessRunResult> timed([&] { return host.run(PowerShellCommand{}, limits); },
                                                      [&stop] { stop.request_stop(); });
    // Waits until the run has blocked on the manual clock, so the advances below cannot happen
    // before the run reads its deadline.
    ASSERT_TRUE(w.clock.wait_for_waiters(1));
    w.clock.advance(limit - std::chrono::milliseconds(1));
    ASSERT_TRUE(w.clock.wait_for_waiters(1));  // still running
    // Moving the clock one millisecond short of the limit leaves the run waiting, and the final
    // millisecond ends it. This pins the timeout to the exact limit, not merely to some point
    // after it.
    w.clock.advance(std::chrono::milliseconds(1));
    const ProcessRunResult r = timed.get();
    EXPECT_EQ(r.outcome, ProcessOutcome::timed_out);
    EXPECT_EQ(r.standard_output, "");
    EXPECT_TRUE(PowerShellSim(host).runs().back().terminated);
    EXPECT_EQ(PowerShellSim(host).runs().back().open_handles, 0u);
  }

  // A child ended by a signal from elsewhere is reported with that signal, and terminated stays
  // false because the host did not end it.
  PowerShellSim(host).set_child_script(PowerShellChildScript{.signal = 15});
  const ProcessRunResult killed = host.run(PowerShellCommand{});
  EXPECT_EQ(killed.outcome, ProcessOutcome::killed_by_signal);
  EXPECT_EQ(killed.signal, 15);
  EXPECT_FALSE(PowerShellSim(host).runs().back().terminated);
}

TEST(PowerShellControlTest, TestsConfigureAndReadRuns) {
  SimWorld world{default_scenario()};
  PowerShellHost host;
  register_powershell_control_ops(world, host);
  auto call = [&](std::string_view line) {
    auto reply = base::json::parse(world.handle_control_line(line));
    return reply ? std::move(*reply) : base::json::Value();
  };

  // unableToStart maps to a start failure, so the run below never starts.
  EXPECT_EQ(call(R"({"op":"powershell.configure","unableToStart":true})").get("ok")->as_bool(), true);
  PowerShellCommand command;
  command.arguments = {"-Command", "a \"b\""};
  EXPECT_EQ(host.run(command).outcome, ProcessOutcome::start_failed);
  call(R"({"op":"powershell.configure","unableToStart":false,"exitCode":1,"stdout":"x"})");
  const ProcessRunResult ran = host.run(command);
  EXPECT_EQ(ran.outcome, ProcessOutcome::exited);
  EXPECT_EQ(ran.exit_code, 1u);
  EXPECT_EQ(ran.standard_output, "x");

  // clear:true returns the records and empties them in the same call, which is why the sim's own
  // list is empty afterwards.
  auto runs = call(R"({"op":"powershell.runs","clear":true})");
  ASSERT_TRUE(runs.get("runs") && runs.get("runs")->is_array());
  const auto& list = *runs.get("runs")->as_array();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].get("started")->as_bool(), false);
  EXPECT_EQ(list[1].get("started")->as_bool(), true);
  // An argument holding a blank or quote is wrapped in quotes, with its inner quotes escaped by a
  // backslash. The arguments array keeps the raw text.
  EXPECT_EQ(*list[1].get("commandLine")->as_string(), R"("powershell" -Command "a \"b\"")");
  EXPECT_EQ(*(*list[1].get("arguments")->as_array())[1].as_string(), "a \"b\"");
  EXPECT_TRUE(PowerShellSim(host).runs().empty());

  // A mistyped field (exitCode as a string) is refused with ok false rather than being converted.
  EXPECT_EQ(call(R"({"op":"powershell.configure","exitCode":"1"})").get("ok")->as_bool(), false);
}

// Runs `command` on a thread of its own, as a caller blocked in the run does. A test that
// ends before the run does lets it go by `release`, by default a stop request of its own.
std::unique_ptr<quelto::testing::TestTask<ProcessRunResult>> run_async(PowerShellHost& host, std::string input,
                                                                       ProcessRunLimits limits,
                                                                       std::function<void()> release = {}) {
  // Without a caller-supplied release, a stop source is made and shared with the lambda, so it
  // outlives this call. The run watches its token, and asking it to stop frees the task.
  if (!release) {
    auto stop = std::make_shared<std::stop_source>();
    limits.stop = stop->get_token();
    release = [stop] { stop->request_stop(); };
  }
  return std::make_unique<quelto::testing::TestTask<ProcessRunResult>>(
      [&host, input = std::move(input), limits] {
        return host.run_piped(PowerShellCommand{"powershell.exe", {"-Command", "x"}, true}, input, limits);
      },
      std::move(release));
}

TEST(PowerShellPipedTest, ReadsItsInputRunsOnTheRunsClockAndAnswersAsScripted) {
  testing::ManualWorld w;
  PowerShellHost host;
  PowerShellSim(host).set_output(PowerShellOutput{4, "[1,2]", "warning"});
  PowerShellSim(host).set_child_script(PowerShellChildScript{.run_time = std::chrono::seconds(3)});
  ProcessRunLimits limits;
  limits.clock = &w.clock;
  std::string reported;
  limits.on_output = [&](std::string_view chunk) { reported += chunk; };
  // on_output receives standard output in chunks as it is read. The concatenation is compared with
  // the final standard_output below.
  auto run = run_async(host, "{\"mode\":1}", limits);

  ASSERT_TRUE(w.clock.wait_for_waiters(1));
  const PowerShellRun running = PowerShellSim(host).runs().at(0);
  EXPECT_TRUE(running.piped);
  EXPECT_EQ(running.input, "{\"mode\":1}");
  EXPECT_TRUE(running.input_closed);
  // While the child runs, its handles are still open. Once it ends, the count must be back to
  // zero.
  EXPECT_GT(running.open_handles, 0u);
  // The scripted run time is 3 seconds. At 2999 ms the run still waits on the clock, and the last
  // millisecond lets it exit.
  w.clock.advance(std::chrono::milliseconds(2999));
  ASSERT_TRUE(w.clock.wait_for_waiters(1));
  w.clock.advance(std::chrono::milliseconds(1));
  const ProcessRunResult r = run->get();
  EXPECT_EQ(r.outcome, ProcessOutcome::exited);
  EXPECT_EQ(r.exit_code, 4u);
  EXPECT_EQ(r.standard_output, "[1,2]");
  EXPECT_EQ(r.standard_error, "warning");
  EXPECT_EQ(reported, "[1,2]");
  const PowerShellRun done = PowerShellSim(host).runs().at(0);
  EXPECT_FALSE(done.terminated);
  EXPECT_EQ(done.open_handles, 0u);
}

TEST(PowerShellPipedTest, AHungChildIsEndedByTheDeadlineOrTheStopRequest) {
  testing::ManualWorld w;
  PowerShellHost host;
  PowerShellSim(host).set_output(PowerShellOutput{0, "never seen", ""});
  PowerShellSim(host).set_child_script(PowerShellChildScript{.hang = true});
  ProcessRunLimits limits;
  limits.clock = &w.clock;
  limits.deadline = w.clock.now() + std::chrono::hours(1);
  auto timed = run_async(host, "", limits);
  ASSERT_TRUE(w.clock.wait_for_waiters(1));
  // Reaching the one-hour deadline ends the hung child as timed_out, terminates it, and closes
  // every handle.
  w.clock.advance(std::chrono::hours(1));
  const ProcessRunResult r = timed->get();
  EXPECT_EQ(r.outcome, ProcessOutcome::timed_out);
  EXPECT_EQ(r.standard_output, "");
  EXPECT_TRUE(PowerShellSim(host).runs()[0].terminated);
  EXPECT_EQ(PowerShellSim(host).runs()[0].open_handles, 0u);

  std::stop_source stop;
  // With the largest possible deadline, only the stop request can end this run, and it is reported
  // as cancelled rather than timed out.
  limits.deadline = base::Clock::Instant::max();
  limits.stop = stop.get_token();
  auto stopped = run_async(host, "", limits, [&stop] { stop.request_stop(); });
  ASSERT_TRUE(w.clock.wait_for_waiters(1));
  stop.request_stop();
  EXPECT_EQ(stopped->get().outcome, ProcessOutcome::cancelled);
  EXPECT_TRUE(PowerShellSim(host).runs()[1].terminated);
}

// Without a deadline of its own a hung child is ended at kDefaultRunLimit; one that a
// signal from elsewhere ends is no exit.
TEST(PowerShellPipedTest, AHungChildWithoutADeadlineEndsAtTheDefaultLimit) {
  testing::ManualWorld w;
  PowerShellHost host;
  PowerShellSim(host).set_child_script(PowerShellChildScript{.hang = true});
  ProcessRunLimits limits;
  limits.clock = &w.clock;
  auto timed = run_async(host, "", limits);
  ASSERT_TRUE(w.clock.wait_for_waiters(1));
  // limits carries no deadline, so the default limit applies: one millisecond short leaves the run
  // waiting, and the last millisecond ends it.
  w.clock.advance(kDefaultRunLimit - std::chrono::milliseconds(1));
  ASSERT_TRUE(w.clock.wait_for_waiters(1));  // still running
  w.clock.advance(std::chrono::milliseconds(1));
  EXPECT_EQ(timed->get().outcome, ProcessOutcome::timed_out);

  PowerShellSim(host).set_output(PowerShellOutput{0, "out", ""});
  // The signal comes after the one-second run time. The run is then reported as killed, with the
  // output discarded from the outcome's view and terminated false.
  PowerShellSim(host).set_child_script(PowerShellChildScript{.run_time = std::chrono::seconds(1), .signal = 9});
  auto killed = run_async(host, "", limits);
  ASSERT_TRUE(w.clock.wait_for_waiters(1));
  w.clock.advance(std::chrono::seconds(1));
  const ProcessRunResult r = killed->get();
  EXPECT_EQ(r.outcome, ProcessOutcome::killed_by_signal);
  EXPECT_EQ(r.signal, 9);
  EXPECT_FALSE(PowerShellSim(host).runs().back().terminated);
}

TEST(PowerShellPipedTest, EachCallCanBeMadeToFail) {
  testing::ManualWorld w;
  PowerShellHost host;
  ProcessRunLimits limits;
  limits.clock = &w.clock;
  // A cap of 4 bytes against the five-byte output "12345" makes the last case exceed it.
  limits.output_cap = 4;
  const struct {
    const char* what;
    PowerShellChildScript script;
    ProcessOutcome outcome;
    std::optional<std::uint32_t> code;
  } cases[] = {
      {"no output pipe", {.no_output_pipe = true, .write_error = kErrorNoData}, ProcessOutcome::output_failed,
       kErrorInvalidHandle},
      {"input refused", {.write_error = kErrorNoData}, ProcessOutcome::input_failed, kErrorNoData},
      {"output unreadable", {.read_error = kErrorBrokenPipe}, ProcessOutcome::output_failed, kErrorBrokenPipe},
      {"exit code unreadable", {.exit_code_error = kErrorInvalidHandle}, ProcessOutcome::wait_failed,
       kErrorInvalidHandle},
      {"output beyond the cap", {}, ProcessOutcome::output_cap_exceeded, std::nullopt},
  };
  PowerShellSim(host).set_output(PowerShellOutput{0, "12345", ""});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PowerShellSim(host).set_child_script(c.script);
    const ProcessRunResult r = host.run_piped(PowerShellCommand{}, "x", limits);
    EXPECT_EQ(r.outcome, c.outcome);
    // An output_cap_exceeded result carries no error at all. The other cases must carry exactly
    // the configured code.
    EXPECT_EQ(r.error.has_value(), c.code.has_value());
    if (r.error && c.code) {
      EXPECT_EQ(r.error->code, *c.code);
    }
    // Every failure path still closes all of the child's handles.
    EXPECT_EQ(PowerShellSim(host).runs().back().open_handles, 0u);
  }
  // The last case's empty script is still set, so this run returns the output cut at the cap:
  // "1234".
  EXPECT_EQ(host.run_piped(PowerShellCommand{}, "x", limits).standard_output, "1234");

  PowerShellSim(host).set_start_failure(powershell_not_found_error());
  const ProcessRunResult refused = host.run_piped(PowerShellCommand{}, "x", limits);
  EXPECT_EQ(refused.outcome, ProcessOutcome::start_failed);
  EXPECT_EQ(refused.error->code, 2u);
  // A start failure in a piped run is recorded as never started, just as in a plain run.
  EXPECT_FALSE(PowerShellSim(host).runs().back().started);
}

}  // namespace
}  // namespace quelto::winport
