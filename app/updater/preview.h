#pragma once
// The preview channel: the newest tagged release of the releases feed, and the address of
// its "latest.json" manifest asset.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/updater/feed_reader.h"
#include "app/updater/version.h"
#include "base/clock.h"

namespace quelto::app::updater {

inline constexpr const char* kFeedUserAgent = "Quelto-Windows-Updater";

struct ReleaseRepository {
  std::string host;  // may carry ":port"
  std::string owner;
  std::string name;

  std::string address() const { return "https://" + host + "/" + owner + "/" + name; }
};

struct ReleaseTag {
  std::string tag;
  Version version;
};

std::optional<ReleaseTag> release_tag_from_links(const std::vector<ReleaseFeedLink>& links,
                                                 const ReleaseRepository& repo);

struct PreviewManifest {
  std::string url;
  std::string tag;
};
struct NoRelease {};
struct InvalidManifestUrl {};
std::variant<PreviewManifest, NoRelease, InvalidManifestUrl> resolve_preview_manifest_url(const ReleasesFeed& feed,
                                                                                         const ReleaseRepository& repo);

struct PreviewEnv {
  ReleaseRepository repo;
  std::function<void(std::string)> log;  // updater lines, without the "updater." prefix
  base::Clock* clock = nullptr;
  std::string ca_file;
};

// The manifest address, no release, or the failure text (its line already written).
struct PreviewFailure {
  std::string reply;
};
std::variant<PreviewManifest, NoRelease, PreviewFailure> resolve_preview(const PreviewEnv& env);

}  // namespace quelto::app::updater
