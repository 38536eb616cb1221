#pragma once
// The update found by the last update check and taken by its installation: what the
// check's manifest said, and what the check's updater configuration hands on to the
// download (proxy choice, time limit, before-exit hook, key and install mode).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quelto::app::updater {

struct PendingUpdate {
  std::string current_version;
  std::string version;  // normalised: no leading "v"
  std::optional<std::string> notes;
  std::optional<std::string> date;  // already in the reply's text form
  std::string download_url;
  std::string signature;  // base64 of the minisign signature file

  // From the check's updater configuration.
  bool no_proxy = false;
  std::vector<std::pair<std::string, std::string>> headers;  // none from this application
  std::optional<std::chrono::seconds> timeout;
  std::function<void()> before_exit;
  std::string target = "windows";
  std::string installer_kind;  // "nsis", "msi" or empty
  std::string pubkey;          // base64 of the minisign public key file
  std::string install_mode;    // "passive", "basicUi", "quiet"
  std::string ca_file;         // extra trust anchor (test builds only); empty: the system's
  std::uint64_t package_cap = 0;  // 0: the facility's default
};

}  // namespace quelto::app::updater
