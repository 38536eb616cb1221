#pragma once
// The compiled-in application configuration: product and package information, the main
// window's settings, the updater and opener settings, and the default window icon. Plain
// data, built in code; nothing of it is read from a file at run time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.h"

namespace quelto::shell {

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;

  friend bool operator==(const Size&, const Size&) = default;
};

// A window's top-left corner in logical (device-independent) pixels.
struct LogicalPosition {
  double x = 0;
  double y = 0;

  friend bool operator==(const LogicalPosition&, const LogicalPosition&) = default;
};

enum class Theme { light, dark };

std::string_view theme_name(Theme theme);  // "light" / "dark"

// The settings a window is created with. The defaults are those of a window that the
// configuration does not mention; the main window's values come from app_config().
struct WindowConfig {
  std::string label;
  bool create_at_start = false;
  // The embedded page, relative to the origin ("index.html", "index.html#/capture").
  std::string page = "index.html";
  std::string title;
  Size size{800, 600};
  std::optional<Size> min_size;
  std::optional<Size> max_size;
  bool centered = false;
  // Where the window opens, on the primary monitor's scale; unset: centred when `centered`,
  // else the shell's default place.
  std::optional<LogicalPosition> position;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool fullscreen = false;
  bool maximized = false;
  bool visible = true;
  bool focused = true;
  bool focusable = true;
  bool decorations = true;
  bool shadow = true;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool skip_taskbar = false;
  bool content_protected = false;
  // The shell's own file drag-and-drop handling (raising file-drop events).
  bool file_drop = false;
  bool devtools = false;
  std::optional<Theme> theme;  // unset: follows the system
  bool incognito = false;
  bool zoom_hotkeys = false;
  bool browser_extensions = false;
  bool use_https_scheme = false;
};

struct PackageInfo {
  std::string product_name;
  std::string version;
  std::string package_name;
  std::string authors;
  std::string description;
};

struct BuildSettings {
  std::string dev_url;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
};

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  // Base64 of a two-line minisign public-key file.
  std::string pubkey;
  std::string install_mode;
  // The release repository whose releases feed the preview channel reads:
  // https://<release_host>/<release_owner>/<release_repository>.
  std::string release_host;
  std::string release_owner;
  std::string release_repository;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  PackageInfo package;
  BuildSettings build;
  std::vector<WindowConfig> windows;
  // No content security policy is set, for production or development.
  std::optional<std::string> csp;
  std::optional<std::string> dev_csp;
  UpdaterSettings updater;
  // URL patterns the main window may open through the opener ("*" matches any run of
  // characters).
  std::vector<std::string> opener_url_scope;
};

// A 16 x 16 image of 8-bit RGBA pixels.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::span<const std::uint8_t> rgba;
};

inline constexpr std::size_t kDefaultIconSide = 16;
inline constexpr std::size_t kDefaultIconBytes = kDefaultIconSide * kDefaultIconSide * 4;

// The compiled-in configuration.
AppConfig app_config();

// The updater plug-in's settings object: {"endpoints":[...],"pubkey":"...",
// "windows":{"installMode":"passive"}}.
base::json::Object updater_plugin_settings(const UpdaterSettings& updater);

// The application's default window icon (also the tray icon).
Icon default_window_icon();

}  // namespace quelto::shell
