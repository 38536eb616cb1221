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

}  // namespace quelto::winport
