#pragma once
// The release manifest as the updater reads it, its evaluation for this platform and
// version, and the publication date in the reply's text form.

#include <optional>
#include <string>
#include <string_view>

#include "app/updater/version.h"
#include "base/json/value.h"
#include "base/result.h"

namespace quelto::app::updater {

struct ReleaseManifest {
  Version version;
  std::optional<std::string> notes;
  std::optional<std::string> date;  // the reply's text form of pub_date
  const base::json::Value* platforms = nullptr;  // into the parsed document
  std::optional<std::string> url;
  std::optional<std::string> signature;
};

// A valid manifest from a parsed JSON document (which must outlive the result); the
// failure text is the facility's own and is never shown.
base::Expected<ReleaseManifest, std::string> read_release_manifest(const base::json::Value& doc);

struct ManifestEvaluation {
  bool newer = false;
  std::string version;  // normalised
  std::string url;
  std::string signature;
};

// Looks up "windows-x86_64-<kind>" then "windows-x86_64" (only the latter for an empty
// kind), or the top-level url and signature without `platforms`; then the version test.
// The lookup comes first: a missing entry fails even for a version that is not newer.
base::Expected<ManifestEvaluation, std::string> evaluate_manifest(const ReleaseManifest& manifest, const Version& running,
                                                   std::string_view installer_kind);

// RFC 3339 text to "2025-03-01 8:05:09.0 +00:00:00"; none when it is not RFC 3339.
std::optional<std::string> format_pub_date(std::string_view rfc3339);

}  // namespace quelto::app::updater
