/*
 * Tests the client-folder file helpers: reading and setting the MCP address in client_config.json,
 * storing and reading the tool list in mcp_config.json, passing mcp_status.json through, and
 * locating the client folder. Each test works in a fresh scratch folder. set_mcp_address reports
 * through the McpWriteEnv callback into log, which shows when an unreadable config was moved
 * aside.
 */
#include "app/integrations/mcp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "test-support/scratch_dir.h"

namespace quelto::app::integrations {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using quelto::testing::read_file;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;

class McpClientFilesTest : public ::testing::Test {
 protected:
  // Creates the client folder so that every test starts from an existing empty folder.
  McpClientFilesTest() { fs::create_directories(client); }

  fs::path config() const { return client / "client_config.json"; }
  // The files of the client folder other than those named.
  std::vector<std::string> other_files(std::initializer_list<std::string> known) const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(client)) {
      const std::string name = e.path().filename().string();
      // Compares bare file names, so the names passed in must not contain a folder.
      if (std::find(known.begin(), known.end(), name) == known.end()) out.push_back(name);
    }
    return out;
  }

  ScratchDir dir;
  fs::path client = dir / "radezer_mcp_desktop_client";
  std::vector<std::string> log;
  McpWriteEnv env{[this](std::string line) { log.push_back(std::move(line)); }, nullptr};
};

