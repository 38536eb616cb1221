#pragma once
// The shell's application side as the launcher reaches it: the Apps folder (shell items of
// the installed packaged applications and the desktop programs of the Start menu, with
// their display and parsing names), known folders by id (SHGetKnownFolderPath), shell link
// files read through IShellLinkW and IPersistFile, and ShellExecuteW.
//
// The shell objects belong to a single-threaded apartment: creating one on a thread that
// has not entered one fails with CO_E_NOTINITIALIZED, and calling one from another thread
// fails with RPC_E_WRONG_THREAD, as on Windows. The simulation behind them is
// winport/sim/app_shell_sim.h (docs/simulation.md).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "winport/guid.h"
#include "winport/win_error.h"

namespace quelto::winport {

class World;
World& world();

namespace detail {
struct ShellObject;
struct AppShellAccess;
}  // namespace detail

// FOLDERID_AppsFolder.
inline constexpr Guid kFolderIdAppsFolder = Guid::from_fields(0x1E87508D, 0x89C2, 0x42F0, 0x8A7E645A0F50CA58ull);

// IShellItem::GetDisplayName's forms.
enum class Sigdn : std::uint32_t {
  normal_display = 0x00000000,
  parent_relative_parsing = 0x80018001,
};

class EnumShellItems;

// IShellItem (of the Apps folder; the file dialogs have their own, dialogs.h).
class AppShellItem {
 public:
  bool valid() const { return obj_ != nullptr; }
  // GetDisplayName: the UTF-16 text (possibly not well-formed).
  WinResult<std::u16string> get_display_name(Sigdn form) const;
  // BindToHandler(BHID_EnumItems, IEnumShellItems).
  WinResult<EnumShellItems> bind_to_enum_items() const;

 private:
  friend struct detail::AppShellAccess;
  std::shared_ptr<detail::ShellObject> obj_;
  std::size_t item_ = 0;  // the Apps folder's item; 0 the folder itself, else index + 1
};

// IEnumShellItems, fetching one item at a time.
class EnumShellItems {
 public:
  // Next(1): the item, or none when there are no more (S_FALSE).
  WinResult<std::optional<AppShellItem>> next();

 private:
  friend struct detail::AppShellAccess;
  std::shared_ptr<detail::ShellObject> obj_;
  std::size_t position_ = 0;
};

// SHCreateItemInKnownFolder(folder_id, 0, nullptr, IID_IShellItem): only the Apps folder
// is a shell item here; another id fails with E_INVALIDARG.
WinResult<AppShellItem> sh_create_item_in_known_folder(const Guid& folder_id, World& w = world());

// SHGetKnownFolderPath(folder_id, 0, nullptr): the folder's path (CoTaskMemFree is the
// string's release). An unknown id fails with HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND).
WinResult<std::u16string> sh_get_known_folder_path(const Guid& folder_id, World& w = world());

// CoCreateInstance(CLSID_ShellLink, IShellLinkW) with its IPersistFile.
class ShellLink {
 public:
  bool valid() const { return obj_ != nullptr; }
  // IPersistFile::Load(path, STGM_READ): the link file must exist and be a shell link
  // (HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), or E_FAIL for a file that is not one).
  WinResult<void> load(std::string_view path);
  // GetPath(buffer, capacity, nullptr, 0), GetArguments, GetWorkingDirectory: the whole
  // buffer of `capacity` units as the call leaves it (the text, cut to capacity - 1 units,
  // its NUL, and zeros after it). Before a successful load they fail with E_FAIL.
  WinResult<std::u16string> get_path(std::size_t capacity) const;
  WinResult<std::u16string> get_arguments(std::size_t capacity) const;
  WinResult<std::u16string> get_working_directory(std::size_t capacity) const;

 private:
  friend struct detail::AppShellAccess;
  std::shared_ptr<detail::ShellObject> obj_;
  std::optional<std::string> loaded_;
};

WinResult<ShellLink> co_create_shell_link(World& w = world());

// ShellExecuteW(hwnd, verb, file, parameters, directory, show): the HINSTANCE value, above
// 32 when the shell took the request, else the error it stands for (SE_ERR_FNF 2 for a
// program or file that cannot be found, SE_ERR_PNF 3 for a missing folder, ...). A name
// without a folder is found through App Paths (HKEY_LOCAL_MACHINE, then
// HKEY_CURRENT_USER) and the system folder; "shell:AppsFolder\<id>" through the Apps
// folder; a folder is opened in the file manager.
inline constexpr std::uintptr_t kSeErrFnf = 2;
inline constexpr std::uintptr_t kSeErrPnf = 3;
inline constexpr std::uintptr_t kShellExecuteSucceeded = 42;
std::uintptr_t shell_execute(std::uint64_t hwnd, std::string_view verb, std::string_view file,
                             std::optional<std::string_view> parameters, std::optional<std::string_view> directory,
                             std::int32_t show, World& w = world());

// "shell:AppsFolder\" (the prefix of an Apps-folder item as a launch target).
inline constexpr std::string_view kAppsFolderPrefix = "shell:AppsFolder\\";

}  // namespace quelto::winport
