/*
 * Builds one compact JSON control request line from the command line: a single raw JSON object, or
 * an op followed by key=value members. The result must carry a non-empty "op" string, and relative
 * client paths are resolved before the line is written.
 */
#include "tools/quelto-sim/request.h"

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "tools/quelto-sim/remote_requests.h"

namespace quelto::sim_client {

namespace json = base::json;

base::Expected<std::string, std::string> build_request(std::span<const std::string_view> args) {
  if (args.empty()) return base::fail(std::string("no op given"));
  json::Object request;
  const std::string_view first = args.front();
  if (first.starts_with("{")) {
    if (args.size() > 1) return base::fail(std::string("a raw JSON request takes no further arguments"));
    auto raw = json::parse(first);
    if (!raw) return base::fail("the request is not valid JSON: " + raw.error());
    if (!raw->is_object()) return base::fail(std::string("the request must be a JSON object"));
    request = *raw->as_object();
  } else {
    // The op is args[0], so members start after it.
    for (const std::string_view arg : args.subspan(1)) {
      const auto eq = arg.find('=');
      // The split is at the first '=', so "title=a=b" gives key title and value "a=b"; a missing
      // '=' or an empty key is a usage error.
      if (eq == std::string_view::npos || eq == 0) {
        return base::fail("expected key=value, got \"" + std::string(arg) + "\"");
      }
      const std::string_view text = arg.substr(eq + 1);
      auto as_json = json::parse(text);
      request.set(std::string(arg.substr(0, eq)), as_json ? std::move(*as_json) : json::Value(text));
    }
    request.set("op", first);
  }
  const json::Value* op = request.find("op");
  if (op == nullptr || !op->is_string() || op->as_string()->empty()) {
    return base::fail(std::string("the request needs an \"op\" string"));
  }
  // On failure current_path returns an empty path, and joining onto it leaves a relative wav
  // relative.
  std::error_code ec;
  resolve_client_paths(request, std::filesystem::current_path(ec));
  auto line = json::to_compact(json::Value(std::move(request)));
  if (!line) return base::fail("the request cannot be written: " + line.error());
  return std::move(*line);
}

}  // namespace quelto::sim_client
