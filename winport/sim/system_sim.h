#pragma once
// The simulated host side of a World behind setupapi.h, shell_execute.h, process_handle.h
// and window_query.h: the device nodes of the Bluetooth setup class (the USB Bluetooth
// adapter beside the paired remotes' nodes), the Windows system folder and its files, the
// programs launched through ShellExecuteExW, and the process table. Nothing is ever run: a
// launch is recorded and answered as scripted (the user's answer to the elevation prompt,
// the process's run time and exit code). Tests drive and observe it here and through the
// control socket (docs/simulation.md).
//
// The calls follow the world's failure rules (BleSim::add_rule, `port.fail`), with Win32
// codes: SetupDiGetClassDevsW, SetupDiEnumDeviceInfo, SetupDiGetDevicePropertyW,
// SetupDiGetDeviceInstanceIdW, SetupDiDestroyDeviceInfoList, GetSystemDirectoryW,
// GetFileAttributesW, ShellExecuteExW, WaitForSingleObject, GetExitCodeProcess, CloseHandle,
// OpenProcess, QueryFullProcessImageNameW, TerminateProcess, GetWindowThreadProcessId,
// GetClassNameW.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/result.h"
#include "winport/process_handle.h"
#include "winport/shell_execute.h"
#include "winport/world.h"

namespace quelto::winport {

class World;
class SimWorld;

namespace detail {
class SimCore;
}  // namespace detail

// One Bluetooth-class device node other than a paired remote's.
struct SetupDeviceSpec {
  std::u16string instance_id;
  std::optional<std::u16string> service;  // DEVPKEY_Device_Service; none: the node has none
  // The Service property's size is answered, but reading it fails with this code.
  std::optional<std::uint32_t> service_read_error;

  friend bool operator==(const SetupDeviceSpec&, const SetupDeviceSpec&) = default;
};

// The default USB Bluetooth adapter, listed while the machine has a Bluetooth radio.
inline constexpr std::u16string_view kDefaultAdapterInstanceId = u"USB\\VID_8087&PID_0029\\5&1B2C3D4E&0&10";
inline constexpr std::u16string_view kDefaultAdapterService = u"BTHUSB";

// How a launch goes.
struct LaunchOutcome {
  enum class Kind {
    started,     // a process starts; it exits after `run_time` with `exit_code`
    declined,    // the user declines the elevation prompt: ERROR_CANCELLED
    failed,      // ShellExecuteExW fails with `error`
    no_process,  // the launch succeeds without a process handle
  };
  Kind kind = Kind::started;
  std::uint32_t exit_code = 0;
  std::optional<base::Clock::Duration> run_time = base::Clock::Duration::zero();  // none: never exits
  std::uint32_t error = 0;

  static LaunchOutcome exits(std::uint32_t code, base::Clock::Duration after = base::Clock::Duration::zero()) {
    LaunchOutcome o;
    o.exit_code = code;
    o.run_time = after;
    return o;
  }
  static LaunchOutcome never_exits() {
    LaunchOutcome o;
    o.run_time.reset();
    return o;
  }
  static LaunchOutcome declined_by_user() {
    LaunchOutcome o;
    o.kind = Kind::declined;
    return o;
  }
  static LaunchOutcome failing(std::uint32_t error) {
    LaunchOutcome o;
    o.kind = Kind::failed;
    o.error = error;
    return o;
  }
  static LaunchOutcome without_process() {
    LaunchOutcome o;
    o.kind = Kind::no_process;
    return o;
  }
};

// One ShellExecuteExW call as the program made it, and what became of it.
struct LaunchRecord {
  ShellExecuteInfo info;
  // Set for a CreateProcessW start (create_detached_process of a program with a drive
  // letter): its arguments, each as given; `info.file` is the program, `info.directory` the
  // working folder, and the other members of `info` are left empty.
  std::optional<std::vector<std::string>> create_process_arguments;
  std::uint32_t creation_flags = 0;
  bool started = false;  // a process was started
  ProcessId pid = 0;     // its id
  bool running = false;  // it has not exited by the world's clock
  std::optional<std::uint32_t> exit_code;  // once exited
  std::size_t open_handles = 0;            // process handles the program has not closed
};

// Where a process of the table comes from.
enum class ProcessOrigin {
  self,     // the program itself
  window,   // the owner of a window of the world (the scenario's foreground application...)
  launch,   // launched by the program through ShellExecuteExW
  started,  // started by a test (start_process, `process.start`)
};
std::string_view process_origin_name(ProcessOrigin origin);

// A process a test starts, with a window unless `window` is false.
struct ProcessSpec {
  std::string image{};               // full image path, e.g. "C:\Windows\System32\OpenWith.exe"
  std::optional<ProcessId> pid{};    // none: a fresh simulated id
  bool elevated = false;             // OpenProcess grants no more than limited queries
  bool window = true;
  std::string title{};
  std::string class_name{};
  bool foreground = false;           // its window comes to the foreground
};

struct StartedProcess {
  ProcessId pid = 0;
  WindowHandle window = 0;  // 0: none
};

// A process of the table as it is now.
struct ProcessRecord {
  ProcessId pid = 0;
  std::string image;
  ProcessOrigin origin = ProcessOrigin::self;
  bool running = false;
  bool terminated = false;                  // ended by TerminateProcess
  std::optional<std::uint32_t> exit_code;  // once ended
  bool elevated = false;
  std::size_t open_handles = 0;

