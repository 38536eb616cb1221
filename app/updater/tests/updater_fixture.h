/*
 * Each test gets a fresh fixture, and env() is rebuilt from its fields on every check() or
 * install() call, so a test changes identifier, package_cap, variables or release_host before the
 * call it should affect. check() and install() share one slot, so an update found by a check is
 * what the next install takes. Manifests are signed with the fixture's key, whose public half
 * env() passes as the updater's pubkey. Every env() callback captures this, so lines, progress
 * events, hook runs and exit requests all collect in fixture fields.
 */
#pragma once
// One updater run against the loopback release server: a settings store in a scratch
// folder, a manual clock (every took_ms is 0), the updater lines and progress events
// recorded, a simulated world for the installer's start, and a signing key made here.

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/updater/tests/release_server.h"
#include "app/updater/update_commands.h"
#include "base/clock.h"
#include "test-support/scratch_dir.h"
#include "test-support/sim/world.h"
#include "tools/minisign-signer/minisign_signer.h"

namespace quelto::app::updater::testing {

inline constexpr const char* kNotStandalone = "app.tolvenard.narvelo.windows";
// The tests treat this identifier as standalone, which turns off the endpoint override, the
// preview feed and proxy use.
inline constexpr const char* kStandalone = "app.tolvenard.narvelo.windows.standalone";

class UpdaterFixture : public ::testing::Test {
 protected:
  UpdaterFixture() {
    store = settings::open_settings_store(dir / "settings.json", clock);
    auto pair = tools::generate_minisign_key_pair();
    // EXPECT rather than ASSERT in the constructor; a failed generation leaves key default-built,
    // and signing tests then fail on their own.
    EXPECT_TRUE(pair);
    if (pair) key = *pair;
  }

  UpdateEnv env() {
    UpdateEnv e;
    // Every reply and log line in these tests reports this as the current version.
    e.app_version = "0.4.130";
    e.identifier = identifier;
    e.settings.endpoints = {server.url("/update.json")};
    e.settings.pubkey = key.public_key_base64();
    e.settings.install_mode = "passive";
    e.settings.release_host = release_host;
    e.settings.release_owner = "narvelo";
    e.settings.release_repository = "app";
    e.package_cap = package_cap;
    // An absent name yields nullopt, but a name set to an empty string yields an empty string,
    // which check_app_update treats as a configured override.
    e.env = [this](const char* name) -> std::optional<std::string> {
      auto it = variables.find(name);
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };
    e.log = [this](std::string line) { lines.push_back(std::move(line)); };
    e.clock = &clock;
    e.before_exit = [this] { ++hooks_run; };
    e.emit_progress = [this](const model::UpdateDownloadProgress& p) { events.push_back(p); };
    e.install.temp_root = dir.path();
    e.install.world = world.world.get();
    e.install.exit_process = [this] { ++exits; };
    return e;
  }

  base::Expected<model::AppUpdateCheck, std::string> check() { return check_app_update(env(), store, slot); }
  InstallResult install() { return install_app_update(env(), slot); }

  // A manifest of `version` whose windows-x86_64 entry points at /package.
  std::string manifest(const std::string& version, const std::string& package, const std::string& extra = "") {
    // The signature is made over the package bytes with the fixture key; extra text lands just
    // before the closing brace, for example ,"notes":"x".
    return R"({"version":")" + version + R"(","platforms":{"windows-x86_64":{"url":")" + server.url("/package") +
           R"(","signature":")" + tools::minisign_sign_base64(key, package) + R"("}})" + extra + "}";
  }
  void publish(const std::string& version, const std::string& package, Route package_route = {}) {
    server.route("/update.json", Route{200, manifest(version, package)});
    // The package route keeps its status and other fields from the caller but always serves these
    // package bytes.
    package_route.body = package;
    server.route("/package", package_route);
  }

  ::quelto::testing::ScratchDir dir;
  base::ManualClock clock;
  ::quelto::testing::ManualWorld world;
  settings::SettingsStore store;
  PendingUpdateSlot slot;
  ReleaseServer server;
  tools::MinisignKeyPair key;
  std::string identifier = kNotStandalone;
  // A closed loopback port, so preview resolution fails at its releases request unless an override
  // is set.
  std::string release_host = "127.0.0.1:1";
  std::uint64_t package_cap = kPackageBodyCap;
  std::map<std::string, std::string> variables;
  std::vector<std::string> lines;
  std::vector<model::UpdateDownloadProgress> events;
  int hooks_run = 0;
  int exits = 0;
};

}  // namespace quelto::app::updater::testing
