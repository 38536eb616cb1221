/*
 * Parses small pieces of HTTP text by scanning string views: trimming spaces and tabs, decoding
 * percent escapes into bytes and then validating the whole result, matching one coding in a
 * comma-separated Accept-Encoding list, and pulling the bearer token and the bare media type out
 * of header values.
 */
#include "shell/url.h"

#include "base/ascii.h"
#include "base/hex.h"
#include "base/unicode.h"

namespace quelto::shell {
namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // An escape needs two characters after the percent sign, so "%" and "abc%4" fail here.
    if (i + 2 >= text.size()) return std::nullopt;
    const int hi = base::hex_digit_value(text[i + 1]);
    const int lo = base::hex_digit_value(text[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two hex digits give one byte, e.g. "%3A" gives 3 * 16 + 10 = 58, which is ':'.
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  // Validation runs on the decoded bytes, so a NUL or an invalid sequence fails whether it arrived
  // escaped or literal.
  if (out.find('\0') != std::string::npos || !base::is_valid_utf8(out)) return std::nullopt;
  return out;
}

bool accepts_encoding(std::string_view accept_encoding, std::string_view coding) {
  while (!accept_encoding.empty()) {
    const std::size_t comma = accept_encoding.find(',');
    std::string_view item = accept_encoding.substr(0, comma);
    accept_encoding = comma == std::string_view::npos ? std::string_view() : accept_encoding.substr(comma + 1);
    std::string_view name = item;
    std::string_view params;
    if (const std::size_t semi = item.find(';'); semi != std::string_view::npos) {
      name = item.substr(0, semi);
      params = item.substr(semi + 1);
    }
    // The first item whose name matches decides the result; for "BR;q=0.5" the name matches
    // case-insensitively and q = "0.5" is not all zeros and dots, so the coding is accepted.
    if (!base::equals_ignoring_ascii_case(trim(name), coding)) continue;
    params = trim(params);
    // Parameters are read only when they begin with q=; any other parameter leaves the coding
    // accepted.
    if (params.size() >= 2 && base::ascii_to_lower(params[0]) == 'q' && params[1] == '=') {
      // q=0, q=0.0, q=0.000 refuse the coding.
      std::string_view q = trim(params.substr(2));
      bool zero = !q.empty() && q[0] == '0';
      for (std::size_t k = 1; zero && k < q.size(); ++k) zero = q[k] == '.' || q[k] == '0';
      return !zero;
    }
    return true;
  }
  return false;
}

std::string_view bearer_token(std::string_view authorization) {
  authorization = trim(authorization);
  // The scheme needs a space after it, so "Bearer" alone and "Basic abc" both give empty; "bearer
  // abc " trims to "abc".
  if (authorization.size() < 7 || !base::equals_ignoring_ascii_case(authorization.substr(0, 7), "bearer ")) return {};
  return trim(authorization.substr(7));
}

std::string media_type(std::string_view content_type) {
  return base::ascii_to_lower(trim(content_type.substr(0, content_type.find(';'))));
}

}  // namespace quelto::shell
