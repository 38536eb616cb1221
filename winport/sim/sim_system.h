#pragma once
// The simulation's host state behind setupapi.h, shell_execute.h and process_handle.h: the
// Bluetooth-class device nodes, the system folder's files and the process table (the
// program itself, the owners of the world's windows, the launched programs and those a
// test starts). Guarded by the core's mutex, like the rest of the simulation.

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "winport/sim/sim_core.h"
#include "winport/sim/sim_messages.h"
#include "winport/setupapi.h"
#include "winport/shell_execute.h"
#include "winport/sim/system_sim.h"
#include "winport/messages.h"

namespace quelto::winport::detail {

// Device instance handles of the adapters' nodes; a paired remote's node keeps the
// configuration manager's handle (0x100 + its index).
inline constexpr DevInst kSetupDeviceNodeBase = 0x2000;
inline constexpr DevInst kRemoteDevInstBase = 0x100;

struct SetupNode {
  std::u16string instance_id;
  DevInst dev_inst = 0;
  std::optional<std::u16string> service;
  std::optional<std::uint32_t> service_read_error;
};

struct DeviceInfoSetObject {
  std::shared_ptr<SimCore> core;
  std::vector<SetupNode> nodes;  // as listed when the set was made
  bool destroyed = false;        // guarded by the core's mutex
  ~DeviceInfoSetObject();
};

struct SimProcess {
  ProcessId pid = 0;  // 0: a launch that started no process
  std::string image;  // full image path
  ProcessOrigin origin = ProcessOrigin::launch;
  ShellExecuteInfo info;  // a launch's call
  // A launch through CreateProcessW (the detached start of a program with a drive letter):
  // its arguments and creation flags; `info` then holds the program and working folder.
  std::optional<std::vector<std::string>> create_process_arguments;
  std::uint32_t creation_flags = 0;
  bool started = false;
  std::uint32_t exit_code = 0;
  std::optional<Instant> exit_at;  // none: never exits
  bool terminated = false;         // ended by TerminateProcess
  bool elevated = false;           // grants this program no more than limited queries
  std::size_t open_handles = 0;
  // A real process of this machine (a descendant of the program, docs/simulation.md): it
  // ends when /proc says so, never by the world's clock.
  bool real = false;
  std::uint64_t real_start_ticks = 0;  // /proc/<pid>/stat's start time, against id reuse
  ProcessId parent = 0;                // th32ParentProcessID: a real process's parent, else 0

  bool exited(Instant now) const { return (exit_at && *exit_at <= now) || (real && real_process_gone()); }
  bool real_process_gone() const;
};

struct ProcessObject {
  std::shared_ptr<SimCore> core;
  std::shared_ptr<SimProcess> process;
  std::uint32_t access = kProcessAllAccess;
  bool closed = false;  // guarded by the core's mutex
  ~ProcessObject();
};

// The program's own entry of the table.
std::shared_ptr<SimProcess> own_process_entry();

class SimSystem {
 public:
  // Lower-case form of a path with a drive letter, for lookups.
  static std::string fold_path(std::string_view path);

  std::optional<std::vector<SetupDeviceSpec>> class_devices;  // none: the default adapter
  std::size_t open_sets = 0;

  std::string system_directory = "C:\\Windows\\System32";
  std::string windows_directory = "C:\\Windows";
  std::map<std::string, bool> files;  // folded path → is a folder

  std::optional<std::uint64_t> available_disk_space;           // none: statvfs's
  std::map<std::filesystem::path, std::string> file_security;  // SetFileSecurityW's texts

  std::deque<LaunchOutcome> scripted;
  std::vector<std::shared_ptr<SimProcess>> launches;

  // Every process that has been started, by id; ended ones stay listed.
  std::map<ProcessId, std::shared_ptr<SimProcess>> processes;

  // The threads' message queues and the WinEvent hooks.
  SimMessages messages;

  SimSystem();

  // Adds a started process to the table (its id must be free).
  void add_process_locked(const std::shared_ptr<SimProcess>& process);
  // The process OpenProcess finds: a running one, or an ended one a handle still holds.
  std::shared_ptr<SimProcess> openable_locked(ProcessId pid, Instant now) const;
  // Whether `pid` names no process of the table that can still be reached.
  bool pid_free_locked(ProcessId pid, Instant now) const { return pid != 0 && !openable_locked(pid, now); }
  // Ends a running process with `exit_code` now.
  static void end_locked(SimProcess& process, std::uint32_t exit_code, Instant now, bool terminated);

  // Brings the real processes the program started, and their descendants, into the table
  // from /proc (new entries, or window owners a test or a child registered by id).
  void adopt_real_descendants_locked(Instant now);

  // Messages posted (PostMessageW) to windows of other processes, which those processes
  // read through the control socket (windows.messages).
  std::map<WindowHandle, std::vector<Msg>> external_posts;

  // The Bluetooth-class nodes as they are now: the adapters, then the paired remotes'.
  std::vector<SetupNode> bluetooth_nodes_locked(const SimCore& core) const;
  std::vector<SetupDeviceSpec> class_devices_locked(const SimCore& core) const;
  // GetFileAttributesW of a drive-letter path.
  Win32Result<std::uint32_t> attributes_locked(std::string_view path) const;
};

}  // namespace quelto::winport::detail

namespace quelto::winport {
// process.start and process.list (sim_processes.cpp).
void register_process_control_ops(SimWorld& world);
}  // namespace quelto::winport
