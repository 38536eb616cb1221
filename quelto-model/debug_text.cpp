/*
 * Builds debug text by appending to one string. The constructor writes the name; each field call
 * adds ` { ` before the first field and `, ` before later ones. finish closes with ` }` only if a
 * field was added, so a record without fields prints its bare name.
 */
#include "quelto-model/debug_text.h"

namespace quelto::model {

DebugStruct::DebugStruct(std::string_view name) : out_(name) {}

void DebugStruct::begin_field(std::string_view name) {
  out_ += has_fields_ ? ", " : " { ";
  has_fields_ = true;
  out_ += name;
  out_ += ": ";
}

DebugStruct& DebugStruct::raw(std::string_view name, std::string_view value) {
  begin_field(name);
  out_ += value;
  return *this;
}

DebugStruct& DebugStruct::text(std::string_view name, std::string_view value) {
  return raw(name, debug_quoted(value));
}

DebugStruct& DebugStruct::text(std::string_view name, const std::optional<std::string>& value) {
  return raw(name, value ? "Some(" + debug_quoted(*value) + ")" : std::string("None"));
}

DebugStruct& DebugStruct::boolean(std::string_view name, bool value) {
  return raw(name, value ? "true" : "false");
}

DebugStruct& DebugStruct::number(std::string_view name, std::uint64_t value) {
  return raw(name, std::to_string(value));
}

std::string DebugStruct::finish() && {
  out_ += has_fields_ ? " }" : "";
  return std::move(out_);
}

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace quelto::model
