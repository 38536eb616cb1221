// The simulated host side: Bluetooth-class device nodes, the system folder's files and the
// launched programs (state, test API and control ops).

#include "winport/sim/sim_system.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/json/record.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/op_args.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

namespace detail {

// Runs when the last owner lets go of the set. If SetupDiDestroyDeviceInfoList already marked it
// destroyed, that call has already taken it off open_sets, so the count drops only here otherwise
// and each set is counted off once. A set with no core was never counted. The destructor takes the
// core's mutex itself.
DeviceInfoSetObject::~DeviceInfoSetObject() {
  if (!core) return;
  std::lock_guard g(core->m);
  if (!destroyed) --core->system->open_sets;
}

// Mirrors the device set: close() sets closed and decrements open_handles, so a handle dropped
// without CloseHandle is counted off here instead, never twice.
ProcessObject::~ProcessObject() {
  if (!core) return;
  std::lock_guard g(core->m);
  if (!closed) --process->open_handles;
}

// Lower-cases ASCII, turns '/' into '\\' and strips trailing backslashes down to two characters.
// For example "C:/Windows/" becomes "c:\\windows", and a drive root "C:\\" becomes "c:".
std::string SimSystem::fold_path(std::string_view path) {
  std::string out = base::ascii_to_lower(path);
  std::replace(out.begin(), out.end(), '/', '\\');
  while (out.size() > 2 && out.back() == '\\') out.pop_back();
  return out;
}

// The program's own process goes into the table first. The map's value is true for a folder and
// false for a file, so Windows and the system folder are folders and the listed program images are
// files.
SimSystem::SimSystem() {
  add_process_locked(own_process_entry());
  files[fold_path("C:\\Windows")] = true;
  files[fold_path(system_directory)] = true;
  files[fold_path("C:\\Windows\\System32\\pnputil.exe")] = false;
  files[fold_path("C:\\Windows\\explorer.exe")] = false;
  files[fold_path("C:\\Windows\\System32\\mstsc.exe")] = false;
  files[fold_path("C:\\Windows\\System32\\taskmgr.exe")] = false;
}

// A list set by a test wins, even an empty one. Otherwise there is one default adapter with no
// read error, but only while the radio is present.
std::vector<SetupDeviceSpec> SimSystem::class_devices_locked(const SimCore& core) const {
  if (class_devices) return *class_devices;
  if (!core.radio.present) return {};
  return {SetupDeviceSpec{std::u16string(kDefaultAdapterInstanceId), std::u16string(kDefaultAdapterService), {}}};
}

// Adapter nodes come first and are numbered by position from kSetupDeviceNodeBase: two adapters
// get 0x2000 and 0x2001. The remotes' nodes follow, each numbered by its remote index, so remote 3
// gets 0x103, with service "BthLEEnum".
std::vector<SetupNode> SimSystem::bluetooth_nodes_locked(const SimCore& core) const {
  std::vector<SetupNode> nodes;
  const auto devices = class_devices_locked(core);
  for (std::size_t i = 0; i < devices.size(); ++i) {
    nodes.push_back(SetupNode{devices[i].instance_id, kSetupDeviceNodeBase + static_cast<DevInst>(i),
                              devices[i].service, devices[i].service_read_error});
  }
  for (const DeviceNode& node : core.device_nodes_locked()) {
    // A negative index marks a node tied to no remote, and it is not listed.
    if (node.remote < 0) continue;
    nodes.push_back(SetupNode{node.id, kRemoteDevInstBase + static_cast<DevInst>(node.remote), u"BthLEEnum", {}});
  }
  return nodes;
}

Win32Result<std::uint32_t> SimSystem::attributes_locked(std::string_view path) const {
  const std::string folded = fold_path(path);
  // Paths of up to three folded characters, such as "c:" from "C:\\", count as a drive root and
  // are always a folder.
  if (folded.size() <= 3) return kFileAttributeDirectory;  // a drive's root
  // A known entry is a folder or an archive file according to its flag.
  if (auto it = files.find(folded); it != files.end()) {
    return it->second ? kFileAttributeDirectory : kFileAttributeArchive;
  }
  // A missing entry reports file-not-found when its parent folder exists and path-not-found
  // otherwise. "C:\\Windows\\x.exe" gives file-not-found, "C:\\Nope\\x.exe" gives path-not-found,
  // and a parent that is a file counts as missing.
  const std::size_t cut = folded.rfind('\\');
  const std::string parent = cut == std::string::npos ? std::string() : folded.substr(0, cut);
  const bool parent_exists = parent.size() <= 3 || (files.contains(parent) && files.at(parent));
  return base::fail(parent_exists ? base::kErrorFileNotFound : base::kErrorPathNotFound);
}

}  // namespace detail

