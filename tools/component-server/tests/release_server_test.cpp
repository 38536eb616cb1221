// The release side of the component server as an https client sees it: trusted only through
// the CA it writes, serving a feed the updater's reader takes and packages that verify against
// the key it publishes, and misbehaving per path as its control file says.

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/updater/feed_reader.h"
#include "app/updater/minisign.h"
#include "test-support/child_process.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"

namespace quelto::tools {
namespace release_server_test {

namespace fs = std::filesystem;
using quelto::testing::read_file;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;
using Json = nlohmann::json;

// The outcome of one request, filled in by fetch from libcurl's result and its info queries.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
  curl_off_t content_length = -1;  // -1: the answer gave none
  std::string location;
};

// libcurl's write callback: appends each block to the string, and returning the full count tells
// curl that every byte was taken.
std::size_t append_body(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One GET; `ca` empty: the system's trust store.
Fetched fetch(const std::string& url, const fs::path& ca) {
  Fetched f;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &f.body);
  // Proxies from the environment are bypassed, so requests go straight to the loopback listener.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Only catches a hang.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  // With a CA file, only that CA is trusted, so passing this check shows the server chains to the
  // CA it published.
  if (!ca.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, ca.c_str());
  f.code = curl_easy_perform(curl);
  // The status stays 0 when no response arrived, for example after a failed TLS check.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &f.status);
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &f.content_length);
  char* location = nullptr;
  // Redirects are not followed, so a 302 is returned as it is and its resolved Location is
  // recorded.
  if (curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    f.location = location;
  }
  curl_easy_cleanup(curl);
  return f;
}

// Presents the string's bytes as a span without copying, in the form verify_minisign takes.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

class ReleaseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Ports are left to the server, and the preview tags mix forms with and without a leading "v"
    // to exercise the stripping of tags into versions.
    const std::vector<std::string> args = {"--port-file", (dir_ / "port").string(),
                                           "--ca-file", (dir_ / "ca.pem").string(),
                                           "--https-port-file", (dir_ / "https-port").string(),
                                           "--public-key-file", (dir_ / "key").string(),
                                           "--script", script_.string(),
                                           "--release-version", "0.4.131",
                                           "--preview-tags", "v0.4.9,0.4.10-beta.1,v0.4.10",
                                           "--package-size", "200000"};
    pid_ = quelto::testing::spawn_child(QUELTO_COMPONENT_SERVER, args, quelto::testing::current_environment(),
                                        "/dev/null", dir_ / "server.log");
    ASSERT_GT(pid_, 0) << "the component server could not be started";
    std::optional<int> ended;
    // Polls until the http port file has content, which the server writes last, or until the child
    // has exited, in which case try_reap gives its status.
    const bool published = quelto::testing::eventually([&] {
      if (!read_file(dir_ / "port").empty()) return true;
      ended = quelto::testing::try_reap(pid_);
      return ended.has_value();
    });
    // A child that has already been reaped must not be ended again in TearDown.
    if (ended) pid_ = -1;  // reaped already
    ASSERT_TRUE(published && !ended) << "the component server did not start"
                                     << (ended ? " (status " + std::to_string(*ended) + ")" : "") << ": "
                                     << read_file(dir_ / "server.log");
    // The https port and the key are published before the http port.
    const int https_port = std::atoi(read_file(dir_ / "https-port").c_str());
    ASSERT_GT(https_port, 0) << read_file(dir_ / "server.log");
    origin_ = "https://127.0.0.1:" + std::to_string(https_port);
    key_ = read_file(dir_ / "key");
    ASSERT_FALSE(key_.empty());
    // The server writes the key followed by a newline; the comparison needs the key without it.
    key_.pop_back();  // its newline
  }
  void TearDown() override {
    if (pid_ <= 0) return;
    // SIGTERM goes through the server's sigwait path, so a clean shutdown exits with status 0.
    const auto status = quelto::testing::end_child(pid_, SIGTERM, quelto::testing::kPatience);
    pid_ = -1;
    EXPECT_EQ(status, std::optional<int>(0)) << read_file(dir_ / "server.log");
  }

  Fetched get(const std::string& path) { return fetch(origin_ + path, dir_ / "ca.pem"); }
  // The file is written under another name and then renamed, so the server, which reads it on
  // every request, never sees half a file.
  void script(const Json& behaviour) {
    write_file(dir_ / "script.tmp", behaviour.dump());
    fs::rename(dir_ / "script.tmp", script_);
  }
  // The manifest at `path` and whether its package verifies with the published key.
  app::updater::MinisignResult<void> verify_release(const std::string& path, std::string* version = nullptr) {
    const Fetched manifest = get(path);
    EXPECT_EQ(manifest.status, 200) << path;
    const Json doc = Json::parse(manifest.body);
    if (version != nullptr) *version = doc.at("version").get<std::string>();
    const Json& entry = doc.at("platforms").at("windows-x86_64-nsis");
    const std::string url = entry.at("url").get<std::string>();
    // The package URL must lie on this server's origin, so the package is fetched over the same
    // trusted connection.
    EXPECT_EQ(url.rfind(origin_ + "/", 0), 0u) << url;
    const Fetched package = fetch(url, dir_ / "ca.pem");
    EXPECT_EQ(package.status, 200) << url;
    EXPECT_EQ(package.body.substr(0, 2), "MZ");
    // The package bytes are checked against the manifest's signature using the key the server
    // published.
    return app::updater::verify_minisign(bytes_of(package.body), entry.at("signature").get<std::string>(), key_);
  }

  ScratchDir dir_;
  fs::path script_ = dir_ / "script.json";
  pid_t pid_ = -1;
  std::string origin_;
  std::string key_;
};

