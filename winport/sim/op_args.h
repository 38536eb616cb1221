#pragma once
// A control op's request members, decoded through the record layer into the op's own
// argument record (declared with its json_schema beside the op).

#include <string>
#include <string_view>

#include "base/json/record.h"
#include "base/json/value.h"
#include "base/result.h"

namespace quelto::winport {

// The op's members, or the decoder's error after the op's name.
template <class Args>
base::Expected<Args, std::string> op_args(std::string_view op, const base::json::Value& request) {
  auto args = base::json::decode_value<Args>(request);
  if (!args) return base::fail(std::string(op) + ": " + args.error());
  return args;
}

// The members of an op that takes none (any member is refused).
struct NoArgs {};
constexpr auto json_schema(base::json::Type<NoArgs>) {
  return base::json::record<NoArgs>("no arguments").without_sequence_form();
}

// An argument the record layer accepted but the op cannot: `op: "key" expected`.
inline std::string bad_arg(std::string_view op, std::string_view key, std::string_view expected) {
  return std::string(op) + ": \"" + std::string(key) + "\" " + std::string(expected);
}

}  // namespace quelto::winport
