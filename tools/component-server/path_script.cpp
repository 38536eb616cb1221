/*
 * Reads the control file again on every call and builds the behaviour of one request path from
 * that path's entry. A missing control file or a path with no entry gives a default PathScript, so
 * nothing is scripted. Any other failure is returned, and the caller answers it with a 500: an
 * unreadable file, a file over 1 MiB, a document that is not an object, an entry that is not an
 * object, an unknown member or a member of the wrong type.
 */
#include "tools/component-server/path_script.h"

#include <nlohmann/json.hpp>

#include <algorithm>

#include "base/file_read.h"
#include "base/os_error.h"

namespace quelto::tools {

base::Result<PathScript> script_for(const std::filesystem::path& file, std::string_view path) {
  PathScript script;
  if (file.empty()) return script;
  auto text = base::read_whole_file(file, 1 << 20);
  if (!text) {
    if (text.error().code == base::kErrorFileNotFound) return script;
    return base::fail(std::move(text.error()));
  }
  // Parsing is done without exceptions, so malformed text gives a discarded value, which is not an
  // object and fails the next check.
  const auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (!doc.is_object()) return base::fail(0, "the control file is not a JSON object");
  const auto entry = doc.find(std::string(path));
  if (entry == doc.end()) return script;
  if (!entry->is_object()) return base::fail(0, "the behaviour of " + std::string(path) + " is not an object");
  // Each get<T>() throws a json type error when a member has the wrong type; the catch below turns
  // that into a failure that names the path.
  try {
    for (const auto& [name, value] : entry->items()) {
      if (name == "status") {
        script.status = value.get<int>();
      } else if (name == "body") {
        script.body = value.get<std::string>();
      } else if (name == "contentType") {
        script.content_type = value.get<std::string>();
      } else if (name == "redirect") {
        script.redirect = value.get<std::string>();
      } else if (name == "noLength") {
        script.no_length = value.get<bool>();
      } else if (name == "chunk") {
        // A chunk of 0 is raised to 1 so that every write in send_body moves the offset forward.
        script.chunk = std::max<std::size_t>(1, value.get<std::size_t>());
      } else if (name == "delayMs") {
        script.delay_ms = value.get<int>();
      } else if (name == "responseDelayMs") {
        script.response_delay_ms = value.get<int>();
      } else if (name == "oversize") {
        script.oversize = value.get<std::uint64_t>();
      } else if (name == "badSignature") {
        script.bad_signature = value.get<bool>();
      } else {
        // One unknown member fails the whole entry, so a misspelt member is reported and not
        // silently ignored.
        return base::fail(0, "unknown behaviour member " + name);
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return base::fail(0, "the behaviour of " + std::string(path) + " has a member of the wrong type: " + e.what());
  }
  return script;
}

}  // namespace quelto::tools
