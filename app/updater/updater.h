#pragma once
// The updater facility: an updater built from the configured updater section, its manifest
// check (placeholders replaced in both forms, the endpoints tried in order), the package
// download with its two callbacks, minisign verification, and the hand-over to the
// installer through the shell's "open" verb after the before-exit hook.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "app/updater/failures.h"
#include "app/updater/pending_update.h"
#include "base/result.h"
#include "winport/shell_execute.h"

namespace quelto::app::updater {

inline constexpr std::chrono::seconds kCheckTimeLimit{30};
inline constexpr std::chrono::seconds kDownloadTimeLimit{1200};
// A manifest is a few hundred bytes; more is no manifest.
inline constexpr std::uint64_t kManifestBodyCap = 1024 * 1024;
// The package is held whole in memory, so its size is bounded before it is kept.
inline constexpr std::uint64_t kPackageBodyCap = 512ull * 1024 * 1024;

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string install_mode;
  std::string current_version;
  std::string installer_kind = "nsis";
  std::chrono::seconds timeout{kCheckTimeLimit};
  bool no_proxy = false;
  std::function<void()> before_exit;
  std::string ca_file;
  std::uint64_t package_cap = kPackageBodyCap;
};

// Replaces the endpoint list; refuses any address that is not https.
base::Expected<void, std::string> replace_endpoints(UpdaterConfig& config, const std::vector<std::string>& endpoints);

struct NoUpdate {};
using CheckAnswer = std::variant<PendingUpdate, NoUpdate, CheckErrorKind>;

class Updater {
 public:
  // Fails when the endpoint list is empty.
  static base::Expected<Updater, std::string> build(UpdaterConfig config);
  CheckAnswer check() const;
  const UpdaterConfig& config() const { return config_; }

 private:
  explicit Updater(UpdaterConfig config) : config_(std::move(config)) {}
  UpdaterConfig config_;
};

// The endpoint text with its placeholders replaced, both encoded and plain.
std::string replace_placeholders(std::string text, std::string_view current_version, std::string_view installer_kind);

struct DownloadCallbacks {
  std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)> on_chunk;
  std::function<void()> on_done;
};

// Downloads the package with the update's settings and verifies it whole.
base::Expected<std::vector<std::uint8_t>, InstallErrorKind> download_and_verify(const PendingUpdate& update,
                                                                               const DownloadCallbacks& callbacks);

// The installer of a verified package: the bytes, and whether it is a Windows Installer package.
struct InstallerImage {
  std::vector<std::uint8_t> bytes;
  bool msi = false;
};
// Recognises the package by its first bytes: an executable, an .msi, or a zip holding one
// (taken from the bytes in memory).
base::Expected<InstallerImage, InstallErrorKind> installer_from_package(std::span<const std::uint8_t> package);

struct InstallEnv {
  std::filesystem::path temp_root;  // where the installer's fresh folder is made
  winport::World* world = nullptr;  // null: the process's
  // After a started installer: ends the process (exit code 0).
  std::function<void()> exit_process;
};

enum class InstallStep { before_hook, after_hook };
struct InstallFailure {
  InstallErrorKind kind = InstallErrorKind::other;
  InstallStep step = InstallStep::before_hook;
};

// Writes the installer create-new into a fresh 0700 folder, runs the before-exit hook and
// starts the installer there; then asks for the process's end.
base::Expected<void, InstallFailure> install_package(const PendingUpdate& update, std::span<const std::uint8_t> package,
                                                    const InstallEnv& env);

}  // namespace quelto::app::updater