TEST_F(McpClientFilesTest, AddressReads) {
  // A missing file, a non-string address, text that is not JSON, an array and a leading byte-order
  // mark all read as an empty address rather than an error. A string address comes back
  // unstripped.
  const struct {
    const char* name;
    std::optional<std::string> file;
    std::string address;
  } cases[] = {
      {"no file", std::nullopt, ""},
      {"address kept as written", R"({"MCP_WSS":"  wss://a.example/x  ","other":1})", "  wss://a.example/x  "},
      {"a number", R"({"MCP_WSS":5})", ""},
      {"not JSON", "MCP_WSS=wss://a", ""},
      {"an array", R"(["MCP_WSS"])", ""},
      {"a byte-order mark", "\xEF\xBB\xBF{\"MCP_WSS\":\"wss://a\"}", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config());
    if (c.file) write_file(config(), *c.file);
    EXPECT_EQ(read_mcp_address(client).value_or("?"), c.address);
  }
  // An invalid byte inside the address string is a read error, not an empty address.
  write_file(config(), "{\"MCP_WSS\":\"\xFF\"}");
  EXPECT_THAT(read_mcp_address(client).error(), StartsWith("读取 client_config.json 失败: "));
}

TEST_F(McpClientFilesTest, SetAddressWritesSortedPrettyJsonAndKeepsTheClientsMembers) {
  // The written file is JSON indented two spaces with keys sorted at every depth. The new address
  // is trimmed of spaces and tabs, and a blank address becomes an empty string. Other members keep
  // their values, and a null document is replaced by an object.
  const struct {
    const char* name;
    std::optional<std::string> before;
    const char* addr;
    std::string after;
  } cases[] = {
      {"no file", std::nullopt, "wss://a.example/mcp", "{\n  \"MCP_WSS\": \"wss://a.example/mcp\"\n}"},
      {"members b, MCP_WSS, a", R"({"b":{"y":[1,2.5,true,null],"x":{},"z":[]},"MCP_WSS":"old","a":"é\n"})",
       "  wss://new.example/x \t",
       "{\n  \"MCP_WSS\": \"wss://new.example/x\",\n  \"a\": \"é\\n\",\n  \"b\": {\n    \"x\": {},\n    \"y\": [\n"
       "      1,\n      2.5,\n      true,\n      null\n    ],\n    \"z\": []\n  }\n}"},
      {"blank address", R"({"MCP_WSS":"wss://old"})", "   ", "{\n  \"MCP_WSS\": \"\"\n}"},
      {"null document", "null", "wss://a", "{\n  \"MCP_WSS\": \"wss://a\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config());
    if (c.before) write_file(config(), *c.before);
    ASSERT_TRUE(set_mcp_address(client, c.addr, env));
    EXPECT_EQ(read_file(config()), c.after);
    // A config that is already a readable object, or null, is updated in place: nothing else is
    // written and nothing is logged.
    EXPECT_THAT(other_files({"client_config.json"}), IsEmpty());
  }
  EXPECT_THAT(log, IsEmpty());
}

TEST_F(McpClientFilesTest, AFileThatIsNoObjectIsKeptAsideBeforeItIsReplaced) {
  for (const std::string before : {"{\"MCP_WSS\": \"half", "[1,2]"}) {
    SCOPED_TRACE(before);
    // The folder is emptied each round so that exactly one set-aside copy can exist.
    for (const auto& e : fs::directory_iterator(client)) fs::remove(e.path());
    log.clear();
    write_file(config(), before);
    ASSERT_TRUE(set_mcp_address(client, "wss://a", env));
    EXPECT_EQ(read_file(config()), "{\n  \"MCP_WSS\": \"wss://a\"\n}");
    const auto aside = other_files({"client_config.json"});
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_THAT(aside[0], StartsWith("client_config.json.unreadable-"));
    // The copy keeps the unreadable bytes as they were, and the single log line names the copy.
    EXPECT_EQ(read_file(client / aside[0]), before);
    EXPECT_THAT(log, ElementsAre("mcp_config client_config=not_object action=set_aside copy=" + aside[0]));
  }
}

TEST_F(McpClientFilesTest, SetAddressFailures) {
  write_file(config(), "{\"a\":\"\xC0\"}");
  EXPECT_THAT(set_mcp_address(client, "wss://a", env).error(), StartsWith("读取 client_config.json 失败: "));
  // A JSON object with an invalid byte is not set aside: the set fails and the file is left as it
  // was.
  EXPECT_EQ(read_file(config()), "{\"a\":\"\xC0\"}");
  // A missing parent folder is not created. The set fails with the write error.
  EXPECT_THAT(set_mcp_address(dir / "missing" / "radezer_mcp_desktop_client", "wss://a", env).error(),
              StartsWith("写入 client_config.json 失败: "));
}

TEST_F(McpClientFilesTest, ToolListIsStoredAsTheCallersText) {
  EXPECT_EQ(read_mcp_config(client).error(), "找不到 mcp_config.json（青梧客户端未安装？）");
  const std::string text = "{ \"mcpServers\" :{\"files\": {\"command\": \"x\",  \"args\": [] } } }\n";
  ASSERT_TRUE(write_mcp_config(client, text));
  // The text is stored byte for byte, with its spacing and newline, not reformatted.
  EXPECT_EQ(read_file(client / "mcp_config.json"), text);
  EXPECT_EQ(read_mcp_config(client).value_or("?"), text);

  auto refused = write_mcp_config(client, "{");
  // Invalid JSON is refused with the parser's message after the prefix, and the stored file stays
  // as it was.
  EXPECT_THAT(refused.error(), StartsWith("内容不是合法 JSON: "));
  EXPECT_GT(refused.error().size(), std::string("内容不是合法 JSON: ").size());
  EXPECT_EQ(read_file(client / "mcp_config.json"), text);
  EXPECT_THAT(write_mcp_config(dir / "nowhere", "[]").error(), StartsWith("写入 mcp_config.json 失败: "));

  write_file(client / "mcp_config.json", "\xFE");
  EXPECT_THAT(read_mcp_config(client).error(), StartsWith("读取 mcp_config.json 失败: "));
}

TEST_F(McpClientFilesTest, StatusIsPassedThroughOrAnEmptyList) {
  // A missing status file reads as an empty JSON list.
  EXPECT_EQ(read_mcp_status(client).value_or("?"), "[]");
  const std::string report = "\xEF\xBB\xBF[{\"target\":\"files\",\"status\":\"online\"}]\r\n";
  write_file(client / "mcp_status.json", report);
  // A present status file is returned unchanged, including its byte-order mark and line ending.
  EXPECT_EQ(read_mcp_status(client).value_or("?"), report);
  fs::remove(client / "mcp_status.json");
  // A folder in place of the file makes the read fail rather than fall back to an empty list.
  fs::create_directory(client / "mcp_status.json");
  EXPECT_THAT(read_mcp_status(client).error(), StartsWith("读取 mcp_status.json 失败: "));
}

TEST_F(McpClientFilesTest, TheClientFolderIsTheBuildsUnlessATestBuildMovesIt) {
  const auto none = [](const char*) -> std::optional<std::string> { return std::nullopt; };
  // With no variable set, the folder is an absolute path ending in the client folder's name.
  EXPECT_EQ(mcp_client_dir(none).filename(), "radezer_mcp_desktop_client");
  EXPECT_TRUE(mcp_client_dir(none).is_absolute());
  const auto moved = [&](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "QUELTO_TEST_MCP_CLIENT_DIR") return client.string();
    return std::nullopt;
  };
  EXPECT_EQ(mcp_client_dir(moved), client);
  // The page is handed this file's path to open or reveal it.
  EXPECT_EQ(mcp_config_file(mcp_client_dir(moved)), client / "mcp_config.json");
  // Here every lookup, the test variable included, names dir/elsewhere, a folder that does not
  // exist and is not named like the client folder. That value is ignored and the default path
  // comes back.
  const auto wrong = [&](const char*) -> std::optional<std::string> { return (dir / "elsewhere").string(); };
  EXPECT_EQ(mcp_client_dir(wrong), mcp_client_dir(none));
}

}  // namespace
}  // namespace quelto::app::integrations
