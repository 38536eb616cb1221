#pragma once
// CreateProcessW for a program of this machine's own file system: started without being
// waited for (the process and thread handles closed at once, or kept by the starter), or
// run to its end with its standard streams on pipes.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "winport/win32_errors.h"

namespace quelto::winport {

inline constexpr std::uint32_t kCreateNoWindow = 0x08000000;
inline constexpr std::uint32_t kCreateNewProcessGroup = 0x00000200;

struct DetachedProcessRequest {
  std::string application;             // full path of the program
  std::vector<std::string> arguments;  // after the program
  std::string working_directory;       // empty: the caller's
  std::uint32_t creation_flags = kCreateNoWindow;
  // Standard input, output and error connected to nothing (the null device); false: the
  // caller's own.
  bool null_standard_streams = true;
  // "NAME=value" entries set over the caller's own environment, in this order (a name set
  // again replaces the earlier value): the environment block CreateProcessW is given.
  std::vector<std::string> environment{};
  // The program ends with this process, however this process ends (a crash, a kill), so that
  // it never outlives its starter. Honoured by create_kept_process only. A Windows backend
  // assigns the program, started suspended, to a job object of its own with
  // JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, whose one handle this process keeps and never
  // closes: the system closes it when this process ends, which kills the program (and what
  // it started in the job), then resumes its thread. Here it is killed (SIGKILL) by its
  // parent-death signal, armed in the child before the program runs.
  bool end_with_parent = false;
};

// Starts the program and returns its process id without waiting for it; the environment is
// the caller's with the request's entries set over it. Fails with the Win32 code of the start (ERROR_FILE_NOT_FOUND for a
// missing program, ERROR_ACCESS_DENIED for one that may not run).
Win32Result<std::uint32_t> create_detached_process(const DetachedProcessRequest& request);

// The handle a starter keeps of a program it started (the process handle CreateProcessW
// returns): it names that process alone, never a later one that reuses its id, for as long
// as it is open. Move-only; closing it (or dropping it) is CloseHandle.
class KeptProcess {
 public:
  KeptProcess() = default;
  KeptProcess(KeptProcess&&) noexcept;
  KeptProcess& operator=(KeptProcess&&) noexcept;
  ~KeptProcess();

  bool valid() const { return pid_ != 0; }
  std::uint32_t pid() const { return pid_; }
  // GetProcessTimes' creation time: 100-ns intervals since 1601-01-01 UTC.
  std::uint64_t creation_time() const { return creation_time_; }
  // WaitForSingleObject(handle, 0): true once it has ended; ERROR_INVALID_HANDLE when closed.
  Win32Result<bool> has_exited();
  // GetExitCodeProcess: STILL_ACTIVE (259) while it runs.
  Win32Result<std::uint32_t> exit_code();
  // QueryFullProcessImageNameW: the full path of its image; fails once it has ended.
  Win32Result<std::string> image_path() const;
  // CloseHandle: a program still running runs on and is reaped once it ends (it is this
  // process's child, so it would otherwise stay a zombie).
  void close();

  // Collects the program's end as it happens (a wait registered on the handle, as
  // RegisterWaitForSingleObject gives): the reaper that serves dropped handles reaps it the
  // moment it ends, so it never lingers as a zombie until the next has_exited(), which
  // then reads the exit code collected. The handle answers as before meanwhile; closed, it
  // leaves the reaper to it. At most one per handle (a second call does nothing); fails
  // with ERROR_INVALID_HANDLE once closed, or with the condition of a reaper that could
  // not be started (the end is then collected at the next look, as without it).
  Win32Result<void> reap_on_exit();

 private:
  friend struct KeptProcessAccess;
  struct CollectedExit;
  std::uint32_t pid_ = 0;
  std::uint64_t creation_time_ = 0;
  base::UniqueFd pidfd_;
  std::optional<std::uint32_t> exit_code_;  // once reaped
  // Shared with the reaper once reap_on_exit() armed it: whoever collects the end records
  // it there, under its lock.
  std::shared_ptr<CollectedExit> collected_;
};

// The exit code that exit_code() gives for a program a signal ended: 128 plus the signal's
// number, as a shell gives it.
inline constexpr std::uint32_t kSignalExitCodeBase = 128;
inline constexpr int kHighestSignal = 64;

// The signal an ended program's exit code names, when it lies in that range; none for any
// other code. A program that exits with such a code itself reads the same.
inline std::optional<int> signal_of_exit_code(std::uint32_t code) {
  if (code <= kSignalExitCodeBase || code > kSignalExitCodeBase + kHighestSignal) return std::nullopt;
  return static_cast<int>(code - kSignalExitCodeBase);
}

// create_detached_process with the process handle kept (CREATE_NEW_PROCESS_GROUP gives it
// a group of its own, so a console's break never reaches it). A start that fails leaves
// nothing running: a program started without its handle is killed and reaped.
Win32Result<KeptProcess> create_kept_process(const DetachedProcessRequest& request);

#if QUELTO_TEST_HOOKS
// While alive, every create_kept_process() fails to open the started program's handle with
// `err` (the errno), as when the process is out of descriptors. Process-wide; test builds
// only.
class KeptProcessStartFailureForTests {
 public:
  explicit KeptProcessStartFailureForTests(int err);
  ~KeptProcessStartFailureForTests();
  KeptProcessStartFailureForTests(const KeptProcessStartFailureForTests&) = delete;
  KeptProcessStartFailureForTests& operator=(const KeptProcessStartFailureForTests&) = delete;

