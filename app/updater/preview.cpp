/*
 * Finds the newest release in the repository's releases feed and builds the address of its
 * latest.json manifest. resolve_preview fetches the feed with a size cap and maps each failure to
 * a check stage, which it logs with the elapsed time. It then reads the body with
 * read_releases_feed. resolve_preview_manifest_url picks the highest version among the entries'
 * tags. It accepts the manifest URL only when it is https, on the repository's host and port, and
 * under the repository's download path.
 */
#include "app/updater/preview.h"

#include "app/updater/failures.h"
#include "app/updater/http_client.h"
#include "app/updater/url.h"
#include "base/unicode.h"

namespace quelto::app::updater {

std::optional<ReleaseTag> release_tag_from_links(const std::vector<ReleaseFeedLink>& links,
                                                 const ReleaseRepository& repo) {
  // Only the first alternate link counts. A later one is never looked at, even when the first does
  // not match.
  const ReleaseFeedLink* alternate = nullptr;
  for (const auto& l : links) {
    if (l.rel == "alternate") {
      alternate = &l;
      break;
    }
  }
  if (alternate == nullptr) return std::nullopt;
  std::string_view href = alternate->href;
  while (!href.empty() && href.back() == '/') href.remove_suffix(1);
  const std::string prefix = repo.address() + "/releases/tag/";
  if (!href.starts_with(prefix)) return std::nullopt;
  const std::string_view tag = href.substr(prefix.size());
  auto version = parse_version_trimmed(tag);
  // An entry whose tag is no version is skipped by the caller; it does not fail the feed.
  if (!version) return std::nullopt;
  return ReleaseTag{std::string(tag), std::move(*version)};
}

std::variant<PreviewManifest, NoRelease, InvalidManifestUrl> resolve_preview_manifest_url(const ReleasesFeed& feed,
                                                                                         const ReleaseRepository& repo) {
  std::optional<ReleaseTag> best;
  for (const auto& entry : feed.entry) {
    auto tag = release_tag_from_links(entry.link, repo);
    if (!tag) continue;
    // Later entries win among equal versions.
    if (!best || compare_versions(tag->version, best->version) >= 0) best = std::move(tag);
  }
  if (!best) return NoRelease{};
  const std::string text = repo.address() + "/releases/download/" + best->tag + "/latest.json";
  auto url = parse_absolute_url(text);
  // The checks run on the parsed URL, so whatever the tag text contains, the result must still be
  // https, on the repository's host and port, and under its download path.
  if (!url || url->scheme != "https") return InvalidManifestUrl{};
  // The host test compares host and port, so a release host with a port can pass it.
  auto expected = parse_absolute_url(repo.address());
  if (!expected || url->host_port() != expected->host_port()) return InvalidManifestUrl{};
  if (!url->path.starts_with("/" + repo.owner + "/" + repo.name + "/releases/download/")) return InvalidManifestUrl{};
  return PreviewManifest{url->href(), best->tag};
}

std::variant<PreviewManifest, NoRelease, PreviewFailure> resolve_preview(const PreviewEnv& env) {
  base::Clock& clock = env.clock != nullptr ? *env.clock : base::default_clock();
  const auto start = clock.now();
  // Measured from the start of resolve_preview, and used both in failure lines and in the
  // no-release line.
  auto took_ms = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.now() - start).count();
  };
  auto fail = [&](CheckStage stage) {
    env.log(check_failure_line(stage, took_ms()));
    return PreviewFailure{std::string(check_failure_reply(stage))};
  };
  env.log("check.preview_resolve_start");
  // libcurl brings its own TLS backend: there is no provider to install.
  HttpGet get;
  get.url = env.repo.address() + "/releases.atom";
  get.headers = {"Accept: application/atom+xml"};
  get.user_agent = kFeedUserAgent;
  get.timeout = std::chrono::seconds(30);
  get.ca_file = env.ca_file;
  get.body_cap = kFeedBodyCap;
  auto response = http_get(get);
  if (!response) {
    // too_large and body_read count as a failed read of the feed, while send and timeout count as
    // a failed request.
    switch (response.error().kind) {
      case HttpFailure::client_build: return fail(CheckStage::client_build);
      case HttpFailure::body_read:
      case HttpFailure::too_large: return fail(CheckStage::releases_read);
      case HttpFailure::send:
      case HttpFailure::timeout: return fail(CheckStage::releases_request);
    }
  }
  // Only 4xx and 5xx fail here; any other status goes on to parsing.
  if (response->status >= 400 && response->status <= 599) return fail(CheckStage::releases_request);
  const std::string text = base::to_valid_utf8(
      std::string_view(reinterpret_cast<const char*>(response->body.data()), response->body.size()));
  auto feed = read_releases_feed(text);
  if (!feed) return fail(CheckStage::releases_parse);
  auto resolved = resolve_preview_manifest_url(*feed, env.repo);
  if (std::holds_alternative<NoRelease>(resolved)) {
    env.log("check.preview_resolved available=false took_ms=" + std::to_string(took_ms()));
    return NoRelease{};
  }
  if (std::holds_alternative<InvalidManifestUrl>(resolved)) return fail(CheckStage::manifest_url);
  auto manifest = std::get<PreviewManifest>(std::move(resolved));
  env.log("check.preview_resolved tag=" + manifest.tag + " asset=latest.json");
  return manifest;
}

}  // namespace quelto::app::updater