// --- SystemSim --------------------------------------------------------------------------------

SystemSim::SystemSim(World& world) : core_(sim_world_of(world).ble().core()) {}

// std::nullopt brings back the default adapter, while an empty vector means the class lists no
// devices.
void SystemSim::set_bluetooth_class_devices(std::optional<std::vector<SetupDeviceSpec>> devices) {
  std::lock_guard g(core_->m);
  core_->system->class_devices = std::move(devices);
}

// Returns the list in effect, the default adapter included, rather than the raw setting.
std::vector<SetupDeviceSpec> SystemSim::bluetooth_class_devices() const {
  std::lock_guard g(core_->m);
  return core_->system->class_devices_locked(*core_);
}

std::size_t SystemSim::open_device_info_sets() const {
  std::lock_guard g(core_->m);
  return core_->system->open_sets;
}

// The new folder is registered as a folder before the string is stored. The previous system folder
// keeps its entry in files.
void SystemSim::set_system_directory(std::string path) {
  std::lock_guard g(core_->m);
  core_->system->files[detail::SimSystem::fold_path(path)] = true;
  core_->system->system_directory = std::move(path);
}

std::string SystemSim::system_directory() const {
  std::lock_guard g(core_->m);
  return core_->system->system_directory;
}

// Only files are added. Adding overwrites any entry, even a folder, with a file entry, and
// removing erases the entry whatever its kind.
void SystemSim::set_file(std::string_view path, bool exists) {
  std::lock_guard g(core_->m);
  const std::string folded = detail::SimSystem::fold_path(path);
  if (exists) {
    core_->system->files[folded] = false;
  } else {
    core_->system->files.erase(folded);
  }
}

// Outcomes queue up first in, first out, and each launch that passes its checks takes one.
void SystemSim::script_launch(LaunchOutcome outcome) {
  std::lock_guard g(core_->m);
  core_->system->scripted.push_back(std::move(outcome));
}

// Takes one reading of the clock under the lock so that running and exit_code agree. The exit code
// is reported only once a started process has exited.
std::vector<LaunchRecord> SystemSim::launches() const {
  std::lock_guard g(core_->m);
  const auto now = core_->clock.now();
  std::vector<LaunchRecord> out;
  for (const auto& p : core_->system->launches) {
    LaunchRecord r;
    r.info = p->info;
    r.create_process_arguments = p->create_process_arguments;
    r.creation_flags = p->creation_flags;
    r.started = p->started;
    r.pid = p->pid;
    r.running = p->started && !p->exited(now);
    if (p->started && p->exited(now)) r.exit_code = p->exit_code;
    r.open_handles = p->open_handles;
    out.push_back(std::move(r));
  }
  return out;
}

// Sums only the launches' handles, not those of other entries in the process table.
std::size_t SystemSim::open_process_handles() const {
  std::lock_guard g(core_->m);
  std::size_t n = 0;
  for (const auto& p : core_->system->launches) n += p->open_handles;
  return n;
}

// --- Control ops ------------------------------------------------------------------------------

