// The address rules of the Home Assistant check: an absolute address parsed as the URL
// Standard parses the special schemes http and https (host, port and path; credentials,
// query and fragment are found so they can be refused), then the probe path.

#include <arpa/inet.h>
#include <unicode/uidna.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/integrations/home_assistant.h"
#include "base/unicode.h"

namespace quelto::app::integrations {

namespace {

// This message goes with text that cannot be parsed as an address.
constexpr const char* kHaNotAnAddress = "请输入完整的 http:// 或 https:// 地址";
// This message goes with well-formed addresses that are refused: another scheme, credentials, a
// query or a fragment.
constexpr const char* kHaNotAllowed = "请填写不含账号、令牌或查询参数的 Home Assistant 地址";

bool url_is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool url_is_digit(char c) { return c >= '0' && c <= '9'; }
bool url_is_hex(char c) { return url_is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
char url_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Meaningful only for characters that pass url_is_hex.
int url_hex_value(char c) {
  if (url_is_digit(c)) return c - '0';
  return url_lower(c) - 'a' + 10;
}

// Incomplete or non-hex escapes are kept literally. For example, "a%41" becomes "aA", while "%4"
// stays "%4".
std::string url_percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && url_is_hex(s[i + 1]) && url_is_hex(s[i + 2])) {
      out.push_back(static_cast<char>(url_hex_value(s[i + 1]) * 16 + url_hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The path percent-encode set: C0 controls, space, '"', '#', '<', '>', '?', '`', '{', '}'
// and everything above '~'.
bool url_in_path_encode_set(unsigned char c) {
  // Space falls under `c < 0x21`. Every byte of a multi-byte UTF-8 character falls under `c >
  // 0x7E`, so each byte is escaped separately.
  return c < 0x21 || c > 0x7E || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}

// For example, "a b" becomes "a%20b". The hex digits are uppercase, and '%' is not in the set, so
// existing escapes pass through unchanged.
std::string url_percent_encode_path(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : segment) {
    const auto c = static_cast<unsigned char>(ch);
    if (url_in_path_encode_set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool url_ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (url_lower(a[i]) != url_lower(b[i])) return false;
  }
  return true;
}

// Dot segments also match their percent-encoded forms in either case, such as "%2E" or ".%2e".
bool url_is_single_dot(std::string_view s) { return s == "." || url_ascii_iequals(s, "%2e"); }
bool url_is_double_dot(std::string_view s) {
  return s == ".." || url_ascii_iequals(s, ".%2e") || url_ascii_iequals(s, "%2e.") || url_ascii_iequals(s, "%2e%2e");
}

// One IPv4 number of the URL Standard: decimal, 0x hexadecimal or 0-led octal.
std::optional<std::uint64_t> url_ipv4_number(std::string_view part) {
  // An empty part is not a number, so "1..2" is refused.
  if (part.empty()) return std::nullopt;
  int radix = 10;
  // The prefix decides the radix. For example, "0x" alone is 0, "0" alone is decimal 0, "010" is 8
  // and "09" is refused.
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : part) {
    int digit = 0;
    if (radix == 16 && url_is_hex(c)) {
      digit = url_hex_value(c);
    } else if (radix == 10 && url_is_digit(c)) {
      digit = c - '0';
    } else if (radix == 8 && c >= '0' && c <= '7') {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    value = value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(digit);
    // Stopping early keeps the value from overflowing 64 bits; anything this large fails every
    // later range check anyway.
    if (value > 0xFFFFFFFFull * 256) return value;  // far out of range already; stop growing
  }
  return value;
}

// The result always has at least one part. For example, "a..b" gives "a", "", "b", and an empty
// string gives one empty part.
std::vector<std::string_view> url_split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Whether the host's last label is a number, which makes the host an IPv4 address.
bool url_ends_in_number(std::string_view host) {
  // One trailing dot is ignored, so for "10.0.0.1." the last label is "1". Only the last label is
  // looked at, so "foo.1" goes to the IPv4 parser and is refused there.
  std::vector<std::string_view> labels = url_split(host, '.');
  if (labels.back().empty()) {
    if (labels.size() == 1) return false;
    labels.pop_back();
  }
  const std::string_view last = labels.back();
  if (!last.empty() && last.find_first_not_of("0123456789") == std::string_view::npos) return true;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return last.substr(2).find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
  }
  return false;
}

std::optional<std::string> url_parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = url_split(host, '.');
  // One trailing dot is dropped, and more than four numbers are refused.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = url_ipv4_number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  const std::size_t n = numbers.size();
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - n)))) return std::nullopt;
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < n; ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool url_is_forbidden_domain_byte(unsigned char c) {
  switch (c) {
    case '#': case '%': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|': return true;
    // Control bytes, space and DEL are forbidden along with the listed punctuation.
    default: return c <= 0x20 || c == 0x7F;
  }
}

