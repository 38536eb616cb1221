#pragma once
// The strict JSON reader. A text is exactly one RFC 8259 value followed only by
// whitespace (space, tab, line feed, carriage return); nesting stops at 128 levels; a
// byte-order mark is not skipped (the readers that allow one strip it first with the
// helpers below). Errors end with " at line L column C", the position where reading
// stopped.

#include <string>
#include <string_view>

#include "base/json/tape.h"
#include "base/json/value.h"
#include "base/result.h"

namespace quelto::base::json {

inline constexpr std::size_t max_depth = 128;

// The text as one generic value; a repeated key keeps its last value.
Expected<Value, std::string> parse(std::string_view text);

// The text as a token tape for the record decoders (record.h). Never fails: a fault is
// the tape's last token.
Tape tokenize(std::string_view text);

// Removes one leading EF BB BF when the text holds at least 3 bytes (settings.json).
std::string_view strip_utf8_bom(std::string_view text);
// Removes every leading U+FEFF, however many.
std::string_view strip_leading_feff(std::string_view text);

}  // namespace quelto::base::json
