/*
 * Locates the MCP desktop client's folder and reads or rewrites three of its JSON files: the
 * access address in client_config.json, the tool list in mcp_config.json and the bridge's status
 * report in mcp_status.json. Each read first asks file_metadata_readable, which treats a file that
 * cannot be queried as missing. It then goes through read_utf8_text, which caps the size and
 * demands UTF-8. Writes go through base::write_file_atomic. set_mcp_address merges into the
 * existing object; when the old text is neither an object nor JSON null, it first writes that text
 * to a timestamped sibling.
 */
#include "app/integrations/mcp_client.h"

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/json/reader.h"
#include "base/json/writer.h"
#include "base/log.h"
#include "base/unicode.h"
#include "mcp_client_dir.h"

namespace quelto::app::integrations {

namespace fs = std::filesystem;
namespace json = base::json;

namespace {

// 64 shifted left by 20 bits is 64 × 1,048,576 bytes, the limit handed to read_whole_file for
// every file read here.
constexpr std::size_t kClientFileCap = std::size_t{64} << 20;

// A dated sibling name for a file about to be replaced: "<name>.unreadable-20261215T193000Z".
fs::path set_aside_path(const fs::path& path, base::Clock& clock) {
  std::string stamp = base::format_utc_timestamp(clock.wall_now());  // 2026-12-15T19:30:00.123Z
  // Removing every '-' and ':' turns the extended timestamp into the compact basic form, with the
  // date and time digits run together around the 'T'.
  std::erase_if(stamp, [](char c) { return c == '-' || c == ':'; });
  // Everything from the fractional dot on, including its trailing 'Z', is replaced by a single
  // 'Z'; a stamp without a fraction keeps its own 'Z'.
  if (auto dot = stamp.find('.'); dot != std::string::npos) stamp = stamp.substr(0, dot) + "Z";
  fs::path aside = path;
  // += appends to the whole path string, so the copy lands in the same folder, with the full
  // original name, extension included, as its prefix.
  aside += ".unreadable-" + stamp;
  return aside;
}

}  // namespace

fs::path mcp_client_dir(const base::EnvLookup& env) {
#if QUELTO_TEST_HOOKS
  if (auto moved = env("QUELTO_TEST_MCP_CLIENT_DIR")) {
    const fs::path folder(*moved);
    // The override counts only when it is absolute and its last component equals
    // kMcpClientFolderName; anything else falls through to the built-in folder.
    if (folder.is_absolute() && folder.filename() == kMcpClientFolderName) return folder;
  }
#else
  (void)env;
#endif
  return fs::path(kBuiltMcpClientDir);
}

fs::path mcp_client_interpreter(const fs::path& client_dir) {
  return client_dir / "mcp_mini_venv" / "Scripts" / "pythonw.exe";
}

fs::path mcp_config_file(const fs::path& client_dir) { return client_dir / "mcp_config.json"; }

bool file_metadata_readable(const fs::path& path) {
  std::error_code ec;
  // With an error_code, exists does not throw; a query error returns false and sets ec, so such a
  // file is reported as missing.
  return fs::exists(path, ec) && !ec;
}

TextResult read_utf8_text(const fs::path& path) {
  auto bytes = base::read_whole_file(path, kClientFileCap);
  // The reader's own error message becomes the failure text; callers prefix it with the file's
  // name.
  if (!bytes) return base::fail(std::move(bytes).error().message);
  if (!base::is_valid_utf8(*bytes)) return base::fail(std::string("the file is not valid UTF-8"));
  return std::move(*bytes);
}

TextResult read_mcp_address(const fs::path& client_dir) {
  const fs::path path = client_dir / "client_config.json";
  // A missing client_config.json is not an error: the address is simply empty. A file that exists
  // but cannot be read, or is not UTF-8, is an error.
  if (!file_metadata_readable(path)) return std::string();
  auto text = read_utf8_text(path);
  if (!text) return base::fail("读取 client_config.json 失败: " + text.error());
  auto doc = json::parse(*text);
  // Unlike a read failure, text that does not parse gives an empty address rather than a failure.
  if (!doc) return std::string();
  const json::Value* wss = doc->get("MCP_WSS");
  const std::string* address = wss != nullptr ? wss->as_string() : nullptr;
  // An MCP_WSS that is absent or is not a string, such as a number or null, reads as empty.
  return address != nullptr ? *address : std::string();
}

DoneResult set_mcp_address(const fs::path& client_dir, std::string_view addr, const McpWriteEnv& env) {
  base::Clock& clock = env.clock != nullptr ? *env.clock : base::default_clock();
  const fs::path path = client_dir / "client_config.json";
  json::Object config;
  std::optional<std::string> replaced_text;  // a document that is not an object, set aside first
  if (file_metadata_readable(path)) {
    auto text = read_utf8_text(path);
    if (!text) return base::fail("读取 client_config.json 失败: " + text.error());
    auto doc = json::parse(*text);
    // There are three outcomes. An object is kept and merged into. JSON null is dropped without a
    // copy. Anything else, whether an array, a scalar or text that does not parse, is kept for the
    // set-aside copy.
    if (doc && doc->as_object() != nullptr) {
      config = *doc->as_object();
    } else if (!(doc && doc->is_null())) {
      replaced_text = std::move(*text);
    }
  }
  // Only the new address is trimmed; every other member of the old object is written back
  // unchanged.
  config.set("MCP_WSS", base::unicode_trim(addr));
  auto pretty = json::to_pretty(json::Value(std::move(config)));
  if (!pretty) return base::fail("写入 client_config.json 失败: " + pretty.error());

  if (replaced_text) {
    // The client's other settings are in there: keep a copy before the file is replaced.
    const fs::path aside = set_aside_path(path, clock);
    // The copy is written before the main file; if the copy fails, the original file is left
    // untouched and that failure is returned.
    auto kept = base::write_file_atomic(aside, *replaced_text, clock);
    if (!kept) return base::fail("写入 client_config.json 失败: " + kept.error().message);
    if (env.log) env.log("mcp_config client_config=not_object action=set_aside copy=" + aside.filename().string());
  }
  // The main file is replaced atomically, so a failed write leaves either the old or the new
  // content.
  auto written = base::write_file_atomic(path, *pretty, clock);
  if (!written) return base::fail("写入 client_config.json 失败: " + written.error().message);
  return {};
}

TextResult read_mcp_config(const fs::path& client_dir) {
  const fs::path path = mcp_config_file(client_dir);
  // Unlike the address, a missing mcp_config.json is an error here.
  if (!file_metadata_readable(path)) return base::fail(std::string("找不到 mcp_config.json（青梧客户端未安装？）"));
  auto text = read_utf8_text(path);
  if (!text) return base::fail("读取 mcp_config.json 失败: " + text.error());
  return text;
}

DoneResult write_mcp_config(const fs::path& client_dir, std::string_view content) {
  // The content is only checked for being JSON and is never re-serialised, so the caller's
  // formatting and member order survive.
  if (auto doc = json::parse(content); !doc) return base::fail("内容不是合法 JSON: " + doc.error());
  auto written = base::write_file_atomic(mcp_config_file(client_dir), content);
  if (!written) return base::fail("写入 mcp_config.json 失败: " + written.error().message);
  return {};
}

TextResult read_mcp_status(const fs::path& client_dir) {
  const fs::path path = client_dir / "mcp_status.json";
  // A missing status file reads as an empty JSON array rather than as an error.
  if (!file_metadata_readable(path)) return std::string("[]");
  auto text = read_utf8_text(path);
  if (!text) return base::fail("读取 mcp_status.json 失败: " + text.error());
  return text;
}

}  // namespace quelto::app::integrations
