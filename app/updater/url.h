#pragma once
// The subset of the WHATWG URL parser the updater needs: absolute URLs, their scheme, host,
// port and path, and their serialised form (which writes braces in a path percent-encoded,
// the reason the placeholders are replaced in both forms).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quelto::app::updater {

struct Url {
  std::string scheme;  // lower case, without ":"
  std::string userinfo;  // "user:pass" as written, without "@"
  std::string host;    // lower case for special schemes; empty for opaque URLs
  std::optional<std::uint16_t> port;  // none: the scheme's default (or none given)
  std::string path;    // percent-encoded; "/" at least for special schemes
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool opaque = false;  // a non-special URL without "//" (mailto:x)

  // The serialised form (href).
  std::string href() const;
  // host, with ":port" when a port is set.
  std::string host_port() const;
};

// `s` with each byte below 0x20, from 0x7F up, and of `set` written as %XX (upper case).
std::string percent_encode(std::string_view s, std::string_view set);

// Parses an absolute URL; none when it is not one (no scheme, no host for a special scheme,
// a bad port or host).
std::optional<Url> parse_absolute_url(std::string_view text);

}  // namespace quelto::app::updater
