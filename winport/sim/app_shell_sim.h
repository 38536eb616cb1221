#pragma once
// The simulated shell behind shell_apps.h and window_show.h: the Apps folder's items,
// the known folders, the shell link files, the foreground lock and its grants, and failures
// of the shell calls. Tests drive it here and through the control ops of
// docs/simulation.md ("apps.*", "windows.*").

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "winport/guid.h"
#include "winport/win_error.h"
#include "winport/world.h"

namespace quelto::winport {

class SimWorld;

// One item of the Apps folder. A name that is none cannot be read (E_FAIL).
struct AppsFolderItem {
  std::optional<std::u16string> display_name;
  std::optional<std::u16string> parsing_name;  // relative to the Apps folder: an AUMID, or "{GUID}\rest"

  static AppsFolderItem of(std::string_view name, std::string_view id);
};

// What a .lnk file holds; `readable` false: it is not a shell link.
struct ShellLinkSpec {
  std::string target;
  std::string arguments;
  std::string working_directory;
  bool readable = true;
};

// The calls whose failure can be injected (with an HRESULT, or a Win32 code for the
// process snapshot calls): "SHCreateItemInKnownFolder", "BindToHandler",
// "IEnumShellItems.Next", "SHGetKnownFolderPath", "CoCreateInstance", "IPersistFile.Load",
// "CreateToolhelp32Snapshot", "Process32NextW".
inline constexpr std::string_view kAppShellCalls[] = {
    "SHCreateItemInKnownFolder", "BindToHandler",            "IEnumShellItems.Next", "SHGetKnownFolderPath",
    "CoCreateInstance",          "IPersistFile.Load",        "CreateToolhelp32Snapshot", "Process32NextW"};

namespace detail {

struct AppShellState {
  std::mutex m;
  std::vector<AppsFolderItem> apps;
  std::map<Guid, std::string> known_folders;
  std::map<std::string, ShellLinkSpec> links;  // by folded path
  struct Failure {
    std::int64_t code = 0;
    std::optional<int> remaining;
  };
  std::map<std::string, Failure, std::less<>> failures;
  bool foreground_lock = true;
  bool allowed_by_foreground = false;  // the foreground process called AllowSetForegroundWindow for us
  std::set<std::uint32_t> allowed_pids;  // what this program allowed
  std::set<std::pair<std::uint32_t, std::uint32_t>> attached;
  std::uint64_t refused_foreground = 0;
  std::vector<std::string> attach_log;  // "attach from to" / "detach from to"

  AppShellState();
  std::optional<std::int64_t> take_failure_locked(std::string_view call);
};

AppShellState& app_shell_state(World& world);

}  // namespace detail

// Reached through a World; copies share the world's state.
class AppShellSim {
 public:
  explicit AppShellSim(World& world);

  void set_apps_folder(std::vector<AppsFolderItem> items);
  std::vector<AppsFolderItem> apps_folder() const;
  // SHGetKnownFolderPath's answer for `id`; an empty path removes it. FOLDERID_Windows,
  // FOLDERID_System, FOLDERID_ProgramFilesX64 / X86 and FOLDERID_LocalAppData are there
  // from the start.
  void set_known_folder(const Guid& id, std::string path);
  // A .lnk file (also a file of the world, so its attributes can be read); none removes it.
  void set_link(std::string_view path, std::optional<ShellLinkSpec> link);
  // The next `times` calls (none: every call) of `call` fail with `code`; code 0 clears.
  void fail(std::string_view call, std::int64_t code, std::optional<int> times = std::nullopt);
  void clear_failures();

  // The foreground lock (on by default) and the grant of the foreground process.
  void set_foreground_lock(bool on);
  void set_allowed_by_foreground(bool allowed);
  std::uint64_t refused_foreground() const;
  // AttachThreadInput calls in order: "attach <from> <to>", "detach <from> <to>".
  std::vector<std::string> attach_log() const;
  std::set<std::uint32_t> allowed_pids() const;

  // A window of another application: its process gets an id of its own unless `info.pid`
  // is given. Returns the handle.
  WindowHandle add_window(WindowInfo info);

 private:
  World* world_;
};

void register_app_shell_control_ops(SimWorld& world);

// Whether the shell finds `file` (ShellExecuteW's search; ShellExecuteExW's for an
// Apps-folder target).
bool app_shell_can_open(World& world, std::string_view file);

}  // namespace quelto::winport