// Domain to ASCII (UTS #46, non-transitional, hyphens unchecked) for a host with letters
// outside ASCII; ASCII hosts are url_lower-cased.
std::optional<std::string> url_domain_to_ascii(const std::string& domain) {
  bool ascii = true;
  for (char c : domain) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  // ASCII hosts get no IDNA check at all, only lowercasing.
  if (ascii) {
    std::string out;
    for (char c : domain) out.push_back(url_lower(c));
    return out;
  }
  if (!base::is_valid_utf8(domain)) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  UIDNA* idna = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
  if (U_FAILURE(status)) return std::nullopt;
  // The buffer allows four output bytes per input byte plus 64. A longer result leaves a failing
  // status, and the host is refused.
  std::string out(domain.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  const int32_t length = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                                static_cast<int32_t>(out.size()), &info, &status);
  uidna_close(idna);
  constexpr std::uint32_t kHyphenErrors = UIDNA_ERROR_LEADING_HYPHEN | UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Hyphen placement errors are ignored; any other IDNA error refuses the host.
  if (U_FAILURE(status) || (info.errors & ~kHyphenErrors) != 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

std::optional<std::string> url_parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // A bracketed host is parsed by inet_pton and printed back by inet_ntop in its compressed form.
  // For example, "[0:0:0:0:0:0:0:1]" becomes "[::1]".
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    const std::string inner(input.substr(1, input.size() - 2));
    in6_addr address{};
    if (::inet_pton(AF_INET6, inner.c_str(), &address) != 1) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(AF_INET6, &address, text, sizeof text) == nullptr) return std::nullopt;
    std::string host = "[";
    host.append(text).push_back(']');
    return host;
  }
  // Percent-decoding happens before the domain conversion, so an escape that decodes to a
  // forbidden byte such as '/' is caught by the loop below.
  auto domain = url_domain_to_ascii(url_percent_decode(input));
  if (!domain || domain->empty()) return std::nullopt;
  for (char c : *domain) {
    if (url_is_forbidden_domain_byte(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (url_ends_in_number(*domain)) return url_parse_ipv4(*domain);
  return domain;
}

// The URL Standard's path of a special address, from the text after the authority.
std::string url_parse_path(std::string_view input) {
  std::vector<std::string> segments;
  // A non-empty input always starts with '/' or '\', because the authority ends at one of those
  // (or '?' or '#', which leave the input empty). substr(1) drops that first separator.
  if (input.empty()) return "/";
  std::string text(input);
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  std::vector<std::string_view> parts = url_split(std::string_view(text).substr(1), '/');
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    if (url_is_double_dot(parts[i])) {
      if (!segments.empty()) segments.pop_back();
      // A dot segment at the end leaves an empty segment, so the path keeps its trailing slash.
      // For example, "/a/b/../c" gives "/a/c", "/a/.." gives "/", and "/a//b" keeps its empty
      // segment.
      if (last) segments.emplace_back();
    } else if (url_is_single_dot(parts[i])) {
      if (last) segments.emplace_back();
    } else {
      segments.push_back(url_percent_encode_path(parts[i]));
    }
  }
  std::string path;
  for (const std::string& s : segments) path += "/" + s;
  return path.empty() ? "/" : path;
}

}  // namespace