TEST_F(ReleaseServer, IsTrustedThroughItsOwnCaOnly) {
  EXPECT_EQ(get("/intro/desktop-update.json").status, 200);
  const std::string port = origin_.substr(origin_.rfind(':'));
  EXPECT_EQ(fetch("https://localhost" + port + "/intro/desktop-update.json", dir_ / "ca.pem").status, 200);
  // An empty CA path uses the system trust store, which lacks the throwaway CA, so the handshake
  // must fail verification.
  const Fetched untrusted = fetch(origin_ + "/intro/desktop-update.json", "");
  EXPECT_EQ(untrusted.code, CURLE_PEER_FAILED_VERIFICATION) << curl_easy_strerror(untrusted.code);
  // The published CA file must be readable and writable by its owner only.
  EXPECT_EQ(fs::status(dir_ / "ca.pem").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(dir_ / "ca.pem").rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
}

TEST_F(ReleaseServer, ServesSignedStableAndPreviewReleases) {
  std::string version;
  auto verified = verify_release("/intro/desktop-update.json", &version);
  EXPECT_TRUE(verified) << verified.error().message;
  EXPECT_EQ(version, "0.4.131");

  const Fetched feed = get("/owner/repo/releases.atom");
  ASSERT_EQ(feed.status, 200);
  const auto read = app::updater::read_releases_feed(feed.body);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->entry.size(), 3u);
  const std::string tags[] = {"v0.4.9", "0.4.10-beta.1", "v0.4.10"};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(read->entry[i].link.size(), 1u);
    EXPECT_EQ(read->entry[i].link[0], (app::updater::ReleaseFeedLink{
                                          "alternate", origin_ + "/owner/repo/releases/tag/" + tags[i]}));
    verified = verify_release("/owner/repo/releases/download/" + tags[i] + "/latest.json", &version);
    EXPECT_TRUE(verified) << tags[i] << ": " << verified.error().message;
    // The tag without a leading "v" is kept as it is, while the others lose their "v".
    EXPECT_EQ(version, tags[i] == "0.4.10-beta.1" ? tags[i] : tags[i].substr(1));
  }
  // A tag not listed in the feed and an unknown single-component path both get 404s.
  EXPECT_EQ(get("/owner/repo/releases/download/v9.9.9/latest.json").status, 404);
  EXPECT_EQ(get("/elsewhere").status, 404);
}