  friend bool operator==(const ProcessRecord&, const ProcessRecord&) = default;
};

// Reached through a World; copies share the world's state.
class SystemSim {
 public:
  explicit SystemSim(World& world);

  // --- SetupAPI ---
  // The Bluetooth-class nodes listed before the paired remotes' nodes; nullopt: the
  // default adapter while the radio is present.
  void set_bluetooth_class_devices(std::optional<std::vector<SetupDeviceSpec>> devices);
  std::vector<SetupDeviceSpec> bluetooth_class_devices() const;
  // Device information sets not yet destroyed.
  std::size_t open_device_info_sets() const;

  // --- The system folder ---
  // GetSystemDirectoryW's answer (default "C:\Windows\System32"); it exists as a folder.
  // GetWindowsDirectoryW answers "C:\Windows", with explorer.exe in it and mstsc.exe and
  // taskmgr.exe in System32 unless removed.
  void set_system_directory(std::string path);
  std::string system_directory() const;
  // Adds or removes a file (a path with a drive letter; letter case does not matter).
  // "C:\Windows\System32\pnputil.exe" exists unless removed.
  void set_file(std::string_view path, bool exists);

  // --- Volumes and file security (file_security.h) ---
  // GetDiskFreeSpaceExW's figure for every existing path; nullopt: the real volume's.
  void set_available_disk_space(std::optional<std::uint64_t> bytes);
  // The descriptor text SetFileSecurityW last set on `path` (as the program passed it).
  std::optional<std::string> file_security(const std::filesystem::path& path) const;

  // --- Launches ---
  // The outcome of the next launch not yet scripted (they queue up); unscripted launches
  // start a process that exits at once with code 0.
  void script_launch(LaunchOutcome outcome);
  std::vector<LaunchRecord> launches() const;
  std::size_t open_process_handles() const;

  // --- Processes ---
  // Starts a process (and its window, created as another process's window is). Fails when
  // the image is empty or the id is taken.
  base::Expected<StartedProcess, std::string> start_process(ProcessSpec spec);
  // Every process started so far, by id: the program itself, the world's window owners,
  // the launched ones and the test's; ended ones included.
  std::vector<ProcessRecord> processes() const;
  std::optional<ProcessRecord> process(ProcessId pid) const;

  // --- WinEvents ---
  // Raises `event` for the object `id_object`/`id_child` of `window` (owned by the window's
  // process and thread): every hook it concerns gets it on its thread's next PeekMessageW.
  // Creating a window raises EVENT_OBJECT_CREATE for OBJID_WINDOW by itself.
  void raise_win_event(std::uint32_t event, WindowHandle window, std::int32_t id_object, std::int32_t id_child);
  // WinEvent hooks registered and not yet removed.
  std::size_t win_event_hooks() const;

  // --- Message loops ---
  // Blocks (in real time, at most `limit`) until the GetMessageW of thread `thread_id` has,
  // after this call began, looked at the thread's queue and timers and found nothing to hand
  // out. A test that moves the clock and then waits here knows the loop has seen the new
  // time (a timer not yet due has not fired). Whether that happened.
  bool wait_for_idle_message_loop(std::uint32_t thread_id,
                                  std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // The world's own bookkeeping: a window's owner joins the table when its first window
  // appears, and the creation is raised as a WinEvent; the application that
  // foreground.set replaces has ended (exit code 0).
  void window_created(WindowHandle window, const WindowInfo& info, std::uint32_t thread_id);
  void end_replaced_application(ProcessId pid);

 private:
  std::shared_ptr<detail::SimCore> core_;
};

// The control-socket ops of the system side (see docs/simulation.md).
void register_system_control_ops(SimWorld& world);

}  // namespace quelto::winport
