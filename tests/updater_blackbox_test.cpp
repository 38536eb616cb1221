// The application updater end to end: the real binary against the release host of the local
// component server (https with its throwaway CA, packages signed with a key made at its start).

#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <string>
#include <vector>

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

// Points the updater at the component server's stable manifest URL, signing public key and CA file
// through environment variables. The scenario's launchRecord names the file where the simulation
// records the installer launch, and the test reads that file afterwards.
LaunchOptions updater_options(Session& session, const ComponentServer& server, const fs::path& record) {
  LaunchOptions o;
  o.env["QUELTO_TEST_UPDATER_ENDPOINT"] = server.stable_manifest_url();
  o.env["QUELTO_TEST_UPDATER_PUBKEY"] = server.public_key();
  o.env["QUELTO_TEST_UPDATER_CA_FILE"] = server.ca_file().string();
  o.scenario = Json{{"launchRecord", record.string()}}.dump();
  (void)session;
  return o;
}

// This is a substring match, unlike the exact matches used elsewhere, because these lines end in
// varying values such as byte counts and timings.
bool has_message(const std::vector<std::string>& messages, const std::string& needle) {
  for (const auto& m : messages) {
    if (m.find(needle) != std::string::npos) return true;
  }
  return false;
}

TEST(Updater, CheckThenInstallHandsOverToTheInstallerAndExits) {
  Session session;
  ComponentServerOptions options;
  options.releases = true;
  ComponentServer server(session, options);
  ASSERT_TRUE(server.listening());
  const fs::path record = session.dir() / "launch-record.jsonl";
  Process app(session, updater_options(session, server, record));
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();

  const HttpReply check = app.invoke("check_app_update");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json()["available"], true);
  EXPECT_EQ(check.json()["currentVersion"], "0.4.130");
  EXPECT_EQ(check.json()["version"], "0.4.131");

  // The event stream is opened before the install starts so that its "finished":true text can be
  // awaited.
  auto events = open_main_events(app);
  ASSERT_TRUE(events);
  // The installation never answers: the process ends once the installer started.
  auto install = std::async(std::launch::async, [&] { return app.invoke("install_app_update"); });
  ASSERT_TRUE(events->wait_for("\"finished\":true")) << events->text();
  ASSERT_EQ(app.wait_exit(), std::optional<int>(0)) << app.stderr_text();
  install.wait();

  const std::vector<std::string> messages = app.messages();
  EXPECT_TRUE(has_message(messages, "updater.install.start version=0.4.131"));
  EXPECT_TRUE(has_message(messages, "updater.install.download_done bytes="));
  EXPECT_TRUE(has_message(messages, "app_exit platform_shutdown phase=completed"));
  EXPECT_TRUE(has_message(messages, "app_lifecycle event=process_exit phase=completed terminal_result=passed"));
  // A regex is needed here because took_ms varies from run to run.
  const std::regex before_exit("updater\\.install\\.before_exit cleanup=completed took_ms=[0-9]+");
  bool seen = false;
  for (const auto& m : messages) seen = seen || std::regex_search(m, before_exit);
  EXPECT_TRUE(seen);
  EXPECT_FALSE(has_message(messages, "updater.install.fail"));

  // The hand-over record: the installer's path, its passive mode and its digest.
  const std::string text = read_text(record);
  ASSERT_FALSE(text.empty());
  // The record holds one JSON object per line, and only the first is checked. If there is no
  // newline, find returns npos and the whole text is parsed.
  const Json line = Json::parse(text.substr(0, text.find('\n')));
  EXPECT_EQ(line["verb"], "open");
  EXPECT_EQ(line["parameters"], "/P");
  const fs::path installer = line["file"].get<std::string>();
  EXPECT_EQ(installer.filename(), "quelto-setup.exe");  // an executable setup program (nsis)
  // Masking with perms::all keeps only the permission bits; the installer's directory must grant
  // read, write and execute to the owner and nothing to anyone else.
  EXPECT_EQ(fs::status(installer.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
  const std::string bytes = read_text(installer);
  // An executable file begins with the "MZ" header bytes.
  EXPECT_TRUE(bytes.starts_with("MZ"));
  // A SHA-256 digest written in hex is 64 characters long.
  EXPECT_EQ(line["sha256"].get<std::string>().size(), 64u);
  fs::remove_all(installer.parent_path());
}

// Preferences start with prereleases excluded. Saving writes check_prerelease_updates into
// settings.json, and the next read returns the saved value and logs its load.
TEST(Updater, PreferencesAreSavedInSettings) {
  Session session;
  Process app(session);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  HttpReply read = app.invoke("get_app_update_preferences");
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.json(), (Json{{"includePrereleases", false}}));
  HttpReply saved = app.invoke("set_app_update_preferences", {{"includePrereleases", true}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json(), (Json{{"includePrereleases", true}}));
  const Json settings = Json::parse(read_text(session.config_dir() / "settings.json"));
  EXPECT_EQ(settings["check_prerelease_updates"], true);
  EXPECT_TRUE(app.wait_for_message("updater.preference.save result=ok include_prereleases=true"));
  read = app.invoke("get_app_update_preferences");
  EXPECT_EQ(read.json(), (Json{{"includePrereleases", true}}));
  EXPECT_TRUE(app.wait_for_message("updater.preference.load include_prereleases=true"));
}

TEST(Updater, PreviewChannelTakesTheNewestTaggedRelease) {
  Session session;
  ComponentServerOptions options;
  options.releases = true;
  // The newest tag is v0.5.0-beta.1: version 0.5.0 outranks 0.4.140 even though it is a
  // prerelease. The v-less "0.4.99" and the lower tags are passed over, and the tag's latest.json
  // asset is used.
  options.preview_tags = {"v0.4.131", "v0.5.0-beta.1", "v0.4.140", "0.4.99"};
  ComponentServer server(session, options);
  ASSERT_TRUE(server.listening());
  LaunchOptions o = updater_options(session, server, session.dir() / "record.jsonl");
  o.env["QUELTO_TEST_APP_IDENTIFIER"] = "app.tolvenard.narvelo.windows";
  o.env["QUELTO_TEST_RELEASE_HOST"] = server.https_base().substr(std::string("https://").size());
  Process app(session, o);
  ASSERT_TRUE(app.wait_ready()) << app.stderr_text();
  ASSERT_EQ(app.invoke("set_app_update_preferences", {{"includePrereleases", true}}).status, 200);
  const HttpReply check = app.invoke("check_app_update");
  ASSERT_EQ(check.status, 200) << check.body;
  EXPECT_EQ(check.json()["version"], "0.5.0-beta.1");
  EXPECT_TRUE(app.wait_for_message("updater.check.preview_resolved tag=v0.5.0-beta.1 asset=latest.json"));
  // The wait uses a prefix predicate because the line ends in a timing that varies.
  EXPECT_TRUE(app.wait_for([](const std::string& m) {
    return m.starts_with("updater.check.ok available=true current=0.4.130 latest=0.5.0-beta.1 took_ms=");
  }));
}

}  // namespace
}  // namespace quelto::blackbox
