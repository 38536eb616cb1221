// Feeds arbitrary bytes to the releases feed reader. What must hold whatever the bytes:
// nothing crashes, hangs on entities or reads out of bounds, and a feed that reads, written
// back as plain XML, reads as the same entries and links.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/updater/feed_reader.h"

namespace {

using namespace quelto::app::updater;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// Attribute text as XML needs it: the reader's character references make any text survive.
std::string attribute(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    if (c == '&' || c == '<' || c == '"' || c < 0x20) {
      out += "&#" + std::to_string(c) + ";";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string written(const ReleasesFeed& feed) {
  std::string xml = "<feed>";
  for (const ReleaseFeedEntry& entry : feed.entry) {
    xml += "<entry>";
    for (const ReleaseFeedLink& link : entry.link) {
      xml += "<link rel=\"" + attribute(link.rel) + "\" href=\"" + attribute(link.href) + "\"/>";
    }
    xml += "</entry>";
  }
  return xml + "</feed>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto feed = read_releases_feed(text);
  if (!feed) {
    check(!feed.error().message.empty());
    return 0;
  }
  const auto again = read_releases_feed(written(*feed));
  check(again.has_value() && *again == *feed);
  return 0;
}