  // The program whose handle failed last (0: none yet).
  std::uint32_t failed_child() const;
};

// While alive, a create_kept_process() with `end_with_parent` runs `pause` in the started
// child before that child arms its end with the parent, as a starter that ends at that very
// moment would find it. `pause` runs in a child of a fork: only calls that are safe there
// (read, write, close). Process-wide; test builds only.
class KeptProcessArmPauseForTests {
 public:
  explicit KeptProcessArmPauseForTests(std::function<void()> pause);
  ~KeptProcessArmPauseForTests();
  KeptProcessArmPauseForTests(const KeptProcessArmPauseForTests&) = delete;
  KeptProcessArmPauseForTests& operator=(const KeptProcessArmPauseForTests&) = delete;

 private:
  std::function<void()> pause_;
};
#endif

// A program run to its end: standard input, output and error on pipes, the process in a
// job of its own (on Linux: its own process group) so that what it starts can be ended
// with it. Its output is read while it runs, so a program that writes much never stalls on
// a full pipe; one deadline covers the program and its pipes, so neither a program that
// never ends nor a grandchild that keeps a pipe open holds the caller beyond it.
struct ProcessRunRequest {
  std::string application;                     // full path of the program
  std::vector<std::string> arguments;          // after the program
  std::vector<std::string> extra_environment;  // "NAME=value", over the caller's own environment
  std::string working_directory;               // empty: the caller's
  // Written to its standard input, which is then closed; none: it reads the null device.
  std::optional<std::string> input;
};

// What a run keeps of each output stream at most.
inline constexpr std::size_t kDefaultOutputCap = std::size_t{64} << 20;

// The deadline of a run whose caller names none: long enough for any program the
// application runs to its end on a slow machine, and still an end, so that a caller that
// forgets its own deadline is not held for good by a program that hangs.
inline constexpr std::chrono::minutes kDefaultRunLimit{10};

struct ProcessRunLimits {
  base::Clock* clock = nullptr;  // null: the default clock
  // None: kDefaultRunLimit from the run's start.
  std::optional<base::Clock::Instant> deadline;
  std::size_t output_cap = kDefaultOutputCap;  // per stream
  std::stop_token stop;                        // a stop request ends the run as the deadline does
  // Standard output as it arrives (what is kept of it), on a thread of the run's own.
  std::function<void(std::string_view)> on_output;
};

enum class ProcessOutcome {
  exited,               // it ended by itself and both output pipes reached their end: exit_code
  killed_by_signal,     // a signal from elsewhere ended it: signal
  timed_out,            // it, or a pipe it shares with what it started, was still open at the deadline
  cancelled,            // the stop request came before its end
  start_failed,         // it could not be started: error
  output_cap_exceeded,  // an output stream went beyond the cap; what came within it is kept
  input_failed,         // its standard input did not take every byte: error
  output_failed,        // reading its output failed: error
  wait_failed,          // its end could not be learnt: error
};

struct ProcessRunResult {
  ProcessOutcome outcome = ProcessOutcome::exited;
  std::uint32_t exit_code = 0;  // exited
  int signal = 0;               // killed_by_signal
  std::string standard_output;
  std::string standard_error;
  std::optional<base::Error> error;  // start_failed, input_failed, output_failed, wait_failed
};

// The deadline a run keeps: the limits' own, or kDefaultRunLimit after `start`.
inline base::Clock::Instant run_deadline(const ProcessRunLimits& limits, base::Clock::Instant start) {
  return limits.deadline ? *limits.deadline : start + kDefaultRunLimit;
}

// Runs the program to its end, the deadline or the stop request. Unless it exited or was
// killed from elsewhere, the program and everything it started in its job are killed.
// Either way, on return the program has been waited for and every pipe is closed.
ProcessRunResult run_process(const ProcessRunRequest& request, const ProcessRunLimits& limits = {});

}  // namespace quelto::winport
