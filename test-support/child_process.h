#pragma once
// The one way tests and benchmarks start a program of their own and wait for it: the streams
// on files, and a wait that always has a bound. A program started this way ends with the
// thread that started it, however that ends (a failed assertion that aborts, SIGKILL): the
// kernel kills it then, so nothing it holds (a port, a lock) is left to the next run.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quelto::testing {

// Starts `program` with `args` and exactly `env`: standard input from /dev/null, the two
// outputs to files, in a process group of its own when asked; -1 when it could not be
// started (no such program, an output file that cannot be opened). The caller waits for it.
// It is killed (SIGKILL) when the calling thread ends: start a program that should outlive
// a helper thread from a thread that lives as long.
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, std::vector<std::string> env,
                  const std::filesystem::path& out, const std::filesystem::path& err, bool own_group = false);

// The caller's own environment, as spawn_child takes it.
std::vector<std::string> current_environment();

// The caller's own environment with `entries` ("NAME=value") set over it: an entry replaces
// the caller's value of its name, later entries the earlier ones.
std::vector<std::string> environment_with(const std::vector<std::string>& entries);

// Reaps `pid` if it has ended: its exit status (128 + signal when killed, -1 when it is no
// child to wait for); nullopt while it runs.
std::optional<int> try_reap(pid_t pid);

// Waits at most `bound` for `pid` to end and reaps it; nullopt when it still runs then.
std::optional<int> reap_within(pid_t pid, std::chrono::milliseconds bound);

// What is left of `pid` in the process table: its state letter ('Z' for a zombie), or
// nullopt once it is gone.
std::optional<char> process_state(pid_t pid);

// Collected by someone, without the look collecting it: no longer a child of this process
// to wait for, and no zombie in the process table.
bool reaped(pid_t pid);

// Asks `pid` to end with `signal`, waits at most `bound`, then kills and reaps it. Its exit
// status from the first wait; nullopt when it had to be killed.
std::optional<int> end_child(pid_t pid, int signal, std::chrono::milliseconds bound);

}  // namespace quelto::testing
