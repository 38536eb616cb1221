#include "shell/config.h"

#include <array>
#include <cstddef>

namespace quelto::shell {
namespace {

// Update feed, component downloads and the virtual-cable vendor's page.
constexpr const char* kUpdateFeedUrl = "https://download.narvelo.com/intro/desktop-update.json";
constexpr const char* kVendorCablePage = "https://vb-audio.com/Cable/";
constexpr const char* kComponentFiles = "http://download.narvelo.com/intro/files/*";

// A throwaway minisign public key ("untrusted comment: minisign public key B2B621F999E40FE1"
// plus the key line, Base64 of both lines); the updater work brings the real key pair.
constexpr const char* kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQjJCNjIxRjk5OUU0MEZFMQpSV1RoRCtTWitT"
    "RzJzdjVENjJqZW5LcEtLY2Z2T1Z3b0hmYkExUGY5YjBIblRKU0VDMVJyTDJNUgo=";

// The icon: a teal disc with a white ring, on a transparent background, drawn at compile
// time so the bytes live in the binary's read-only data.
constexpr std::array<std::uint8_t, kDefaultIconBytes> make_icon() {
  std::array<std::uint8_t, kDefaultIconBytes> px{};
  for (std::size_t y = 0; y < kDefaultIconSide; ++y) {
    for (std::size_t x = 0; x < kDefaultIconSide; ++x) {
      // Distance from the centre (7.5, 7.5), squared, in quarter pixels.
      const int dx = static_cast<int>(2 * x) - 15;
      const int dy = static_cast<int>(2 * y) - 15;
      const int d2 = dx * dx + dy * dy;
      std::uint8_t* p = &px[(y * kDefaultIconSide + x) * 4];
      if (d2 > 15 * 15 + 8) continue;  // outside the disc: transparent
      const bool ring = d2 >= 7 * 7 && d2 <= 9 * 9 + 6;
      p[0] = ring ? 0xFF : 0x2E;
      p[1] = ring ? 0xFF : 0x7D;
      p[2] = ring ? 0xFF : 0x9A;
      p[3] = 0xFF;
    }
  }
  return px;
}

constexpr std::array<std::uint8_t, kDefaultIconBytes> kIconPixels = make_icon();

WindowConfig main_window() {
  WindowConfig w;
  w.label = "main";
  w.create_at_start = true;
  w.page = "index.html";
  w.title = "岚咏 Mivora";
  w.size = {1029, 732};
  w.min_size = Size{520, 440};
  w.centered = true;
  w.visible = true;
  w.focused = true;
  w.file_drop = false;
  w.devtools = false;
  return w;
}

}  // namespace

std::string_view theme_name(Theme theme) { return theme == Theme::dark ? "dark" : "light"; }

AppConfig app_config() {
  AppConfig c;
  c.product_name = "岚咏 Mivora";
  c.version = "0.4.130";
  c.identifier = "app.tolvenard.narvelo.windows.standalone";
  c.package = PackageInfo{c.product_name, c.version, "quelto-windows-app", "", ""};
  c.build.dev_url = "http://localhost:2430/";
  c.build.frontend_dist = "../dist";
  c.build.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.ico"};
  c.windows.push_back(main_window());
  c.updater.endpoints = {kUpdateFeedUrl};
  c.updater.pubkey = kUpdaterPubkey;
  c.updater.install_mode = "passive";
  c.updater.release_host = "github.com";
  c.updater.release_owner = "narvelo";
  c.updater.release_repository = "quelto-windows";
  c.opener_url_scope = {kVendorCablePage, kComponentFiles};
  return c;
}

base::json::Object updater_plugin_settings(const UpdaterSettings& updater) {
  namespace json = base::json;
  json::Array endpoints;
  for (const auto& e : updater.endpoints) endpoints.emplace_back(e);
  json::Object windows;
  windows.set("installMode", updater.install_mode);
  json::Object o;
  o.set("endpoints", std::move(endpoints));
  o.set("pubkey", updater.pubkey);
  o.set("windows", std::move(windows));
  return o;
}

Icon default_window_icon() {
  return Icon{kDefaultIconSide, kDefaultIconSide, std::span<const std::uint8_t>(kIconPixels)};
}

}  // namespace quelto::shell
