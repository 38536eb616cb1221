/*
 * Parses absolute URLs into scheme, userinfo, host, port, path, query and fragment, and writes
 * them back as text. parse_absolute_url cleans the input and takes the scheme. It then cuts the
 * fragment and query off the end. What remains is read either as an authority with a normalised
 * path, for special schemes and "//" forms, or as an opaque path. Each part is percent-encoded
 * with its own set. href reassembles the parts, so the updater can edit the serialised form and
 * parse it again.
 */
#include "app/updater/url.h"

#include <charconv>
#include <vector>

#include "base/ascii.h"

namespace quelto::app::updater {
namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return host.back() == ']' && host.size() > 2;
  for (unsigned char c : host) {
    if (c <= 0x20 || c == 0x7F) return false;
    if (std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos) return false;
  }
  return true;
}

// Trims leading and trailing C0 controls and spaces, and removes tabs and newlines, as the parser does.
std::string preprocess(std::string_view in) {
  while (!in.empty() && static_cast<unsigned char>(in.front()) <= 0x20) in.remove_prefix(1);
  while (!in.empty() && static_cast<unsigned char>(in.back()) <= 0x20) in.remove_suffix(1);
  std::string out;
  for (char c : in) {
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  }
  return out;
}

// Resolves "." and ".." segments of an absolute path.
std::string normalise_path(std::string_view path) {
  // Expects a path that starts with "/": /a/./b/../c gives /a/c, /a/.. collapses to /, and /a/b/
  // keeps its empty last segment and stays /a/b/.
  std::string out;
  std::size_t i = 1;  // past the leading "/"
  std::vector<std::string> stack;
  bool trailing = false;
  while (i <= path.size()) {
    const auto next = path.find('/', i);
    const std::string_view seg = path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i);
    const bool last = next == std::string_view::npos;
    if (seg == "..") {
      if (!stack.empty()) stack.pop_back();
      trailing = last;
    } else if (seg == ".") {
      trailing = last;
    } else {
      stack.emplace_back(seg);
      trailing = false;
    }
    if (last) break;
    i = next + 1;
  }
  for (const auto& s : stack) out += "/" + s;
  if (trailing || out.empty()) out += "/";
  return out;
}

}  // namespace

std::string percent_encode(std::string_view s, std::string_view set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7F || set.find(static_cast<char>(c)) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Url::host_port() const { return port ? host + ":" + std::to_string(*port) : host; }

std::string Url::href() const {
  std::string s = scheme + ":";
  if (!opaque) {
    s += "//";
    if (!userinfo.empty()) s += userinfo + "@";
    s += host_port();
  }
  s += path;
  if (query) s += "?" + *query;
  if (fragment) s += "#" + *fragment;
  return s;
}

std::optional<Url> parse_absolute_url(std::string_view raw) {
  const std::string text = preprocess(raw);
  std::string_view s = text;
  const auto colon = s.find(':');
  // No colon, or a colon in first place, means no scheme and so no absolute URL.
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  Url url;
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = s[i];
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool ok = alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
    if (!ok) return std::nullopt;
    url.scheme += base::ascii_to_lower(c);
  }
  s.remove_prefix(colon + 1);
  const bool special = is_special(url.scheme);

  // The fragment and query come off the end first.
  if (const auto hash = s.find('#'); hash != std::string_view::npos) {
    url.fragment = percent_encode(s.substr(hash + 1), " \"<>`");
    s = s.substr(0, hash);
  }
  // The query is taken at the first ? of what precedes the fragment; special schemes also encode
  // the single quote.
  if (const auto q = s.find('?'); q != std::string_view::npos) {
    url.query = percent_encode(s.substr(q + 1), special ? " \"#<>'" : " \"#<>");
    s = s.substr(0, q);
  }

  std::string rest(s);
  if (special) {
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
  }
  std::string_view r = rest;
  // Special schemes read an authority even without //, and any number of leading slashes (or
  // backslashes) is skipped.
  if (special || r.starts_with("//")) {
    while (!r.empty() && r.front() == '/') r.remove_prefix(1);
    const auto slash = r.find('/');
    std::string_view authority = r.substr(0, slash);
    r = slash == std::string_view::npos ? std::string_view() : r.substr(slash);
    // The last @ splits userinfo from host, so an @ inside the userinfo stays in it.
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    const auto close = authority.rfind(']');
    const auto port_colon = authority.rfind(':');
    // A colon inside a bracketed host is not a port separator; only one after the closing ]
    // counts.
    if (port_colon != std::string_view::npos && (close == std::string_view::npos || port_colon > close)) {
      host = authority.substr(0, port_colon);
      const std::string_view port = authority.substr(port_colon + 1);
      if (!port.empty()) {
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // Trailing characters, overflow or a value above 65535 reject the whole URL.
        if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return std::nullopt;
        if (default_port(url.scheme) != value) url.port = static_cast<std::uint16_t>(value);
      }
    }
    for (char c : host) url.host += special ? base::ascii_to_lower(c) : c;
    // file URLs and non-special ones skip the host check and may have an empty host.
    if (special && url.scheme != "file" && !valid_host(url.host)) return std::nullopt;
    url.path = r.empty() ? (special ? "/" : "") : normalise_path(percent_encode(r, " \"#<>?`{}"));
  } else {
    url.opaque = true;
    url.path = percent_encode(r, "");
  }
  return url;
}

}  // namespace quelto::app::updater
