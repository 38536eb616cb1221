#pragma once
// Shell facilities of the port: message boxes, known folders, the temporary folder, and
// the Windows-like environment the program expects at process entry.

#include <filesystem>
#include <string>
#include <string_view>

#include "base/paths.h"
#include "base/result.h"

namespace quelto::winport {

class World;

// MessageBoxW's icon (MB_ICON*) and button (MB_OK ...) choices.
enum class MessageBoxIcon { none, error, warning, information, question };
enum class MessageBoxButtons { ok, ok_cancel, abort_retry_ignore, yes_no_cancel, yes_no, retry_cancel };

// The IDOK ... IDNO values MessageBoxW returns.
enum class DialogResult : int { ok = 1, cancel = 2, abort = 3, retry = 4, ignore = 5, yes = 6, no = 7 };

struct MessageBoxRecord {
  std::string text;
  std::string caption;
  MessageBoxIcon icon = MessageBoxIcon::none;
  MessageBoxButtons buttons = MessageBoxButtons::ok;

  friend bool operator==(const MessageBoxRecord&, const MessageBoxRecord&) = default;
};

std::string_view message_box_icon_name(MessageBoxIcon icon);        // "none", "error", ...
std::string_view message_box_buttons_name(MessageBoxButtons buttons);  // "ok", "yesNo", ...

// MessageBoxW. Nobody is there to answer: the box is recorded in the world, its caption
// and text go to standard error, and it returns at once as if dismissed (IDOK).
DialogResult message_box(std::string_view text, std::string_view caption, MessageBoxIcon icon,
                         MessageBoxButtons buttons);
DialogResult message_box(World& world, std::string_view text, std::string_view caption,
                         MessageBoxIcon icon, MessageBoxButtons buttons);

// Called first thing in main(), before any thread starts (it sets environment variables):
// USERPROFILE, unless set, becomes the home folder (where the capsule's dot-files live).
// Windows always defines LOCALAPPDATA and APPDATA, so when they are unset they become the
// XDG data home ($XDG_DATA_HOME, else ~/.local/share) and the XDG config home
// ($XDG_CONFIG_HOME, else ~/.config). A variable that is set, even empty, is left alone;
// with no home folder to derive them from they stay unset. SystemRoot, unless set, becomes
// the simulated system's Windows folder "C:\Windows".
void prepare_windows_environment();

// SHGetKnownFolderPath(FOLDERID_RoamingAppData / FOLDERID_LocalAppData): APPDATA and
// LOCALAPPDATA. Unset or empty fails with the file-not-found condition.
base::Result<std::filesystem::path> known_folder_roaming_app_data(const base::EnvLookup& env = base::process_env);
base::Result<std::filesystem::path> known_folder_local_app_data(const base::EnvLookup& env = base::process_env);

// SHGetKnownFolderPath(FOLDERID_Profile): the user's home folder, $HOME here. Unset or
// empty fails with the file-not-found condition, a relative value with path-not-found.
base::Result<std::filesystem::path> known_folder_profile(const base::EnvLookup& env = base::process_env);

// GetTempPathW: the per-user "system temporary folder" ($TMPDIR, else the per-user runtime
// folder), never a shared /tmp path.
base::Result<std::filesystem::path> get_temp_path(const base::EnvLookup& env = base::process_env);

}  // namespace quelto::winport
