#pragma once
// Small text helpers of the shell's HTTP side.

#include <optional>
#include <string>
#include <string_view>

namespace quelto::shell {

// Decodes %XY escapes. nullopt when an escape is malformed or the result is not valid
// UTF-8 or holds a NUL; "+" stays "+" (this is a path, not a form).
std::optional<std::string> percent_decode(std::string_view text);

// Whether an Accept-Encoding header admits `coding` (a listed token whose q is not 0).
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding);

// The token of an "Authorization: Bearer <token>" header value; empty when it has none.
std::string_view bearer_token(std::string_view authorization);

// The media type of a Content-Type value, without parameters, lower-cased.
std::string media_type(std::string_view content_type);

}  // namespace quelto::shell
