// The PowerShell stand-in's process-list scripts, carried out over /proc: the processes of
// this user whose image lies in a folder, counted or ended.

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <system_error>
#include <vector>

#include "base/ascii.h"
#include "base/file_read.h"
#include "base/unique_fd.h"
#include "winport/sim/powershell_sim.h"

namespace quelto::winport {

namespace fs = std::filesystem;

namespace {

// Signals and waits go through the pidfd, not the pid.
struct Candidate {
  pid_t pid = 0;
  base::UniqueFd pidfd;
};

// Gives an empty string when the exe link cannot be read, for instance when the process has ended.
std::string image_of(pid_t pid) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  return ec ? std::string() : exe.string();
}

// Compares the owner of /proc/<pid> with the real user id.
bool owned_by_me(pid_t pid) {
  struct stat st {};
  return ::stat(("/proc/" + std::to_string(pid)).c_str(), &st) == 0 && st.st_uid == ::getuid();
}

// Whether `pid` is one of the script's processes now.
bool matches(pid_t pid, const std::string& prefix, const ProcessListScript& script) {
  if (!owned_by_me(pid)) return false;
  const std::string image = image_of(pid);
  // The prefix ends in '/', so a folder "/opt/app" does not match an image under
  // "/opt/application/".
  if (image.empty() || !image.starts_with(prefix)) return false;
  const std::string name = base::ascii_to_lower(fs::path(image).filename().string());
  if (name != "python.exe" && name != "pythonw.exe") return false;
  if (script.command_line_pattern.empty()) return true;
  // The cmdline file is capped at 1 MiB. Its NUL-separated arguments are joined by spaces, so
  // "python.exe\0-m\0srv" becomes "python.exe -m srv " and a pattern may span arguments.
  auto cmdline = base::read_whole_file("/proc/" + std::to_string(pid) + "/cmdline", 1 << 20);
  if (!cmdline) return false;
  std::replace(cmdline->begin(), cmdline->end(), '\0', ' ');
  return base::ascii_to_lower(*cmdline).find(base::ascii_to_lower(script.command_line_pattern)) != std::string::npos;
}

// The script's processes, each held by a pidfd opened after it matched and checked again
// through it, so a signal never reaches a process that took a freed id meanwhile.
std::vector<Candidate> find_processes(const ProcessListScript& script) {
  std::vector<Candidate> found;
  std::error_code ec;
  // Symlinks in the folder are resolved so that it can be compared with the resolved exe link; on
  // failure nothing matches.
  const fs::path folder = fs::weakly_canonical(script.folder, ec);
  if (ec || folder.empty()) return found;
  std::string prefix = folder.string();
  if (!prefix.ends_with('/')) prefix += '/';
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  const pid_t self = ::getpid();
  while (const dirent* entry = ::readdir(proc)) {
    const std::string name = entry->d_name;
    // Only all-digit entries of /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == self || !matches(pid, prefix, script)) continue;
    base::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    // The second check catches a pid that was reused between the first check and pidfd_open.
    if (!pidfd.valid() || !matches(pid, prefix, script)) continue;
    found.push_back(Candidate{pid, std::move(pidfd)});
  }
  ::closedir(proc);
  return found;
}

void signal_all(const std::vector<Candidate>& processes, int signal_number) {
  // Each signal's result is ignored, including for processes that have already ended.
  for (const Candidate& c : processes) ::syscall(SYS_pidfd_send_signal, c.pidfd.get(), signal_number, nullptr, 0);
}

// Waits up to `limit` for every process to end; those still running.
std::vector<Candidate> wait_for_ends(std::vector<Candidate> processes, std::chrono::milliseconds limit) {
  // The deadline is on the steady clock, not the run's clock.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!processes.empty()) {
    std::vector<pollfd> fds;
    for (const Candidate& c : processes) fds.push_back(pollfd{c.pidfd.get(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A pidfd becomes readable when its process ends. A timeout or interrupted poll loops back,
    // and the next pass breaks once no time is left.
    if (::poll(fds.data(), fds.size(), static_cast<int>(left.count())) <= 0) continue;
    std::vector<Candidate> running;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      // fds is built in the order of processes, so index i pairs them.
      if ((fds[i].revents & POLLIN) == 0) running.push_back(std::move(processes[i]));
    }
    processes = std::move(running);
  }
  return processes;
}

}  // namespace

PowerShellOutput run_process_list_script(const ProcessListScript& script) {
  std::vector<Candidate> processes = find_processes(script);
  PowerShellOutput output;
  // Counting neither signals nor waits: it answers, for example, "3\r\n".
  if (!script.stops) {
    output.standard_output = std::to_string(processes.size()) + "\r\n";
    return output;
  }
  signal_all(processes, SIGTERM);
  std::vector<Candidate> left = wait_for_ends(std::move(processes), script.stop_grace);
  signal_all(left, SIGKILL);
  (void)wait_for_ends(std::move(left), std::chrono::milliseconds(1000));
  return output;
}

}  // namespace quelto::winport
