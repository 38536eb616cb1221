/*
 * Turns the bytes of an HTTP/1.x request head into a RequestHead, or into a HeadError carrying the
 * status to answer. find_head_end is called as bytes arrive, to find the blank line that ends the
 * head within `limits.max_bytes`. parse_request_head then checks the request line and each field
 * line, refusing at the first fault, and records the framing facts: content length, keep-alive and
 * expect-continue. The RequestHead accessors and query_parameter read the target and the kept
 * fields afterwards.
 */
#include "shell/http_head.h"

#include <algorithm>
#include <limits>

#include "base/ascii.h"
#include "shell/url.h"

namespace quelto::shell {
namespace {

constexpr std::string_view kEndOfHead = "\r\n\r\n";

// RFC 9110 tchar.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// An empty string is not a token, so an empty method or header name is refused.
bool is_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char); }

// A field value's bytes: visible ASCII, space, tab and any byte of 0x80 and above.
bool is_value_char(char c) {
  // Casting to unsigned makes bytes of 0x80 and above pass whatever the signedness of char; only
  // controls other than tab, and DEL, fail.
  const auto u = static_cast<unsigned char>(c);
  return u == '\t' || (u >= 0x20 && u != 0x7f);
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

base::Unexpected<HeadError> refuse(int status, std::string reason) { return base::fail(HeadError{status, std::move(reason)}); }

// Whether the comma-separated list `value` holds `token` (ASCII case ignored).
bool list_has(std::string_view value, std::string_view token) {
  // Each element is trimmed before comparing: for "keep-alive, Close" and "close", "keep-alive"
  // misses, then " Close" trims to "Close" and matches.
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    if (base::equals_ignoring_ascii_case(trim_ows(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

base::Expected<std::uint64_t, HeadError> content_length_of(std::string_view digits) {
  // Digits only: no sign, no list ("5, 5"), no white space inside.
  if (digits.empty() || digits.size() > 15 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return refuse(400, "malformed Content-Length");
  }
  std::uint64_t n = 0;
  for (char c : digits) n = n * 10 + static_cast<std::uint64_t>(c - '0');
  return n;
}

}  // namespace

// Everything before the first '?': for "/a?b?c" the path is "/a" and query() gives "b?c".
std::string_view RequestHead::path() const {
  const std::string_view t = target;
  return t.substr(0, t.find('?'));
}

std::string_view RequestHead::query() const {
  const std::string_view t = target;
  const std::size_t q = t.find('?');
  return q == std::string_view::npos ? std::string_view() : t.substr(q + 1);
}

std::size_t RequestHead::count(std::string_view name) const {
  return static_cast<std::size_t>(std::count_if(headers.begin(), headers.end(), [&](const HttpHeader& h) {
    return base::equals_ignoring_ascii_case(h.name, name);
  }));
}

// The first matching field wins; an absent field and one with an empty value both give an empty
// view, so use count() to tell them apart.
std::string_view RequestHead::value(std::string_view name) const {
  for (const auto& h : headers) {
    if (base::equals_ignoring_ascii_case(h.name, name)) return h.value;
  }
  return {};
}

base::Expected<std::size_t, HeadError> find_head_end(std::string_view received, std::size_t from,
                                                     const HeadLimits& limits) {
  // Step back so an end split across two reads is found.
  from = from >= kEndOfHead.size() - 1 ? from - (kEndOfHead.size() - 1) : 0;
  // The search is capped at `max_bytes`, so an end lying past the cap is never found.
  const std::string_view window = received.substr(0, std::min(received.size(), limits.max_bytes));
  if (from < window.size()) {
    if (const std::size_t at = window.find(kEndOfHead, from); at != std::string_view::npos) {
      return at + kEndOfHead.size();
    }
  }
  // Zero means "read more"; it cannot be a real end, since any end is at least 4.
  if (received.size() < limits.max_bytes) return std::size_t{0};
  // With no CRLF inside the cap, the request line alone filled it, hence 414 rather than 431.
  if (window.find("\r\n") == std::string_view::npos) return refuse(414, "request line too long");
  return refuse(431, "request head too large");
}

base::Expected<RequestHead, HeadError> parse_request_head(std::string_view head, const HeadLimits& limits) {
  if (head.size() > limits.max_bytes) return refuse(431, "request head too large");
  if (!head.ends_with(kEndOfHead)) return refuse(400, "incomplete request head");
  head.remove_suffix(2);  // each line now ends with its own CRLF

  RequestHead out;
  // After the trim `head` still ends in CRLF, so `line_end`, and `end` in the loop, are never
  // npos.
  const std::size_t line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const std::size_t sp1 = line.find(' ');
  const std::size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  // Exactly two spaces are allowed: a missing part or an extra space is refused.
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos) {
    return refuse(400, "malformed request line");
  }
  const std::string_view method = line.substr(0, sp1);
  const std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view version = line.substr(sp2 + 1);
  if (!is_token(method)) return refuse(400, "malformed method");
  // Origin-form only: no absolute URLs, no "*", nothing outside visible ASCII.
  if (target.empty() || target.front() != '/' ||
      !std::all_of(target.begin(), target.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
    return refuse(400, "malformed request target");
  }
  // The shape is checked before the version is supported: "HTTP/2.0" gets 505, "HTTP/1.10" gets
  // 400.
  if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.' || version[5] < '0' ||
      version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return refuse(400, "malformed HTTP version");
  }
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return refuse(505, "HTTP version not supported");
  out.method = method;
  out.target = target;
  out.minor_version = version[7] - '0';

  bool close = false;
  bool has_length = false;
  std::size_t at = line_end + 2;
  while (at < head.size()) {
    const std::size_t end = head.find("\r\n", at);
    const std::string_view field = head.substr(at, end - at);
    at = end + 2;
    // This is checked before adding, so field number `max_headers` + 1 is refused.
    if (out.headers.size() == limits.max_headers) return refuse(431, "too many header fields");
    // An empty field means a blank line inside the head, which is refused.
    if (field.empty()) return refuse(400, "malformed header line");
    if (field.front() == ' ' || field.front() == '\t') return refuse(400, "folded header line");
    const std::size_t colon = field.find(':');
    if (colon == std::string_view::npos) return refuse(400, "malformed header line");
    const std::string_view name = field.substr(0, colon);
    if (!is_token(name)) return refuse(400, "malformed header name");
    const std::string_view value = trim_ows(field.substr(colon + 1));
    if (!std::all_of(value.begin(), value.end(), is_value_char)) return refuse(400, "malformed header value");

    if (base::equals_ignoring_ascii_case(name, "Content-Length")) {
      if (has_length) return refuse(400, "repeated Content-Length");
      auto length = content_length_of(value);
      if (!length) return base::fail(length.error());
      out.content_length = *length;
      has_length = true;
    } else if (base::equals_ignoring_ascii_case(name, "Transfer-Encoding")) {
      // Any Transfer-Encoding is refused, whatever its value and even beside a Content-Length.
      return refuse(411, "a request body needs a Content-Length; chunked bodies are not taken");
    } else if (base::equals_ignoring_ascii_case(name, "Connection")) {
      close = close || list_has(value, "close");
    } else if (base::equals_ignoring_ascii_case(name, "Expect")) {
      if (!base::equals_ignoring_ascii_case(value, "100-continue")) return refuse(417, "unsupported expectation");
      out.expect_continue = true;
    }
    // Framing fields stay in `headers` too, so handlers and count() see them.
    out.headers.push_back(HttpHeader{std::string(name), std::string(value)});
  }
  // HTTP/1.0 is never kept alive, even with "Connection: keep-alive".
  out.keep_alive = out.minor_version == 1 && !close;
  return out;
}

std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const std::size_t eq = pair.find('=');
    // Names match exactly: case-sensitive and not decoded. A pair with no '=' gives an empty value
    // ("b" in "a=1&b").
    if (pair.substr(0, eq) != name) continue;
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // '+' becomes a space before decoding, so "1+2" gives "1 2" while "%2B" still decodes to '+'.
    std::replace(value.begin(), value.end(), '+', ' ');
    return percent_decode(value);
  }
  return std::nullopt;
}

}  // namespace quelto::shell
