/*
 * Gives Windows shell services their Linux form: names for the message box's icon and button sets,
 * message boxes that a World shows from a record, and the folders Windows programs look up.
 * prepare_windows_environment fills in USERPROFILE, LOCALAPPDATA, APPDATA and SystemRoot from
 * HOME, the password entry and the XDG variables, only where a variable is not set yet. The
 * known-folder lookups then read those variables back through the EnvLookup they are given, so
 * they see whatever the caller's environment holds.
 */
#include "winport/shell.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>

#include "base/os_error.h"
#include "winport/world.h"

namespace quelto::winport {

namespace fs = std::filesystem;

std::string_view message_box_icon_name(MessageBoxIcon icon) {
  switch (icon) {
    case MessageBoxIcon::none: return "none";
    case MessageBoxIcon::error: return "error";
    case MessageBoxIcon::warning: return "warning";
    case MessageBoxIcon::information: return "information";
    case MessageBoxIcon::question: return "question";
  }
  // A value outside the listed enumerators, such as one cast from an integer, falls through the
  // switch and is named "none".
  return "none";
}

std::string_view message_box_buttons_name(MessageBoxButtons buttons) {
  switch (buttons) {
    case MessageBoxButtons::ok: return "ok";
    case MessageBoxButtons::ok_cancel: return "okCancel";
    case MessageBoxButtons::abort_retry_ignore: return "abortRetryIgnore";
    case MessageBoxButtons::yes_no_cancel: return "yesNoCancel";
    case MessageBoxButtons::yes_no: return "yesNo";
    case MessageBoxButtons::retry_cancel: return "retryCancel";
  }
  return "ok";
}

DialogResult message_box(std::string_view text, std::string_view caption, MessageBoxIcon icon,
                         MessageBoxButtons buttons) {
  return message_box(world(), text, caption, icon, buttons);
}

DialogResult message_box(World& w, std::string_view text, std::string_view caption, MessageBoxIcon icon,
                         MessageBoxButtons buttons) {
  // The text and caption are copied into the record, so it holds none of the caller's views.
  return w.show_message_box(MessageBoxRecord{std::string(text), std::string(caption), icon, buttons});
}

namespace {

std::optional<std::string> non_empty_env(const char* name) {
  const char* v = std::getenv(name);
  // An empty value counts as unset: with HOME="" the home folder comes from the password entry.
  if (v == nullptr || *v == '\0') return std::nullopt;
  return std::string(v);
}

std::optional<fs::path> home_folder() {
  if (auto home = non_empty_env("HOME")) return fs::path(*home);
  // getpwuid_r: nothing else runs yet, but the reentrant form costs nothing.
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A home too long for the 4096-byte buffer makes getpwuid_r fail, and the answer is none.
  if (::getpwuid_r(::getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_dir != nullptr &&
      *found->pw_dir != '\0') {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

// An XDG base folder: the variable when it names an absolute path (the XDG rule: relative
// values are ignored), else <home>/<fallback>.
std::optional<fs::path> xdg_folder(const char* variable, const char* fallback) {
  // A relative value such as XDG_DATA_HOME=data is passed over, giving <home>/.local/share.
  if (auto v = non_empty_env(variable); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = home_folder()) return *home / fallback;
  return std::nullopt;
}

void supply(const char* variable, const std::optional<fs::path>& value) {
  // A variable that is already set, even to an empty value, is left as it stands.
  if (std::getenv(variable) != nullptr || !value) return;
  ::setenv(variable, value->c_str(), 0);
}

base::Result<fs::path> folder_from(const base::EnvLookup& env, const char* variable) {
  auto v = env(variable);
  // Unset and empty are both reported as ENOENT.
  if (!v || v->empty()) return base::fail(base::os_error_from_errno(ENOENT));
  return fs::path(*v);
}

}  // namespace

void prepare_windows_environment() {
  supply("USERPROFILE", home_folder());
  supply("LOCALAPPDATA", xdg_folder("XDG_DATA_HOME", ".local/share"));
  supply("APPDATA", xdg_folder("XDG_CONFIG_HOME", ".config"));
  // The Windows folder of the simulated system (GetWindowsDirectoryW's answer).
  supply("SystemRoot", fs::path("C:\\Windows"));
}

base::Result<fs::path> known_folder_roaming_app_data(const base::EnvLookup& env) {
  return folder_from(env, "APPDATA");
}

base::Result<fs::path> known_folder_local_app_data(const base::EnvLookup& env) {
  return folder_from(env, "LOCALAPPDATA");
}

base::Result<fs::path> known_folder_profile(const base::EnvLookup& env) {
  auto home = env("HOME");
  // Unlike the app-data folders, the profile must be absolute: an empty HOME gives file-not-found
  // and a relative one gives path-not-found.
  if (!home || home->empty()) return base::fail(base::Error{base::kErrorFileNotFound, "HOME is not set"});
  if (!fs::path(*home).is_absolute()) {
    return base::fail(base::Error{base::kErrorPathNotFound, "HOME is not an absolute path"});
  }
  return fs::path(*home);
}

base::Result<fs::path> get_temp_path(const base::EnvLookup& env) { return base::system_temp_dir(env); }

}  // namespace quelto::winport
