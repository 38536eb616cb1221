// The harness's release host (ComponentServer with releases) as the updater's tests use it:
// trusted through the CA file it names, serving the version it was given, with the update
// key it publishes and the per-path misbehaviour a test scripts.

#include "tests/harness.h"

namespace quelto::blackbox {
namespace {

TEST(ReleaseServerHarness, StartsTheReleaseHostWithItsCaKeyAndScript) {
  Session session;
  ComponentServerOptions options;
  options.releases = true;
  options.release_version = "0.4.130";
  ComponentServer server(session, options);
  ASSERT_TRUE(server.listening());
  // Base64 of the minisign .pub file, as the configuration carries the update key.
  EXPECT_EQ(server.public_key().size(), 152u) << server.public_key();

  httplib::Client client(server.https_base());
  client.set_ca_cert_path(server.ca_file().c_str());
  client.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(kPatience));
  auto manifest = client.Get("/intro/desktop-update.json");
  ASSERT_TRUE(manifest) << httplib::to_string(manifest.error());
  EXPECT_EQ(manifest->status, 200);
  EXPECT_EQ(Json::parse(manifest->body).at("version"), "0.4.130");
  EXPECT_EQ(server.stable_manifest_url(), server.https_base() + "/intro/desktop-update.json");

  server.script({{"/intro/desktop-update.json", {{"status", 503}}}});
  auto refused = client.Get("/intro/desktop-update.json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 503);
  server.script(Json::object());
  auto again = client.Get("/intro/desktop-update.json");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 200);
}

}  // namespace
}  // namespace quelto::blackbox
