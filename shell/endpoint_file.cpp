/*
 * Builds, writes and removes the file that tells local tools where the running shell listens: the
 * path sits under local app data, the text is hand-built JSON, writing replaces the file
 * atomically, and removal happens only when the file's pid matches the caller's.
 */
#include "shell/endpoint_file.h"

#include <unistd.h>

#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/paths.h"

namespace quelto::shell {

std::filesystem::path endpoint_file_path(const std::filesystem::path& local_app_data) {
  return local_app_data / "Quelto" / "shell-endpoint.json";
}

std::string endpoint_file_text(long pid, const std::string& origin,
                               const std::vector<std::pair<std::string, std::string>>& tokens) {
  // Strings go through append_string_literal for escaping; tokens keep their vector order,
  // duplicates are written twice, and an empty list yields "tokens":{}.
  std::string out = "{\"pid\":" + std::to_string(pid) + ",\"origin\":";
  base::json::append_string_literal(out, origin);
  out += ",\"tokens\":{";
  bool first = true;
  for (const auto& [label, token] : tokens) {
    if (!first) out += ',';
    first = false;
    base::json::append_string_literal(out, label);
    out += ':';
    base::json::append_string_literal(out, token);
  }
  out += "}}";
  return out;
}

base::Result<void> write_endpoint_file(const std::filesystem::path& path, long pid, const std::string& origin,
                                       const std::vector<std::pair<std::string, std::string>>& tokens) {
  // A failure to create the folder is returned before anything is written.
  if (auto made = base::create_private_directories(path.parent_path()); !made) return made;
  // The atomic write creates its sibling 0600, so the tokens are never readable by others.
  return base::write_file_atomic(path, endpoint_file_text(pid, origin, tokens));
}

bool remove_endpoint_file_of(const std::filesystem::path& path, long pid) {
  // The file is small; anything larger is not one the shell wrote.
  constexpr std::size_t kMaxEndpointFile = 64 * 1024;
  // An unreadable, oversized or unparseable file, or one whose pid is missing or different, is
  // left in place and false is returned.
  auto text = base::read_whole_file(path, kMaxEndpointFile);
  if (!text) return false;
  auto doc = base::json::parse(*text);
  if (!doc) return false;
  const base::json::Value* owner = doc->get("pid");
  const auto owner_pid = owner ? owner->as_i64() : std::nullopt;
  if (!owner_pid || *owner_pid != pid) return false;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace quelto::shell