TEST_F(ReleaseServer, MisbehavesPerPathAsScripted) {
  const std::string manifest = "/intro/desktop-update.json";
  const std::string package = "/intro/Quelto_0.4.131_x64-setup.exe";
  struct Case {
    const char* name;
    std::string path;
    Json behaviour;
    long status;
    curl_off_t content_length;  // -2: not checked
    std::string body;           // checked when not empty
  };
  // A content_length of -1 means the answer had no Content-Length. The body is compared only when
  // it is expected non-empty, or for the 204, which must be empty.
  const Case cases[] = {
      {"status", manifest, {{"status", 404}}, 404, -2, "scripted status 404\n"},
      {"204 without body", manifest, {{"status", 204}}, 204, -2, ""},
      {"not JSON", manifest, {{"body", "<html>maintenance</html>"}}, 200, 24, "<html>maintenance</html>"},
      {"own body with the origin", "/custom.json", {{"body", "{\"url\":\"{{origin}}/x\"}"}}, 200, -2,
       "{\"url\":\"" + origin_ + "/x\"}"},
      {"redirect", manifest, {{"redirect", "/owner/repo/releases/download/v0.4.10/latest.json"}}, 302, -2, ""},
      {"no length, small chunks", package, {{"noLength", true}, {"chunk", 4096}, {"delayMs", 1}}, 200, -1, ""},
      {"oversize with length", "/owner/repo/releases.atom", {{"oversize", 3000000}}, 200, 3000000, ""},
      {"oversize without length", package, {{"oversize", 300000}, {"noLength", true}}, 200, -1, ""},
      {"bad control member", manifest, {{"sometimes", true}}, 500, -2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole file is replaced for each case, so earlier cases no longer apply.
    script({{c.path, c.behaviour}});
    const Fetched f = get(c.path);
    EXPECT_EQ(f.code, CURLE_OK) << curl_easy_strerror(f.code);
    EXPECT_EQ(f.status, c.status);
    if (c.content_length != -2) {
      EXPECT_EQ(f.content_length, c.content_length);
    }
    if (!c.body.empty() || c.status == 204) {
      EXPECT_EQ(f.body, c.body);
    }
    if (c.behaviour.contains("redirect")) {
      // curl resolves the relative Location against the request's origin.
      EXPECT_EQ(f.location, origin_ + c.behaviour["redirect"].get<std::string>());
    }
    if (c.behaviour.contains("oversize")) {
      EXPECT_EQ(f.body.size(), c.behaviour["oversize"].get<std::size_t>());
    }
    if (c.path == package && c.status == 200) {
      EXPECT_EQ(f.body.substr(0, 2), "MZ");
      // Even when sent chunked or padded, the package arrives whole, at least its 200000
      // configured bytes.
      EXPECT_GE(f.body.size(), 200000u);
    }
  }
  // Once the script no longer names a path, it is served as usual again.
  script(Json::object());
  EXPECT_TRUE(verify_release(manifest));
}

TEST_F(ReleaseServer, BadSignatureMakesThePackageMismatch) {
  // Both ways of breaking the match are tried: a bad manifest signature, and a changed package.
  // Each time the stable manifest is verified, and the failure must be a mismatch, not a format
  // error.
  for (const std::string& path :
       {std::string("/intro/desktop-update.json"), std::string("/intro/Quelto_0.4.131_x64-setup.exe")}) {
    SCOPED_TRACE(path);
    script({{path, {{"badSignature", true}}}});
    const auto verified = verify_release("/intro/desktop-update.json");
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind, app::updater::MinisignFailure::mismatch) << verified.error().message;
  }
}

}  // namespace release_server_test
}  // namespace quelto::tools