base::Expected<std::string, std::string> normalize_home_assistant_address(std::string_view entered) {
  std::string text = base::unicode_trim(entered);
  // The URL Standard's own clean-up: C0 controls and spaces at both ends, tabs and line
  // breaks anywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.erase(text.begin());
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.pop_back();
  std::erase_if(text, [](char c) { return c == '\t' || c == '\n' || c == '\r'; });

  // Scheme.
  std::size_t i = 0;
  if (text.empty() || !url_is_alpha(text[0])) return base::fail(std::string(kHaNotAnAddress));
  while (i < text.size() && (url_is_alpha(text[i]) || url_is_digit(text[i]) || text[i] == '+' || text[i] == '-' ||
                             text[i] == '.')) {
    ++i;
  }
  if (i >= text.size() || text[i] != ':') return base::fail(std::string(kHaNotAnAddress));
  std::string scheme;
  for (char c : std::string_view(text).substr(0, i)) scheme.push_back(url_lower(c));
  // Any other scheme is an address, just not one this check may probe.
  if (scheme != "http" && scheme != "https") return base::fail(std::string(kHaNotAllowed));
  std::string_view rest = std::string_view(text).substr(i + 1);
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);

  // Authority: credentials, host, port.
  const std::size_t authority_end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, authority_end);
  rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  bool credentials = false;
  // Splitting at the last '@' keeps an '@' inside a password in the userinfo. An empty user and
  // password, as in "@host" or ":@host", is dropped without refusal.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = authority.substr(0, at);
    const std::size_t colon = userinfo.find(':');
    credentials = !userinfo.substr(0, colon).empty() ||
                  (colon != std::string_view::npos && !userinfo.substr(colon + 1).empty());
    authority = authority.substr(at + 1);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  {
    std::size_t search_from = 0;
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      if (close == std::string_view::npos) return base::fail(std::string(kHaNotAnAddress));
      // Starting the colon search at ']' keeps the colons inside an IPv6 address from being taken
      // as the port separator.
      search_from = close;
    }
    if (const std::size_t colon = authority.find(':', search_from); colon != std::string_view::npos) {
      host_text = authority.substr(0, colon);
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  auto host = url_parse_host(host_text);
  if (!host) return base::fail(std::string(kHaNotAnAddress));
  std::string port;
  // An empty port, as in "host:", means the default port. Leading zeros are accepted, so "08123"
  // gives 8123.
  if (has_port && !port_text.empty()) {
    if (port_text.find_first_not_of("0123456789") != std::string_view::npos) {
      return base::fail(std::string(kHaNotAnAddress));
    }
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), value);
    // Very long digit strings make from_chars report out of range and are refused like any value
    // above 65535.
    if (ec != std::errc() || value > 65535) return base::fail(std::string(kHaNotAnAddress));
    const std::uint32_t default_port = scheme == "http" ? 80 : 443;
    if (value != default_port) port = ":" + std::to_string(value);
  }

  // Path, query, fragment.
  const std::size_t fragment_at = rest.find('#');
  const bool fragment = fragment_at != std::string_view::npos;
  const std::string_view before_fragment = rest.substr(0, fragment_at);
  const std::size_t query_at = before_fragment.find('?');
  const bool query = query_at != std::string_view::npos;
  std::string path = url_parse_path(before_fragment.substr(0, query_at));

  // The refusals come after the whole parse, so a bad host or port reports kHaNotAnAddress even
  // when a query is also present. An empty "?" or "#" still refuses.
  if (credentials || query || fragment) return base::fail(std::string(kHaNotAllowed));
  while (!path.empty() && path.back() == '/') path.pop_back();
  return scheme + "://" + *host + port + path + "/api/";
}

}  // namespace quelto::app::integrations
