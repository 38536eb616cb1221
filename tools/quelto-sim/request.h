#pragma once
// How quelto-sim turns its command line into one control request: either a raw JSON
// object, or an op name followed by key=value members. A value that reads as JSON (true,
// 1500, null, [..], {..}, "quoted") is taken as that JSON; anything else is a string, so
// path=/tmp/a.json and name=Local\Quelto-GracefulExit need no quoting. To send digits or
// true as a string, quote them as JSON: remote='"1"'.

#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::sim_client {

// The request line (compact JSON, without the newline), or a usage error.
base::Expected<std::string, std::string> build_request(std::span<const std::string_view> args);

}  // namespace quelto::sim_client
