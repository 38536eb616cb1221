// The simulated shell's application side: the Apps folder, known folders, shell links and
// ShellExecuteW (shell_apps.h), with their state, test API and control ops.

#include "winport/sim/app_shell_sim.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "base/ascii.h"
#include "base/json/record.h"
#include "base/os_error.h"
#include "base/unicode.h"
#include "winport/registry.h"
#include "winport/runtime.h"
#include "winport/shell_apps.h"
#include "winport/shell_execute.h"
#include "winport/sim/ble_sim.h"
#include "winport/sim/op_args.h"
#include "winport/sim/sim_core.h"
#include "winport/sim/sim_system.h"
#include "winport/sim/sim_world.h"

namespace quelto::winport {

namespace detail {

// The state shared by all copies of an item, enumerator or link handle. It holds the world, the
// thread that created the object and whether that thread was single-threaded, so every later call
// can be checked against it.
struct ShellObject {
  World* world = nullptr;
  std::thread::id thread;
  bool single_threaded = false;
  std::vector<AppsFolderItem> items;  // the Apps folder as bound
};

// Builds the handle types by setting their obj_ and item_ members directly. An item index of 0 is
// the Apps folder itself; an index n ≥ 1 names obj_->items[n-1].
struct AppShellAccess {
  static AppShellItem item(std::shared_ptr<ShellObject> obj, std::size_t index) {
    AppShellItem i;
    i.obj_ = std::move(obj);
    i.item_ = index;
    return i;
  }
  static EnumShellItems enumerator(std::shared_ptr<ShellObject> obj) {
    EnumShellItems e;
    e.obj_ = std::move(obj);
    return e;
  }
  static ShellLink link(std::shared_ptr<ShellObject> obj) {
    ShellLink l;
    l.obj_ = std::move(obj);
    return l;
  }
  static const std::shared_ptr<ShellObject>& obj(const AppShellItem& i) { return i.obj_; }
  static std::size_t index(const AppShellItem& i) { return i.item_; }
};

// Five known folders start out mapped to fixed paths under C:\; set_known_folder can replace or
// remove them.
AppShellState::AppShellState() {
  known_folders[Guid::from_fields(0xF38BF404, 0x1D43, 0x42F2, 0x930567DE0B28FC23ull)] = "C:\\Windows";
  known_folders[Guid::from_fields(0x1AC14E77, 0x02E7, 0x4E5D, 0xB7442EB1AE5198B7ull)] = "C:\\Windows\\System32";
  known_folders[Guid::from_fields(0x6D809377, 0x6AF0, 0x444B, 0x8957A3773F02200Eull)] = "C:\\Program Files";
  known_folders[Guid::from_fields(0x7C5A40EF, 0xA0FB, 0x4BFC, 0x874AC0F2E0B9FA8Eull)] = "C:\\Program Files (x86)";
  known_folders[Guid::from_fields(0xF1B32785, 0x6FBA, 0x4FCF, 0x9D557B8E7F157091ull)] =
      "C:\\Users\\user\\AppData\\Local";
}

// The caller must hold m. An entry without a count fails every call and stays. With a count of 2,
// the first call leaves 1; the second brings it to 0 and erases it; the third finds nothing and
// returns nullopt.
std::optional<std::int64_t> AppShellState::take_failure_locked(std::string_view call) {
  auto it = failures.find(call);
  if (it == failures.end()) return std::nullopt;
  const std::int64_t code = it->second.code;
  if (it->second.remaining && --*it->second.remaining <= 0) failures.erase(it);
  return code;
}

// The state is created lazily under the core's mutex, so concurrent first calls share one
// instance. Callers lock the state's own mutex s.m for its fields.
AppShellState& app_shell_state(World& world) {
  auto core = sim_core_of(world);
  std::lock_guard g(core->m);
  if (!core->app_shell) core->app_shell = std::make_shared<AppShellState>();
  return *core->app_shell;
}

}  // namespace detail

using detail::AppShellAccess;
using detail::AppShellState;
using detail::ShellObject;

namespace {

// The error's text is in the world's UI language, as the program would see it.
WinError err(World& w, std::int64_t code) { return win_error(static_cast<HResult>(code), w.ui_language()); }

constexpr HResult kCoENotInitializedCode = hresult(0x800401F0);
constexpr HResult kFileNotFoundHr = hresult(0x80070002);

// A shell object is made in the calling thread's apartment; there must be one.
WinResult<std::shared_ptr<ShellObject>> make_object(World& w) {
  // A missing apartment is checked before any injected failure, so an uninitialised thread fails
  // with CO_E_NOTINITIALIZED and leaves the injected count unconsumed.
  const Apartment apartment = apartment_of_this_thread();
  if (apartment == Apartment::none) return base::fail(err(w, kCoENotInitializedCode));
  auto obj = std::make_shared<ShellObject>();
  obj->world = &w;
  obj->thread = std::this_thread::get_id();
  obj->single_threaded = apartment == Apartment::single_threaded;
  return obj;
}

// An object of a single-threaded apartment answers only on its own thread.
std::optional<WinError> wrong_thread(const ShellObject& obj) {
  // Objects of a multi-threaded apartment answer on any thread.
  if (obj.single_threaded && obj.thread != std::this_thread::get_id()) {
    return err(*obj.world, kRpcEWrongThread);
  }
  return std::nullopt;
}

// Consumes one use of the failure injected for `call`, if there is one.
std::optional<std::int64_t> injected(World& w, std::string_view call) {
  AppShellState& s = detail::app_shell_state(w);
  std::lock_guard g(s.m);
  return s.take_failure_locked(call);
}

// Mimics a fixed-size UTF-16 buffer: at most capacity-1 units are copied and the rest stay zero.
// For example, "abc" with capacity 3 gives "ab\0", and capacity 0 gives an empty string.
std::u16string buffer_of(std::string_view text, std::size_t capacity) {
  std::u16string units = base::utf8_to_utf16(text);
  std::u16string buffer(capacity, u'\0');
  if (capacity == 0) return buffer;
  const std::size_t n = std::min(units.size(), capacity - 1);
  std::copy_n(units.begin(), n, buffer.begin());
  return buffer;
}

// Links are stored and looked up under the folded path, so set_link and load agree however the
// path is spelled.
std::string fold(std::string_view path) { return detail::SimSystem::fold_path(path); }

// Only an ASCII letter followed by ':' counts. "c:\a.lnk" is true; "\\host\a.lnk" and "a" are
// false.
bool link_has_drive_letter(std::string_view path) {
  return path.size() >= 2 && path[1] == ':' &&
         ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
}

}  // namespace

AppsFolderItem AppsFolderItem::of(std::string_view name, std::string_view id) {
  return AppsFolderItem{base::utf8_to_utf16(name), base::utf8_to_utf16(id)};
}

// --- Shell items ----------------------------------------------------------------------------

WinResult<AppShellItem> sh_create_item_in_known_folder(const Guid& folder_id, World& w) {
  // The checks run in this order: apartment, injected failure, then the folder id.
  auto obj = make_object(w);
  if (!obj) return base::fail(std::move(obj).error());
  if (auto code = injected(w, "SHCreateItemInKnownFolder")) return base::fail(err(w, *code));
  // Only the Apps folder is known here; every other id fails with E_INVALIDARG.
  if (folder_id != kFolderIdAppsFolder) return base::fail(err(w, kEInvalidArg));
  return AppShellAccess::item(std::move(*obj), 0);
}

WinResult<std::u16string> AppShellItem::get_display_name(Sigdn form) const {
  if (!obj_) return base::fail(win_error(kEFail));
  if (auto wrong = wrong_thread(*obj_)) return base::fail(*wrong);
  World& w = *obj_->world;
  // Index 0 is the folder itself, which has fixed names rather than entries in items.
  if (item_ == 0) return form == Sigdn::normal_display ? std::u16string(u"Applications") : std::u16string(u"AppsFolder");
  // Indices ≥ 1 come only from next(), which bounds them by items.size().
  const AppsFolderItem& item = obj_->items[item_ - 1];
  const auto& text = form == Sigdn::normal_display ? item.display_name : item.parsing_name;
  // A name left unset in the scenario reads as E_FAIL.
  if (!text) return base::fail(err(w, kEFail));
  return *text;
}

WinResult<EnumShellItems> AppShellItem::bind_to_enum_items() const {
  if (!obj_) return base::fail(win_error(kEFail));
  if (auto wrong = wrong_thread(*obj_)) return base::fail(*wrong);
  World& w = *obj_->world;
  if (auto code = injected(w, "BindToHandler")) return base::fail(err(w, *code));
  // Only the folder (index 0) can be enumerated.
  if (item_ != 0) return base::fail(err(w, kEInvalidArg));  // an application is no folder
  // The copy keeps the creating thread and apartment. Its items are a snapshot of the current Apps
  // folder, so a later set_apps_folder does not change this enumeration.
  auto listing = std::make_shared<ShellObject>(*obj_);
  AppShellState& s = detail::app_shell_state(w);
  {
    std::lock_guard g(s.m);
    listing->items = s.apps;
  }
  return AppShellAccess::enumerator(std::move(listing));
}

// position_ counts the items already handed out, and the returned item's index is 1-based. With
// two items, the calls give index 1, then 2, then an empty optional marking the end (not an
// error). An injected failure is checked first, so it fires even past the end.
WinResult<std::optional<AppShellItem>> EnumShellItems::next() {
  if (!obj_) return base::fail(win_error(kEFail));
  if (auto wrong = wrong_thread(*obj_)) return base::fail(*wrong);
  World& w = *obj_->world;
  if (auto code = injected(w, "IEnumShellItems.Next")) return base::fail(err(w, *code));
  if (position_ >= obj_->items.size()) return std::optional<AppShellItem>();
  ++position_;
  return std::optional<AppShellItem>(AppShellAccess::item(obj_, position_));
}

// Needs no apartment. Only an injected failure or an unknown id (file-not-found HRESULT) fails.
WinResult<std::u16string> sh_get_known_folder_path(const Guid& folder_id, World& w) {
  if (auto code = injected(w, "SHGetKnownFolderPath")) return base::fail(err(w, *code));
  AppShellState& s = detail::app_shell_state(w);
  std::lock_guard g(s.m);
  auto it = s.known_folders.find(folder_id);
  if (it == s.known_folders.end()) return base::fail(err(w, kFileNotFoundHr));
  return base::utf8_to_utf16(it->second);
}

// --- Shell links ----------------------------------------------------------------------------

WinResult<ShellLink> co_create_shell_link(World& w) {
  auto obj = make_object(w);
  if (!obj) return base::fail(std::move(obj).error());
  // The injected failure is checked only after an apartment exists, as in
  // sh_create_item_in_known_folder.
  if (auto code = injected(w, "CoCreateInstance")) return base::fail(err(w, *code));
  return AppShellAccess::link(std::move(*obj));
}

// A missing link gives the file-not-found HRESULT and an unreadable one gives E_FAIL. Only success
// sets loaded_, to the folded key, so a failed load keeps any earlier link.
WinResult<void> ShellLink::load(std::string_view path) {
  if (!obj_) return base::fail(win_error(kEFail));
  if (auto wrong = wrong_thread(*obj_)) return base::fail(*wrong);
  World& w = *obj_->world;
  if (auto code = injected(w, "IPersistFile.Load")) return base::fail(err(w, *code));
  AppShellState& s = detail::app_shell_state(w);
  std::lock_guard g(s.m);
  auto it = s.links.find(fold(path));
  if (it == s.links.end()) return base::fail(err(w, kFileNotFoundHr));
  if (!it->second.readable) return base::fail(err(w, kEFail));
  loaded_ = it->first;
  return {};
}

namespace {

template <class Field>
WinResult<std::u16string> link_field(const std::shared_ptr<ShellObject>& obj, const std::optional<std::string>& loaded,
                                     std::size_t capacity, Field field) {
  if (!obj) return base::fail(win_error(kEFail));
  if (auto wrong = wrong_thread(*obj)) return base::fail(*wrong);
  World& w = *obj->world;
  if (!loaded) return base::fail(err(w, kEFail));
  AppShellState& s = detail::app_shell_state(w);
  std::lock_guard g(s.m);
  auto it = s.links.find(*loaded);
  if (it == s.links.end()) return buffer_of("", capacity);
  return buffer_of(field(it->second), capacity);
}

}  // namespace

// The three getters differ only in the field they read.
WinResult<std::u16string> ShellLink::get_path(std::size_t capacity) const {
  return link_field(obj_, loaded_, capacity, [](const ShellLinkSpec& l) { return l.target; });
}
WinResult<std::u16string> ShellLink::get_arguments(std::size_t capacity) const {
  return link_field(obj_, loaded_, capacity, [](const ShellLinkSpec& l) { return l.arguments; });
}
WinResult<std::u16string> ShellLink::get_working_directory(std::size_t capacity) const {
  return link_field(obj_, loaded_, capacity, [](const ShellLinkSpec& l) { return l.working_directory; });
}

// --- ShellExecuteW --------------------------------------------------------------------------

namespace {

// The name is appended unchanged. Either root suffices and the local machine is tried first; only
// opening the key matters, not its values.
bool app_paths_key_exists(std::string_view name) {
  const std::string key = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + std::string(name);
  for (RegistryRoot root : {RegistryRoot::local_machine, RegistryRoot::current_user}) {
    if (registry().open_key(root, key, kKeyQueryValue)) return true;
  }
  return false;
}

// Compares the UTF-8 form exactly (case-sensitive). Items without a parsing name never match.
bool apps_folder_has(World& w, std::string_view id) {
  AppShellState& s = detail::app_shell_state(w);
  std::lock_guard g(s.m);
  for (const AppsFolderItem& item : s.apps) {
    if (item.parsing_name && base::utf16_to_utf8(*item.parsing_name) == id) return true;
  }
  return false;
}

// What the shell finds for `file`: 0 when it can be opened, else the SE_ERR code.
std::uintptr_t find_for_shell(World& w, std::string_view file) {
  // "shell:AppsFolder\<id>"-style targets are resolved only against the Apps folder's parsing
  // names.
  if (file.starts_with(kAppsFolderPrefix)) {
    return apps_folder_has(w, file.substr(kAppsFolderPrefix.size())) ? 0 : kSeErrFnf;
  }
  // Either slash counts as a folder, and such a path is checked only by its attributes, with no
  // search.
  const bool has_folder = file.find('\\') != std::string_view::npos || file.find('/') != std::string_view::npos;
  if (has_folder) {
    auto found = get_file_attributes(file, w);
    if (found) return 0;
    // A path-not-found error gives SE_ERR_PNF; any other failure gives SE_ERR_FNF.
    return found.error() == base::kErrorPathNotFound ? kSeErrPnf : kSeErrFnf;
  }
  if (file.empty()) return kSeErrFnf;
  // A bare name is searched in two places only: an App Paths key, then the system directory. For
  // example, "notepad.exe" is looked up as "<system dir>\notepad.exe".
  if (app_paths_key_exists(file)) return 0;
  auto system = get_system_directory(w);
  if (system && get_file_attributes(*system + "\\" + std::string(file), w)) return 0;
  return kSeErrFnf;
}

}  // namespace

std::uintptr_t shell_execute(std::uint64_t hwnd, std::string_view verb, std::string_view file,
                             std::optional<std::string_view> parameters, std::optional<std::string_view> directory,
                             std::int32_t show, World& w) {
  // The search runs before core->m is locked. It can reach app_shell_state, which locks core->m
  // itself, and std::mutex is not recursive.
  const std::uintptr_t missing = find_for_shell(w, file);
  auto core = sim_core_of(w);
  auto process = std::make_shared<detail::SimProcess>();
  process->info.mask = 0;
  process->info.hwnd = hwnd;
  process->info.verb = std::string(verb);
  process->info.file = std::string(file);
  process->info.parameters = std::string(parameters.value_or(""));
  process->info.directory = std::string(directory.value_or(""));
  process->info.show = show;
  std::lock_guard g(core->m);
  // Every call is recorded as a launch, including failing ones, so tests see each attempt with its
  // arguments.
  core->system->launches.push_back(process);
  // A failed search returns its SE_ERR code and leaves the recorded process not started.
  if (missing != 0) return missing;
  // A found file starts at once, and its exit time is the current clock time.
  process->started = true;
  process->exit_at = core->clock.now();
  return kShellExecuteSucceeded;
}

// The same search as shell_execute, without recording a launch.
bool app_shell_can_open(World& w, std::string_view file) { return find_for_shell(w, file) == 0; }

// --- AppShellSim ----------------------------------------------------------------------------

AppShellSim::AppShellSim(World& world) : world_(&world) {}

// Replaces the whole list. Enumerators already bound keep their own copy.
void AppShellSim::set_apps_folder(std::vector<AppsFolderItem> items) {
  AppShellState& s = detail::app_shell_state(*world_);
  std::lock_guard g(s.m);
  s.apps = std::move(items);
}

std::vector<AppsFolderItem> AppShellSim::apps_folder() const {
  AppShellState& s = detail::app_shell_state(*world_);
  std::lock_guard g(s.m);
  return s.apps;
}

// After removal, sh_get_known_folder_path answers that id with the file-not-found HRESULT.
void AppShellSim::set_known_folder(const Guid& id, std::string path) {
  AppShellState& s = detail::app_shell_state(*world_);
  std::lock_guard g(s.m);
  if (path.empty()) {
    s.known_folders.erase(id);
  } else {
    s.known_folders[id] = std::move(path);
  }
}

// The block releases s.m before the world's files are touched.
void AppShellSim::set_link(std::string_view path, std::optional<ShellLinkSpec> link) {
  {
    AppShellState& s = detail::app_shell_state(*world_);
    std::lock_guard g(s.m);
    if (link) {
      s.links[fold(path)] = std::move(*link);
    } else {
      s.links.erase(fold(path));
    }
  }
  // Only drive-letter paths also become or stop being files of the world. A link such as
  // "links\a.lnk" exists only for load, not for attribute lookups in find_for_shell.
  if (link_has_drive_letter(path)) SystemSim(*world_).set_file(path, link.has_value());
}

// Setting a call again replaces its entry and restarts its count. Code 0 or a count ≤ 0 removes
// the entry instead.
void AppShellSim::fail(std::string_view call, std::int64_t code, std::optional<int> times) {
  AppShellState& s = detail::app_shell_state(*world_);
  std::lock_guard g(s.m);
  if (code == 0 || (times && *times <= 0)) {
    s.failures.erase(std::string(call));
    return;
  }
  s.failures[std::string(call)] = AppShellState::Failure{code, times};
}

void AppShellSim::clear_failures() {
  AppShellState& s = detail::app_shell_state(*world_);
  std::lock_guard g(s.m);
  s.failures.clear();
}

void AppShellSim::set_foreground_lock(bool on) {
  AppShellState& s = detail::app_shell_state(*world_);
  std::lock_guard g(s.m);
  s.foreground_lock = on;
}

void AppShellSim::set_allowed_by_foreground(bool allowed) {
  AppShellState& s = detail::app_shell_state(*world_);
  std::lock_guard g(s.m);
  s.allowed_by_foreground = allowed;
}

// This and the readers below return copies taken under s.m, so callers can use them without the
// lock.
std::uint64_t AppShellSim::refused_foreground() const {
  AppShellState& s = detail::app_shell_state(*world_);
  std::lock_guard g(s.m);
  return s.refused_foreground;
}

std::vector<std::string> AppShellSim::attach_log() const {
  AppShellState& s = detail::app_shell_state(*world_);
  std::lock_guard g(s.m);
  return s.attach_log;
}

std::set<std::uint32_t> AppShellSim::allowed_pids() const {
  AppShellState& s = detail::app_shell_state(*world_);
  std::lock_guard g(s.m);
  return s.allowed_pids;
}

// next_pid is static, so ids handed out here are unique across all worlds in the process, not only
// within this one.
WindowHandle AppShellSim::add_window(WindowInfo info) {
  // Processes of the simulated applications: ids above the kernel's limit, away from the
  // world's own.
  static std::atomic<std::uint32_t> next_pid{0x7FF00000};
  // A nonzero pid is kept as given, even if another window already uses it.
  if (info.pid == 0) info.pid = next_pid++;
  // Every window added here is marked as belonging to another application.
  info.external = true;
  return world_->create_window(std::move(info));
}

// --- Control ops ----------------------------------------------------------------------------

namespace {

namespace json = base::json;
using Reply = SimWorld::ControlReply;

// Both names are optional so that a test can make an item whose name cannot be read.
struct ItemArgs {
  std::optional<std::string> name;
  std::optional<std::string> id;
};
constexpr auto json_schema(json::Type<ItemArgs>) {
  return json::record<ItemArgs>("apps folder item", json::optional("name", &ItemArgs::name),
                                json::optional("id", &ItemArgs::id))
      .without_sequence_form();
}

struct FolderArgs {
  std::vector<ItemArgs> items;
};
constexpr auto json_schema(json::Type<FolderArgs>) {
  return json::record<FolderArgs>("apps.folder", json::required("items", &FolderArgs::items)).without_sequence_form();
}

struct KnownFolderArgs {
  std::string id;
  std::string path;
};
constexpr auto json_schema(json::Type<KnownFolderArgs>) {
  return json::record<KnownFolderArgs>("apps.known_folder", json::required("id", &KnownFolderArgs::id),
                                       json::required("path", &KnownFolderArgs::path))
      .without_sequence_form();
}

// With remove true the other fields are ignored. readable defaults to true.
struct LinkArgs {
  std::string path;
  std::optional<std::string> target;
  std::optional<std::string> arguments;
  std::optional<std::string> working_directory;
  std::optional<bool> readable;
  std::optional<bool> remove;
};
constexpr auto json_schema(json::Type<LinkArgs>) {
  return json::record<LinkArgs>("apps.link", json::required("path", &LinkArgs::path),
                                json::optional("target", &LinkArgs::target),
                                json::optional("arguments", &LinkArgs::arguments),
                                json::optional("workingDirectory", &LinkArgs::working_directory),
                                json::optional("readable", &LinkArgs::readable),
                                json::optional("remove", &LinkArgs::remove))
      .without_sequence_form();
}

// times arrives unsigned and is narrowed to int below.
struct AppsFailArgs {
  std::string call;
  std::int64_t code = 0;
  std::optional<std::uint32_t> times;
};
constexpr auto json_schema(json::Type<AppsFailArgs>) {
  return json::record<AppsFailArgs>("apps.fail", json::required("call", &AppsFailArgs::call),
                                json::required("code", &AppsFailArgs::code), json::optional("times", &AppsFailArgs::times))
      .without_sequence_form();
}

struct WindowArgs {
  std::string exe;
  std::optional<std::string> title;
  std::optional<std::string> class_name;
  std::optional<bool> visible;
  std::optional<bool> minimized;
  std::optional<std::uint64_t> owner;
  std::optional<bool> tool_window;
  std::optional<std::uint32_t> pid;
};
constexpr auto json_schema(json::Type<WindowArgs>) {
  return json::record<WindowArgs>("windows.add", json::required("exe", &WindowArgs::exe),
                                  json::optional("title", &WindowArgs::title),
                                  json::optional("class", &WindowArgs::class_name),
                                  json::optional("visible", &WindowArgs::visible),
                                  json::optional("minimized", &WindowArgs::minimized),
                                  json::optional("owner", &WindowArgs::owner),
                                  json::optional("toolWindow", &WindowArgs::tool_window),
                                  json::optional("pid", &WindowArgs::pid))
      .without_sequence_form();
}

struct LockArgs {
  std::optional<bool> locked;
  std::optional<bool> allowed_by_foreground;
};
constexpr auto json_schema(json::Type<LockArgs>) {
  return json::record<LockArgs>("windows.foreground_lock", json::optional("locked", &LockArgs::locked),
                                json::optional("allowedByForeground", &LockArgs::allowed_by_foreground))
      .without_sequence_form();
}

}  // namespace

// Each op parses its request with op_args and returns that error when parsing fails. On success it
// answers an empty object unless it reports data.
void register_app_shell_control_ops(SimWorld& world) {
  SimWorld* w = &world;
  w->register_control_op("apps.folder", [w](const json::Value& request) -> Reply {
    auto args = op_args<FolderArgs>("apps.folder", request);
    if (!args) return base::fail(std::move(args).error());
    std::vector<AppsFolderItem> items;
    for (const ItemArgs& a : args->items) {
      AppsFolderItem item;
      // A missing name or id leaves that name unset, which later reads as E_FAIL.
      if (a.name) item.display_name = base::utf8_to_utf16(*a.name);
      if (a.id) item.parsing_name = base::utf8_to_utf16(*a.id);
      items.push_back(std::move(item));
    }
    AppShellSim(*w).set_apps_folder(std::move(items));
    return json::Object{};
  });
  w->register_control_op("apps.known_folder", [w](const json::Value& request) -> Reply {
    auto args = op_args<KnownFolderArgs>("apps.known_folder", request);
    if (!args) return base::fail(std::move(args).error());
    auto id = Guid::parse(args->id);
    // A malformed id is rejected before any state changes.
    if (!id) return base::fail(bad_arg("apps.known_folder", "id", "is not a GUID"));
    // An empty path removes the known folder.
    AppShellSim(*w).set_known_folder(*id, args->path);
    return json::Object{};
  });
  w->register_control_op("apps.link", [w](const json::Value& request) -> Reply {
    auto args = op_args<LinkArgs>("apps.link", request);
    if (!args) return base::fail(std::move(args).error());
    if (args->remove.value_or(false)) {
      AppShellSim(*w).set_link(args->path, std::nullopt);
      return json::Object{};
    }
    // Missing fields default to empty strings, and readable defaults to true.
    ShellLinkSpec link{args->target.value_or(""), args->arguments.value_or(""), args->working_directory.value_or(""),
                       args->readable.value_or(true)};
    AppShellSim(*w).set_link(args->path, std::move(link));
    return json::Object{};
  });
  w->register_control_op("apps.fail", [w](const json::Value& request) -> Reply {
    auto args = op_args<AppsFailArgs>("apps.fail", request);
    if (!args) return base::fail(std::move(args).error());
    bool known = false;
    // Only names in kAppShellCalls are accepted, so a misspelled call cannot silently never fire.
    for (std::string_view call : kAppShellCalls) known = known || call == args->call;
    if (!known) return base::fail("apps.fail: unknown call " + args->call);
    std::optional<int> times;
    // Clamping to 1,000,000 keeps the int conversion in range, since a uint32 can exceed INT_MAX.
    // A times of 0 removes the failure, as fail() does.
    if (args->times) times = static_cast<int>(std::min<std::uint32_t>(*args->times, 1000000));
    AppShellSim(*w).fail(args->call, args->code, times);
    return json::Object{};
  });
  w->register_control_op("windows.add", [w](const json::Value& request) -> Reply {
    auto args = op_args<WindowArgs>("windows.add", request);
    if (!args) return base::fail(std::move(args).error());
    WindowInfo info;
    info.exe = args->exe;
    info.title = args->title.value_or("");
    info.class_name = args->class_name.value_or("");
    info.visible = args->visible.value_or(true);
    info.minimized = args->minimized.value_or(false);
    info.owner = args->owner.value_or(0);
    info.ex_style = args->tool_window.value_or(false) ? 0x80u : 0u;
    // A pid of 0 lets add_window assign a fresh one.
    info.pid = args->pid.value_or(0);
    json::Object reply;
    reply.set("handle", AppShellSim(*w).add_window(std::move(info)));
    return reply;
  });
  w->register_control_op("windows.list", [w](const json::Value& request) -> Reply {
    auto args = op_args<NoArgs>("windows.list", request);
    if (!args) return base::fail(std::move(args).error());
    json::Array out;
    // Windows are listed top-down. A handle whose info is gone is skipped.
    for (WindowHandle h : w->windows_top_down()) {
      auto info = w->window(h);
      if (!info) continue;
      json::Object o;
      o.set("handle", h);
      o.set("exe", info->exe);
      o.set("title", info->title);
      o.set("class", info->class_name);
      o.set("pid", info->pid);
      o.set("visible", info->visible);
      o.set("minimized", info->minimized);
      o.set("foreground", w->foreground() == h);
      out.emplace_back(std::move(o));
    }
    json::Object reply;
    reply.set("windows", std::move(out));
    // The refused foreground count is reported alongside the windows.
    reply.set("refusedForeground", AppShellSim(*w).refused_foreground());
    return reply;
  });
  w->register_control_op("windows.foreground_lock", [w](const json::Value& request) -> Reply {
    auto args = op_args<LockArgs>("windows.foreground_lock", request);
    if (!args) return base::fail(std::move(args).error());
    // Only the fields present are applied, so an empty request changes nothing.
    if (args->locked) AppShellSim(*w).set_foreground_lock(*args->locked);
    if (args->allowed_by_foreground) AppShellSim(*w).set_allowed_by_foreground(*args->allowed_by_foreground);
    return json::Object{};
  });
}

}  // namespace quelto::winport
