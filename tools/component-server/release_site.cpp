/*
 * Serves the release host's documents from memory: make creates a fresh minisign key pair, and get
 * maps a request path to the stable manifest, the feed, a tagged release's manifest or a package.
 * Packages are generated on first use and cached under mutex_, so the same version always gives
 * the same bytes. Each manifest signs those cached bytes with key_, and the public half is handed
 * out through public_key_base64. Passing bad_signature either signs slightly different bytes or
 * serves a package with one byte changed, so in both cases verification of the package fails.
 */
#include "tools/component-server/release_site.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>

namespace quelto::tools {

namespace {

constexpr std::string_view kPubDate = "2025-03-01T08:05:09Z";

// Removes every leading 'v', not just one: "v0.4.10" gives "0.4.10", "vv1" gives "1", and
// "0.4.10-beta.1" is returned unchanged.
std::string without_leading_v(std::string_view tag) {
  while (!tag.empty() && tag.front() == 'v') tag.remove_prefix(1);
  return std::string(tag);
}

// Escapes the four characters that could end an attribute or element in the feed; all other
// characters are copied through unchanged.
std::string xml_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<ReleaseSite>> ReleaseSite::make(ReleaseOptions options) {
  auto key = generate_minisign_key_pair();
  if (!key) return base::fail(std::move(key.error()));
  // With no tags given, the feed lists exactly one release, the stable version tagged with a "v".
  if (options.preview_tags.empty()) options.preview_tags.push_back("v" + options.stable_version);
  // new is used here rather than make_unique because the constructor is private, so make is the
  // only way to build a site.
  return std::unique_ptr<ReleaseSite>(new ReleaseSite(std::move(options), *key));
}

std::string ReleaseSite::package_name(std::string_view version) {
  return "Quelto_" + std::string(version) + "_x64-setup.exe";
}

std::shared_ptr<const std::string> ReleaseSite::package(const std::string& version) {
  std::lock_guard lock(mutex_);
  // operator[] inserts an empty slot the first time a version is asked for; the branch below fills
  // it.
  auto& slot = packages_[version];
  if (!slot) {
    // An executable's first bytes, then filler that differs per version and per position.
    std::string bytes = "MZ\x90" + std::string("\0", 1) + "Quelto " + version + " test installer\n";
    // When package_size is smaller than the header, the header is kept whole and no filler is
    // added.
    bytes.reserve(std::max(bytes.size(), options_.package_size));
    // The seed comes from the version string, so one version always yields the same filler within
    // the process, and each step of the loop appends the top byte of the state.
    std::uint32_t state = static_cast<std::uint32_t>(std::hash<std::string>{}(version));
    while (bytes.size() < options_.package_size) {
      state = state * 1664525u + 1013904223u;
      bytes += static_cast<char>(state >> 24);
    }
    slot = std::make_shared<const std::string>(std::move(bytes));
  }
  return slot;
}

std::string ReleaseSite::manifest(const std::string& version, const std::string& package_url, bool bad_signature) {
  std::string signed_bytes = *package(version);
  // The signature is made over the package plus one newline, so the served package, which is
  // unchanged, no longer matches it.
  if (bad_signature) signed_bytes += '\n';
  MinisignSignOptions sign;
  sign.trusted_comment = "timestamp:1740816309\tfile:" + package_name(version);
  // ordered_json writes the keys in the order they are inserted here, not in sorted order.
  nlohmann::ordered_json doc;
  doc["version"] = version;
  doc["notes"] = "Quelto " + version;
  doc["pub_date"] = kPubDate;
  doc["platforms"]["windows-x86_64-nsis"] = {{"url", package_url},
                                             {"signature", minisign_sign_base64(key_, signed_bytes, sign)}};
  return doc.dump(2) + "\n";
}

std::string ReleaseSite::feed(const std::string& origin, const std::string& owner, const std::string& repo) const {
  // The repository URL is escaped once and then reused in the feed's id and in every link.
  const std::string repository = xml_escaped(origin + "/" + owner + "/" + repo);
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                    "<feed xmlns=\"http://www.w3.org/2005/Atom\" xmlns:media=\"http://search.yahoo.com/mrss/\" "
                    "xml:lang=\"en-US\">\n"
                    "  <id>tag:127.0.0.1,2008:" + repository + "/releases</id>\n"
                    "  <link type=\"text/html\" rel=\"alternate\" href=\"" + repository + "/releases\"/>\n"
                    "  <link type=\"application/atom+xml\" rel=\"self\" href=\"" + repository + "/releases.atom\"/>\n"
                    "  <title>Release notes from " + xml_escaped(repo) + "</title>\n"
                    "  <updated>" + std::string(kPubDate) + "</updated>\n";
  // One entry per preview tag, in the order given on the command line; the tag appears in the
  // entry's id, link and title.
  for (const std::string& tag : options_.preview_tags) {
    const std::string t = xml_escaped(tag);
    xml += "  <entry>\n"
           "    <id>tag:127.0.0.1,2008:Repository/1/" + t + "</id>\n"
           "    <updated>" + std::string(kPubDate) + "</updated>\n"
           "    <link rel=\"alternate\" type=\"text/html\" href=\"" + repository + "/releases/tag/" + t + "\"/>\n"
           "    <title>" + t + "</title>\n"
           "    <content type=\"html\">&lt;p&gt;Quelto " + t + "&lt;/p&gt;</content>\n"
           "    <author><name>quelto</name></author>\n"
           "  </entry>\n";
  }
  xml += "</feed>\n";
  return xml;
}

bool ReleaseSite::has_tag(std::string_view tag) const {
  return std::find(options_.preview_tags.begin(), options_.preview_tags.end(), tag) != options_.preview_tags.end();
}

std::optional<ReleaseDocument> ReleaseSite::get(std::string_view path, const std::string& origin,
                                                bool bad_signature) {
  const std::string p(path);
  const std::string& stable = options_.stable_version;
  // The stable manifest always points at the package under /intro/ on the same origin it was
  // requested from.
  if (p == "/intro/desktop-update.json") {
    return ReleaseDocument{manifest(stable, origin + "/intro/" + package_name(stable), bad_signature),
                           "application/json"};
  }
  auto package_document = [&](const std::string& version) {
    std::string bytes = *package(version);
    // The package is copied out of the cache before one byte is flipped, so the cached bytes and
    // later signatures stay unchanged.
    if (bad_signature) bytes[bytes.size() / 2] ^= 0x5a;
    return ReleaseDocument{std::move(bytes), "application/octet-stream"};
  };
  if (p == "/intro/" + package_name(stable)) return package_document(stable);
  // Function-local statics, so each pattern is compiled only once, on first use.
  static const std::regex kFeed(R"(^/([^/]+)/([^/]+)/releases\.atom$)");
  static const std::regex kDownload(R"(^/([^/]+)/([^/]+)/releases/download/([^/]+)/([^/]+)$)");
  std::smatch m;
  if (std::regex_match(p, m, kFeed)) return ReleaseDocument{feed(origin, m[1], m[2]), "application/atom+xml"};
  // Only tags listed in the feed are served. For example,
  // "/o/r/releases/download/v0.4.10/latest.json" gives version "0.4.10", and its manifest points
  // at package_name("0.4.10") in the same download folder; any other file name falls through to a
  // 404.
  if (std::regex_match(p, m, kDownload) && has_tag(m[3].str())) {
    const std::string version = without_leading_v(m[3].str());
    const std::string release = origin + "/" + m[1].str() + "/" + m[2].str() + "/releases/download/" + m[3].str() + "/";
    if (m[4] == "latest.json") {
      return ReleaseDocument{manifest(version, release + package_name(version), bad_signature), "application/json"};
    }
    if (m[4] == package_name(version)) return package_document(version);
  }
  return std::nullopt;
}

}  // namespace quelto::tools
