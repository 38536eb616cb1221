#pragma once
// The MCP desktop client's folder and the three files the computer-control page edits:
// client_config.json (the access point's address, member MCP_WSS), mcp_config.json (the
// tool list, kept as the caller's text) and mcp_status.json (the bridge's own report).

#include <filesystem>
#include <string>
#include <string_view>

#include "app/output.h"
#include "base/clock.h"
#include "base/paths.h"
#include "base/result.h"

namespace quelto::app::integrations {

// The last part of the client folder; the process queries match it.
inline constexpr std::string_view kMcpClientFolderName = "radezer_mcp_desktop_client";

// The client folder: a constant of the build. Test builds take QUELTO_TEST_MCP_CLIENT_DIR
// instead when it names a folder of that last part.
std::filesystem::path mcp_client_dir(const base::EnvLookup& env = base::process_env);

// <client folder>/mcp_mini_venv/Scripts/pythonw.exe: the client's interpreter.
std::filesystem::path mcp_client_interpreter(const std::filesystem::path& client_dir);

// <client folder>/mcp_config.json: the tool list, also handed to the page (its bootstrap
// script) so the page can open the file or show it in its folder.
std::filesystem::path mcp_config_file(const std::filesystem::path& client_dir);

using TextResult = base::Expected<std::string, std::string>;
using DoneResult = base::Expected<void, std::string>;

// The access point's address as stored (untrimmed); empty for a missing file, a text that
// is not JSON, or an MCP_WSS that is not a string.
TextResult read_mcp_address(const std::filesystem::path& client_dir);

struct McpWriteEnv {
  LogSink log;                    // diagnostic lines; may be empty
  base::Clock* clock = nullptr;   // null: the default clock (the set-aside copy's date)
};

// Stores the trimmed `addr` as MCP_WSS, keeping the client's other members; written in
// the pretty form with sorted members. A file that is not a JSON object is copied to a
// dated sibling first, so nothing of the client's is lost by the rewrite.
DoneResult set_mcp_address(const std::filesystem::path& client_dir, std::string_view addr,
                           const McpWriteEnv& env = {});

// mcp_config.json as it is; missing: "找不到 mcp_config.json（青梧客户端未安装？）".
TextResult read_mcp_config(const std::filesystem::path& client_dir);
// Writes `content` byte for byte once it parses as JSON.
DoneResult write_mcp_config(const std::filesystem::path& client_dir, std::string_view content);
// mcp_status.json as it is; "[]" before the bridge wrote one.
TextResult read_mcp_status(const std::filesystem::path& client_dir);

// A text file of the client or the home folder read whole as UTF-8: the OS failure's text,
// or a text of its own for bytes that are not UTF-8. Files of these folders are small;
// anything over 64 MiB is refused.
TextResult read_utf8_text(const std::filesystem::path& path);
// Whether the file's metadata can be read: a file that fails it counts as missing.
bool file_metadata_readable(const std::filesystem::path& path);

}  // namespace quelto::app::integrations
