#pragma once
// The simulation's host state behind setupapi.h and shell_execute.h: the Bluetooth-class
// device nodes, the system folder's files and the launched programs. Guarded by the core's
// mutex, like the rest of the simulation.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "winport/sim/sim_core.h"
#include "winport/setupapi.h"
#include "winport/shell_execute.h"
#include "winport/sim/system_sim.h"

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
  ShellExecuteInfo info;
  bool started = false;
  std::uint32_t exit_code = 0;
  std::optional<Instant> exit_at;  // none: never exits
  std::size_t open_handles = 0;

  bool exited(Instant now) const { return exit_at && *exit_at <= now; }
};

struct ProcessObject {
  std::shared_ptr<SimCore> core;
  std::shared_ptr<SimProcess> process;
  bool closed = false;  // guarded by the core's mutex
  ~ProcessObject();
};

class SimSystem {
 public:
  // Lower-case form of a path with a drive letter, for lookups.
  static std::string fold_path(std::string_view path);

  std::optional<std::vector<SetupDeviceSpec>> class_devices;  // none: the default adapter
  std::size_t open_sets = 0;

  std::string system_directory = "C:\\Windows\\System32";
  std::map<std::string, bool> files;  // folded path → is a folder

  std::deque<LaunchOutcome> scripted;
  std::vector<std::shared_ptr<SimProcess>> launches;

  SimSystem();

  // The Bluetooth-class nodes as they are now: the adapters, then the paired remotes'.
  std::vector<SetupNode> bluetooth_nodes_locked(const SimCore& core) const;
  std::vector<SetupDeviceSpec> class_devices_locked(const SimCore& core) const;
  // GetFileAttributesW of a drive-letter path.
  Win32Result<std::uint32_t> attributes_locked(std::string_view path) const;
};

}  // namespace quelto::winport::detail
