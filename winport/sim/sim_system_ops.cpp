// SetupAPI device information sets, the system folder's files and the shell's program
// launches of the port over the simulated world.

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "base/file_read.h"
#include "base/json/writer.h"
#include "base/os_error.h"
#include "base/sha256.h"
#include "base/unique_fd.h"
#include "base/unicode.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/sim_system.h"
#include "winport/setupapi.h"
#include "winport/shell_execute.h"
#include "winport/sim/sim_world.h"
#include "winport/sim/app_shell_sim.h"
#include "winport/shell_apps.h"
#include "winport/win32_errors.h"
#include "winport/sim/sim_launch.h"
#include "base/windows_command_line.h"

namespace quelto::winport {

using detail::Access;
using detail::SimCore;

namespace {


// Any failure not of the Win32 kind is reported as kErrorGenFailure.
std::uint32_t win32_code(const SimFailure& f) {
  return f.kind == FailureKind::win32 ? static_cast<std::uint32_t>(f.code) : kErrorGenFailure;
}

// required is the buffer size to report with kErrorInsufficientBuffer, and 0 for every other
// error.
base::Unexpected<SetupApiFailure> setup_failure(std::uint32_t error, std::uint32_t required = 0) {
  return base::fail(SetupApiFailure{error, required});
}

// An ASCII letter followed by ':' marks a path of the simulated machine. Any other path is looked
// up on the host's own file system.
bool has_drive_letter(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

// GetFileAttributesW of a path of this machine's own file system.
Win32Result<std::uint32_t> real_attributes(std::string_view path) {
  // stat's errno is translated to its Win32 error. Folders map to the directory attribute and
  // everything else to archive.
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return base::fail(base::win32_error_from_errno(errno));
  return S_ISDIR(st.st_mode) ? kFileAttributeDirectory : kFileAttributeArchive;
}

// Only simulated paths take the core's mutex, so callers must not already hold it.
Win32Result<std::uint32_t> attributes(SimCore& core, std::string_view path) {
  if (!has_drive_letter(path)) return real_attributes(path);
  std::lock_guard g(core.m);
  return core.system->attributes_locked(path);
}

// The set's node for `data`, or null when `data` is not a member of it.
const detail::SetupNode* member_locked(const detail::DeviceInfoSetObject& set, const SpDevInfoData& data) {
  // A member must have its index inside the set and the same dev_inst the set recorded for that
  // index. Data from another set whose node sits at that index with a different handle is refused.
  if (data.member_index >= set.nodes.size()) return nullptr;
  const detail::SetupNode& node = set.nodes[data.member_index];
  return node.dev_inst == data.dev_inst ? &node : nullptr;
}

// The bytes include the terminator. "BthLEEnum" is 9 code units plus one NUL, which makes 20
// bytes.
std::vector<std::uint8_t> utf16le_with_nul(const std::u16string& text) {
  return base::utf16le_bytes(std::u16string(text) + u'\0');
}

}  // namespace

// --- SetupAPI ---------------------------------------------------------------------------------

SetupApiResult<DeviceInfoSet> setup_di_get_class_devs(const Guid& class_guid, std::uint32_t, World& w) {
  // A failure the core reports on entry is returned as its Win32 code. Nodes are copied when the
  // set is made, so later changes to devices or remotes do not show in it. A class other than
  // Bluetooth gives an empty set that is still counted open, and the flags are ignored.
  auto core = sim_core_of(w);
  if (auto f = core->enter("SetupDiGetClassDevsW", -1)) return setup_failure(win32_code(*f));
  auto set = std::make_shared<detail::DeviceInfoSetObject>();
  set->core = core;
  std::lock_guard g(core->m);
  if (class_guid == kGuidDevClassBluetooth) set->nodes = core->system->bluetooth_nodes_locked(*core);
  ++core->system->open_sets;
  return Access::with_obj<DeviceInfoSet>(std::move(set));
}

// member_index is carried in the returned data so that later calls can check membership. An index
// past the end gives kErrorNoMoreItems, the usual end of enumeration.
SetupApiResult<SpDevInfoData> setup_di_enum_device_info(const DeviceInfoSet& set, std::uint32_t member_index) {
  const auto& obj = Access::obj(set);
  if (!obj) return setup_failure(kErrorInvalidHandle);
  if (auto f = obj->core->enter("SetupDiEnumDeviceInfo", -1)) return setup_failure(win32_code(*f));
  std::lock_guard g(obj->core->m);
  if (obj->destroyed) return setup_failure(kErrorInvalidHandle);
  if (member_index >= obj->nodes.size()) return setup_failure(kErrorNoMoreItems);
  return SpDevInfoData{kGuidDevClassBluetooth, obj->nodes[member_index].dev_inst, member_index};
}

// The checks run in a fixed order: handle, membership, key and service, then buffer size, and only
// then the scripted read error. For a "BthLEEnum" service, a 0-byte buffer gets
// kErrorInsufficientBuffer with 20 required, and a read error shows only once the buffer holds 20
// bytes.
SetupApiResult<DevProperty> setup_di_get_device_property(const DeviceInfoSet& set, const SpDevInfoData& data,
                                                         const DevPropKey& key, std::uint32_t buffer_size) {
  const auto& obj = Access::obj(set);
  if (!obj) return setup_failure(kErrorInvalidHandle);
  if (auto f = obj->core->enter("SetupDiGetDevicePropertyW", -1)) return setup_failure(win32_code(*f));
  std::lock_guard g(obj->core->m);
  if (obj->destroyed) return setup_failure(kErrorInvalidHandle);
  const detail::SetupNode* node = member_locked(*obj, data);
  if (node == nullptr) return setup_failure(kErrorInvalidParameter);
  if (key != kDevPKeyDeviceService || !node->service) return setup_failure(kErrorNotFound);
  std::vector<std::uint8_t> bytes = utf16le_with_nul(*node->service);
  const auto size = static_cast<std::uint32_t>(bytes.size());
  if (buffer_size < size) return setup_failure(kErrorInsufficientBuffer, size);
  if (node->service_read_error) return setup_failure(*node->service_read_error);
  return DevProperty{kDevPropTypeString, std::move(bytes)};
}

// The size is counted in UTF-16 code units including the terminator, and the returned string
// carries that NUL too. An id of 10 units needs a length of 11.
SetupApiResult<std::u16string> setup_di_get_device_instance_id(const DeviceInfoSet& set, const SpDevInfoData& data,
                                                               std::uint32_t buffer_length) {
  const auto& obj = Access::obj(set);
  if (!obj) return setup_failure(kErrorInvalidHandle);
  if (auto f = obj->core->enter("SetupDiGetDeviceInstanceIdW", -1)) return setup_failure(win32_code(*f));
  std::lock_guard g(obj->core->m);
  if (obj->destroyed) return setup_failure(kErrorInvalidHandle);
  const detail::SetupNode* node = member_locked(*obj, data);
  if (node == nullptr) return setup_failure(kErrorInvalidParameter);
  const auto required = static_cast<std::uint32_t>(node->instance_id.size() + 1);
  if (buffer_length < required) return setup_failure(kErrorInsufficientBuffer, required);
  std::u16string id = node->instance_id;
  id.push_back(u'\0');
  return id;
}

// A second destroy returns kErrorInvalidHandle. The destroyed flag also keeps the destructor from
// counting the set off again.
std::uint32_t setup_di_destroy_device_info_list(const DeviceInfoSet& set) {
  const auto& obj = Access::obj(set);
  if (!obj) return kErrorInvalidHandle;
  if (auto f = obj->core->enter("SetupDiDestroyDeviceInfoList", -1)) return win32_code(*f);
  std::lock_guard g(obj->core->m);
  if (obj->destroyed) return kErrorInvalidHandle;
  obj->destroyed = true;
  --obj->core->system->open_sets;
  return 0;
}

// --- The system folder ------------------------------------------------------------------------

Win32Result<std::string> get_system_directory(World& w) {
  // Returns the stored string as set, not the folded form.
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetSystemDirectoryW", -1)) return base::fail(win32_code(*f));
  std::lock_guard g(core->m);
  return core->system->system_directory;
}

Win32Result<std::string> get_windows_directory(World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetWindowsDirectoryW", -1)) return base::fail(win32_code(*f));
  std::lock_guard g(core->m);
  return core->system->windows_directory;
}

// After the entry check, drive-letter paths are answered from the simulated files and all others
// from the host.
Win32Result<std::uint32_t> get_file_attributes(std::string_view path, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("GetFileAttributesW", -1)) return base::fail(win32_code(*f));
  return attributes(*core, path);
}

// --- Launches ---------------------------------------------------------------------------------

namespace {

// One line of the scenario's launch record for a started launch; a failed write only loses
// the line (the record serves tests, not the program).
void append_launch_record(const std::string& record_path, const ShellExecuteInfo& info) {
  // Does nothing without a record path. The hash covers the bytes at info.file read from this
  // machine and is null when that read fails. The line is appended whole; O_NOFOLLOW refuses a
  // symbolic link as the record file, and fsync flushes the line to disk.
  if (record_path.empty()) return;
  base::json::Object line;
  line.set("verb", info.verb);
  line.set("file", info.file);
  line.set("parameters", info.parameters);
  line.set("show", static_cast<std::int64_t>(info.show));
  auto bytes = base::read_whole_file(info.file);
  line.set("sha256", bytes ? base::json::Value(base::sha256_hex(*bytes)) : base::json::Value());
  auto text = base::json::to_compact(base::json::Value(std::move(line)));
  if (!text) return;
  *text += '\n';
  const base::UniqueFd fd(::open(record_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return;
  if (::write(fd.get(), text->data(), text->size()) < 0) return;
  ::fsync(fd.get());
}

// The next scripted outcome of a launch; a launch nothing was scripted for starts.
LaunchOutcome take_launch_outcome_locked(detail::SimSystem& system) {
  // Takes the oldest scripted outcome. Otherwise the outcome is default-constructed.
  LaunchOutcome outcome;
  if (!system.scripted.empty()) {
    outcome = system.scripted.front();
    system.scripted.pop_front();
  }
  return outcome;
}

// A launch that started: recorded, given an id, running `image` until its scripted run time
// (if any) has passed, among the world's processes.
void start_launched_process_locked(detail::SimCore& core, SimWorld& world,
                                   const std::shared_ptr<detail::SimProcess>& process, const std::string& record_path,
                                   const std::string& image, const LaunchOutcome& outcome) {
  // Marked started and recorded before an id is given. Without a scripted run time, exit_at stays
  // empty and the process never ends by the clock.
  process->started = true;
  append_launch_record(record_path, process->info);
  process->pid = world.allocate_pid();
  process->image = image;
  process->exit_code = outcome.exit_code;
  if (outcome.run_time) process->exit_at = core.clock.now() + *outcome.run_time;
  core.system->add_process_locked(process);
}

}  // namespace

// attributes() and the Apps folder check run before the lock, since attributes() takes the core's
// mutex itself. Every call is added to launches, even one that then fails. The size, existence and
// then the scripted outcome are checked in that order, and an outcome is used up only by a call
// that passes the first two checks. A folder is not a file here.
Win32Result<ProcessHandle> shell_execute_ex(const ShellExecuteInfo& info, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("ShellExecuteExW", -1)) return base::fail(win32_code(*f));
  auto process = std::make_shared<detail::SimProcess>();
  process->info = info;
  const std::string record_path = sim_world_of(w).scenario().launch_record;  // before the system's lock
  bool is_file = false;
  if (info.file.starts_with(kAppsFolderPrefix)) {
    is_file = app_shell_can_open(w, info.file);  // an application of the Apps folder
  } else {
    const auto found = attributes(*core, info.file);
    is_file = found && (*found & kFileAttributeDirectory) == 0;
  }

  std::lock_guard g(core->m);
  detail::SimSystem& system = *core->system;
  system.launches.push_back(process);
  if (info.cb_size != kShellExecuteInfoSize) return base::fail(kErrorInvalidParameter);
  if (!is_file) return base::fail(base::kErrorFileNotFound);
  const LaunchOutcome outcome = take_launch_outcome_locked(system);
  switch (outcome.kind) {
    case LaunchOutcome::Kind::declined: return base::fail(kErrorCancelled);
    case LaunchOutcome::Kind::failed: return base::fail(outcome.error);
    case LaunchOutcome::Kind::no_process: return ProcessHandle{};
    case LaunchOutcome::Kind::started: break;
  }
  start_launched_process_locked(*core, sim_world_of(w), process, record_path, info.file, outcome);
  // A handle is returned only when the caller asked for one with kSeeMaskNoCloseProcess. Otherwise
  // the process still runs but nothing holds it.
  if ((info.mask & kSeeMaskNoCloseProcess) == 0) return ProcessHandle{};
  auto handle = std::make_shared<detail::ProcessObject>();
  handle->core = core;
  handle->process = process;
  ++process->open_handles;
  return Access::with_obj<ProcessHandle>(std::move(handle));
}

bool is_drive_letter_path(std::string_view path) { return has_drive_letter(path); }

// The parameters are the command line minus the quoted program and one blank. If the quoted
// program takes 16 characters, they start at index 17, and they are empty when nothing follows. A
// missing program returns its lookup error, and a folder returns access denied.
Win32Result<std::uint32_t> start_world_program(const DetachedProcessRequest& request, World& w) {
  auto core = sim_core_of(w);
  if (auto f = core->enter("CreateProcessW", -1)) return base::fail(win32_code(*f));
  auto process = std::make_shared<detail::SimProcess>();
  process->info.verb.clear();
  process->info.file = request.application;
  process->info.directory = request.working_directory;
  process->info.show = kSwShowNormal;
  process->create_process_arguments = request.arguments;
  // The parameters: the command line after the quoted program and its blank.
  const std::string full = base::windows_command_line(request.application, request.arguments);
  const std::size_t head = base::quote_windows_argument(request.application).size() + 1;
  process->info.parameters = full.size() > head ? full.substr(head) : std::string();
  process->creation_flags = request.creation_flags;
  const std::string record_path = sim_world_of(w).scenario().launch_record;  // before the system's lock
  const auto found = attributes(*core, request.application);

  std::lock_guard g(core->m);
  detail::SimSystem& system = *core->system;
  system.launches.push_back(process);
  if (!found) return base::fail(found.error());
  if ((*found & kFileAttributeDirectory) != 0) return base::fail(base::kErrorAccessDenied);
  const LaunchOutcome outcome = take_launch_outcome_locked(system);
  switch (outcome.kind) {
    case LaunchOutcome::Kind::declined: return base::fail(kErrorCancelled);
    case LaunchOutcome::Kind::failed: return base::fail(outcome.error);
    case LaunchOutcome::Kind::no_process:  // CreateProcessW always makes its process
    case LaunchOutcome::Kind::started: break;
  }
  // Unlike ShellExecuteExW, this returns only the new process id and never a handle.
  start_launched_process_locked(*core, sim_world_of(w), process, record_path, request.application, outcome);
  return static_cast<std::uint32_t>(process->pid);
}

// Fails on a null or closed handle, on shutdown, or without SYNCHRONIZE access. The deadline is
// cut to the process's exit time so that the wait wakes when it ends. The release generation is
// read once, so that any later release ends this wait, as does release_all for a process that
// never exits.
WaitResult ProcessHandle::wait(std::uint32_t timeout_ms) const {
  if (!obj_) return WaitResult::failed;
  const auto& core = obj_->core;
  if (core->enter("WaitForSingleObject", -1)) return WaitResult::failed;
  std::unique_lock lock(core->m);
  if (obj_->closed || core->shut_down) return WaitResult::failed;
  if ((obj_->access & kSynchronize) == 0) return WaitResult::failed;
  const detail::SimProcess& process = *obj_->process;
  detail::Instant until = timeout_ms == kInfinite ? detail::Instant::max()
                                                  : core->clock.now() + std::chrono::milliseconds(timeout_ms);
  if (process.exit_at) until = std::min(until, *process.exit_at);
  // A process that never ends is a hang like any other: release_all() ends the wait.
  const std::uint64_t generation = core->release_generation;
  auto interrupted = [&] {
    return obj_->closed || core->shut_down || core->release_generation != generation ||
           (core->released_all && !process.exit_at);
  };
  // A process ended early (TerminateProcess) is signalled at once.
  auto done = [&] { return interrupted() || process.exited(core->clock.now()); };
  if (!process.real) {
    core->clock.wait_until(lock, core->rule_cv, until, done);
  } else {
    // Nothing in the world signals a real process's end: look at /proc every 20 ms.
    while (!done() && core->clock.now() < until) {
      // Each round waits at most 20 ms before checking again whether the real process has gone.
      core->clock.wait_until(lock, core->rule_cv, std::min(until, core->clock.now() + std::chrono::milliseconds(20)),
                             done);
    }
  }
  // Exit is checked before interruption, so a process that ended by the time of a release still
  // reports signaled.
  if (process.exited(core->clock.now())) return WaitResult::signaled;
  if (interrupted()) return WaitResult::failed;
  return WaitResult::timeout;
}

// Needs either query right. A process still running reports kStillActive in place of its exit
// code.
Win32Result<std::uint32_t> ProcessHandle::exit_code() const {
  if (!obj_) return base::fail(kErrorInvalidHandle);
  const auto& core = obj_->core;
  if (auto f = core->enter("GetExitCodeProcess", -1)) return base::fail(win32_code(*f));
  std::lock_guard g(core->m);
  if (obj_->closed) return base::fail(kErrorInvalidHandle);
  if ((obj_->access & (kProcessQueryInformation | kProcessQueryLimitedInformation)) == 0) {
    return base::fail(base::kErrorAccessDenied);
  }
  return obj_->process->exited(core->clock.now()) ? obj_->process->exit_code : kStillActive;
}

// A second close returns kErrorInvalidHandle. The closed flag keeps the destructor from
// decrementing open_handles again.
std::uint32_t ProcessHandle::close() const {
  if (!obj_) return kErrorInvalidHandle;
  const auto& core = obj_->core;
  if (auto f = core->enter("CloseHandle", -1)) return win32_code(*f);
  std::lock_guard g(core->m);
  if (obj_->closed) return kErrorInvalidHandle;
  obj_->closed = true;
  --obj_->process->open_handles;
  return 0;
}

}  // namespace quelto::winport