namespace {

namespace json = base::json;
using Reply = SimWorld::ControlReply;


// Widens character by character, one code unit per char.
std::u16string widen(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// Non-ASCII code units become '?', so the JSON text is lossy for them.
std::string narrow(const std::u16string& s) {
  std::string out;
  for (char16_t u : s) out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  return out;
}

// A missing service is written as an explicit null, and serviceReadError appears only when one is
// set.
json::Object device_json(const SetupDeviceSpec& d) {
  json::Object o;
  o.set("instanceId", narrow(d.instance_id));
  if (d.service) {
    o.set("service", narrow(*d.service));
  } else {
    o.set("service", json::Value());
  }
  if (d.service_read_error) o.set("serviceReadError", *d.service_read_error);
  return o;
}

// The members of the control ops, read with the record layer.
struct DeviceArgs {
  std::string instance_id;
  std::optional<std::string> service;
  std::optional<std::uint32_t> service_read_error;
};
// instanceId is required and the other two members may be left out.
constexpr auto json_schema(json::Type<DeviceArgs>) {
  return json::record<DeviceArgs>("setupapi device", json::required("instanceId", &DeviceArgs::instance_id),
                                  json::optional("service", &DeviceArgs::service),
                                  json::optional("serviceReadError", &DeviceArgs::service_read_error))
      .without_sequence_form();
}

struct DevicesArgs {
  std::optional<std::vector<DeviceArgs>> devices;
};
constexpr auto json_schema(json::Type<DevicesArgs>) {
  return json::record<DevicesArgs>("setupapi.devices", json::optional("devices", &DevicesArgs::devices))
      .without_sequence_form();
}

struct FilesArgs {
  std::optional<std::string> system_directory;
  std::optional<std::vector<std::string>> add;
  std::optional<std::vector<std::string>> remove;
};
constexpr auto json_schema(json::Type<FilesArgs>) {
  return json::record<FilesArgs>("system.files", json::optional("systemDirectory", &FilesArgs::system_directory),
                                 json::optional("add", &FilesArgs::add), json::optional("remove", &FilesArgs::remove))
      .without_sequence_form();
}

struct ScriptArgs {
  std::optional<std::string> outcome;
  std::optional<std::uint32_t> exit_code;
  std::optional<std::uint32_t> run_ms;
  std::optional<std::uint32_t> error;
  std::optional<bool> hang;
};
constexpr auto json_schema(json::Type<ScriptArgs>) {
  return json::record<ScriptArgs>("launch.script", json::optional("outcome", &ScriptArgs::outcome),
                                  json::optional("exitCode", &ScriptArgs::exit_code),
                                  json::optional("runMs", &ScriptArgs::run_ms),
                                  json::optional("error", &ScriptArgs::error), json::optional("hang", &ScriptArgs::hang))
      .without_sequence_form();
}


// Three cases depend on the devices member. An array replaces the list, an explicit null brings
// back the default adapter, and an absent member changes nothing. The reply always reports the
// list in effect and the count of open device information sets.
Reply setupapi_devices(SimWorld& w, const json::Value& request) {
  auto args = op_args<DevicesArgs>("setupapi.devices", request);
  if (!args) return base::fail(std::move(args).error());
  SystemSim sim(w);
  if (args->devices) {
    std::vector<SetupDeviceSpec> specs;
    for (const DeviceArgs& d : *args->devices) {
      SetupDeviceSpec spec;
      spec.instance_id = widen(d.instance_id);
      if (d.service) spec.service = widen(*d.service);
      spec.service_read_error = d.service_read_error;
      specs.push_back(std::move(spec));
    }
    sim.set_bluetooth_class_devices(std::move(specs));
  } else if (request.get("devices") != nullptr) {
    // Present but null: the class has no device list at all.
    sim.set_bluetooth_class_devices(std::nullopt);
  }
  json::Array out;
  for (const SetupDeviceSpec& d : sim.bluetooth_class_devices()) out.emplace_back(device_json(d));
  json::Object reply;
  reply.set("devices", std::move(out));
  reply.set("openSets", sim.open_device_info_sets());
  return reply;
}

// The system folder is set first, then every "add" and then every "remove", so a path named in
// both lists ends up absent. The reply gives the system folder now in effect.
Reply system_files(SimWorld& w, const json::Value& request) {
  auto args = op_args<FilesArgs>("system.files", request);
  if (!args) return base::fail(std::move(args).error());
  SystemSim sim(w);
  if (args->system_directory) sim.set_system_directory(*args->system_directory);
  // Walks both optional lists with the existence flag each one stands for.
  for (const auto& [paths, exists] : {std::pair{&args->add, true}, std::pair{&args->remove, false}}) {
    if (!*paths) continue;
    for (const std::string& p : **paths) sim.set_file(p, exists);
  }
  json::Object reply;
  reply.set("systemDirectory", sim.system_directory());
  return reply;
}

// The outcome defaults to "run", with exit code 0 and a run time of 0 ms, so the started process
// has exited as soon as it starts. "fail" needs an error code, and any other name is rejected
// before anything is queued.
Reply launch_script(SimWorld& w, const json::Value& request) {
  constexpr std::string_view op = "launch.script";
  auto args = op_args<ScriptArgs>(op, request);
  if (!args) return base::fail(std::move(args).error());
  const std::string outcome_name = args->outcome.value_or("run");

  LaunchOutcome outcome;
  if (outcome_name == "run") {
    outcome = LaunchOutcome::exits(args->exit_code.value_or(0), std::chrono::milliseconds(args->run_ms.value_or(0)));
    // With no run time, the process never exits on its own.
    if (args->hang.value_or(false)) outcome.run_time.reset();
  } else if (outcome_name == "decline") {
    outcome = LaunchOutcome::declined_by_user();
  } else if (outcome_name == "fail") {
    if (!args->error) return base::fail(bad_arg(op, "error", "is needed with \"fail\""));
    outcome = LaunchOutcome::failing(*args->error);
  } else if (outcome_name == "noProcess") {
    outcome = LaunchOutcome::without_process();
  } else {
    return base::fail(bad_arg(op, "outcome", "must be \"run\", \"decline\", \"fail\" or \"noProcess\""));
  }
  SystemSim(w).script_launch(outcome);
  return json::Object{};
}

// Entries with create_process_arguments are reported as CreateProcessW calls with their arguments
// and flags, and all others as ShellExecuteExW. exitCode is null while a process runs or when it
// never started.
Reply launch_list(SimWorld& w) {
  json::Array out;
  for (const LaunchRecord& r : SystemSim(w).launches()) {
    json::Object o;
    o.set("api", r.create_process_arguments ? "CreateProcessW" : "ShellExecuteExW");
    if (r.create_process_arguments) {
      json::Array arguments;
      for (const std::string& a : *r.create_process_arguments) arguments.emplace_back(a);
      o.set("arguments", std::move(arguments));
      o.set("creationFlags", r.creation_flags);
    }
    o.set("verb", r.info.verb);
    o.set("file", r.info.file);
    o.set("parameters", r.info.parameters);
    o.set("directory", r.info.directory);
    o.set("show", static_cast<std::int64_t>(r.info.show));
    o.set("mask", r.info.mask);
    o.set("started", r.started);
    o.set("pid", r.pid);
    o.set("running", r.running);
    if (r.exit_code) {
      o.set("exitCode", *r.exit_code);
    } else {
      o.set("exitCode", json::Value());
    }
    o.set("openHandles", r.open_handles);
    out.emplace_back(std::move(o));
  }
  json::Object reply;
  reply.set("launches", std::move(out));
  return reply;
}

}  // namespace

// launch.list takes no arguments, and a request that carries any is rejected through op_args.
void register_system_control_ops(SimWorld& world) {
  SimWorld* w = &world;
  w->register_control_op("setupapi.devices", [w](const json::Value& request) { return setupapi_devices(*w, request); });
  w->register_control_op("system.files", [w](const json::Value& request) { return system_files(*w, request); });
  w->register_control_op("launch.script", [w](const json::Value& request) { return launch_script(*w, request); });
  register_process_control_ops(world);
  w->register_control_op("launch.list", [w](const json::Value& request) -> Reply {
    auto args = op_args<NoArgs>("launch.list", request);
    if (!args) return base::fail(std::move(args).error());
    return launch_list(*w);
  });
}

}  // namespace quelto::winport
