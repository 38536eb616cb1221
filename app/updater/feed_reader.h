#pragma once
// The releases feed of the release host (an Atom document), read into the few fields the
// preview channel needs: the links of each entry. Everything else in the feed is skipped.
//
// The feed comes from the network, so the reader is strict about what XML may do to it: a
// document type declaration is refused (it could define entities or pull in outside text),
// and no entity beyond XML's own five and character references is expanded.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quelto::app::updater {

// The most feed text the caller reads from the response; a longer body is a failed read (the
// feed of a release host is a few dozen kilobytes).
inline constexpr std::size_t kFeedBodyCap = 2 * 1024 * 1024;

// One link element of an entry: its rel and href attributes, both required.
struct ReleaseFeedLink {
  std::string rel;
  std::string href;

  friend bool operator==(const ReleaseFeedLink&, const ReleaseFeedLink&) = default;
};

// One entry element: its link elements in document order.
struct ReleaseFeedEntry {
  std::vector<ReleaseFeedLink> link;

  friend bool operator==(const ReleaseFeedEntry&, const ReleaseFeedEntry&) = default;
};

// The root element (of any name): its entry elements in document order.
struct ReleasesFeed {
  std::vector<ReleaseFeedEntry> entry;

  friend bool operator==(const ReleasesFeed&, const ReleasesFeed&) = default;
};

// Reads the feed text. Elements and attributes are matched by local name (a namespace prefix
// is ignored). Fails, with a text naming the problem, on malformed XML, a document without an
// element, a DOCTYPE, an entity reference other than XML's own, entries (or the links of one
// entry) split into two runs by another element ("duplicate field"), and a link without rel
// or href ("missing field `@rel`" / "`@href`", rel tested first). No partial result is given.
base::Result<ReleasesFeed> read_releases_feed(std::string_view text);

}  // namespace quelto::app::updater
