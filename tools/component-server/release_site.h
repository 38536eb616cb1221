#pragma once
// The release host's side of the fake: the stable manifest, the releases feed, each tagged
// release's manifest and the update packages, signed with a minisign key made at start.
//
// Paths (the owner and repository are taken from the request, so any configuration works):
//   /intro/desktop-update.json                          the stable manifest
//   /intro/Quelto_<v>_x64-setup.exe                     the stable package
//   /<owner>/<repo>/releases.atom                       the feed: one entry per preview tag
//   /<owner>/<repo>/releases/download/<tag>/latest.json that release's manifest
//   /<owner>/<repo>/releases/download/<tag>/Quelto_<v>_x64-setup.exe  its package
// where <v> is the tag without its leading "v" characters.

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "tools/minisign-signer/minisign_signer.h"

namespace quelto::tools {

struct ReleaseOptions {
  std::string stable_version = "0.4.131";
  // The feed's release tags in feed order; empty: "v" + the stable version.
  std::vector<std::string> preview_tags;
  std::size_t package_size = 300000;
};

struct ReleaseDocument {
  std::string body;
  std::string content_type;
};

class ReleaseSite {
 public:
  static base::Result<std::unique_ptr<ReleaseSite>> make(ReleaseOptions options);

  // The update public key: base64 of the .pub file, as the application's configuration has it.
  std::string public_key_base64() const { return key_.public_key_base64(); }

  // The document at `path` as seen from `origin` ("https://127.0.0.1:<port>"), or nullopt
  // (404). With `bad_signature`, a manifest's signatures are made over other bytes and a
  // package has one byte changed: either way the package no longer matches.
  std::optional<ReleaseDocument> get(std::string_view path, const std::string& origin, bool bad_signature);

  // The package of `version` (the same bytes every time).
  std::shared_ptr<const std::string> package(const std::string& version);
  static std::string package_name(std::string_view version);

 private:
  ReleaseSite(ReleaseOptions options, MinisignKeyPair key) : options_(std::move(options)), key_(key) {}
  std::string manifest(const std::string& version, const std::string& package_url, bool bad_signature);
  std::string feed(const std::string& origin, const std::string& owner, const std::string& repo) const;
  bool has_tag(std::string_view tag) const;

  ReleaseOptions options_;
  MinisignKeyPair key_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<const std::string>> packages_;
};

}  // namespace quelto::tools
