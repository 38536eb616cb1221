#pragma once
// The executable's elevated key-helper mode: started through the elevation prompt with
// "--mivora-xiaomi-keys --port P --token T --component-root R" (and "--helper g10|q5" for a
// takeover), it checks the installed "remote" component and the interpreter against the
// digests fixed at build time (checked_component.h), and starts the interpreter on the
// helper script so that exactly the checked bytes run: the interpreter from the descriptor
// it was checked through, isolated (no script folder, user site or environment settings on
// its path), and the scripts from a fresh copy of the checked bytes in a folder only this
// user can enter, which the helper removes once it has loaded them. A component that
// changed between its check and the start is refused too. A failed check or start is
// reported back over the application's loopback link. It opens no window, takes no lock,
// reads no settings and writes no log.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/keys/helper_digests.h"
#include "base/result.h"
#include "winport/create_process.h"

namespace quelto::app::keys {

// What the mode checks and how it starts and reports; every member has a default.
struct HelperModeEnvironment {
  // ready.sha256's expected text, and the files checked in order (the runtime and the
  // helper scripts with the modules they load). Default: this build's component.
  std::optional<std::string_view> package_digest;
  std::optional<std::span<const ComponentFileDigest>> files;
  // The interpreter the scripts run on: its absolute path and digest. Default: the one
  // this build fixed.
  std::optional<ComponentFileDigest> interpreter;
  // Where the scripts' private copy is made. Default: the per-user runtime folder.
  std::optional<std::filesystem::path> copy_parent;
  std::function<winport::Win32Result<std::uint32_t>(const winport::DetachedProcessRequest&)> start_process;
  // Connects to 127.0.0.1:port (2 s) and writes `bytes` (4 s for both together); then, its
  // sending side shut, keeps the socket until the link closes it (2 s at most), since the
  // link admits only a socket whose owner it can still look up; failures are ignored.
  std::function<void(std::uint16_t port, std::string bytes)> report;
  // Runs between the check and the start (tests: the component changing in between).
  std::function<void()> after_check;
};

// nullopt when the first argument is not the mode's flag; otherwise the mode has run and
// this is the process's exit status (always 0).
std::optional<int> enhanced_keys_helper_mode(std::span<const std::string> args, HelperModeEnvironment env = {});

// Decimal digits with an optional leading "+", 1 to 65535.
std::optional<std::uint16_t> parse_helper_port(std::string_view text);
// 36 characters in the GUID form (hyphens at 9, 14, 19, 24, hexadecimal digits elsewhere),
// optionally inside one pair of braces.
bool validate_helper_token(std::string_view text);
// An absolute path of this machine's own disks: rooted at "/", never "//" (a network
// share's form) or relative.
bool is_local_component_root(std::string_view path);

}  // namespace quelto::app::keys
