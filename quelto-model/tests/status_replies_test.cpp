/*
 * Checks the JSON text that `compact` writes for the status and update reply records by comparing
 * it with literal strings. The cases show which absent values are left out and which are written
 * as null. They show that record members keep their declared order while value trees come out
 * sorted. They also show that the update records use camelCase names and that Chinese text passes
 * through unescaped.
 */
#include "quelto-model/status_replies.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/reader.h"
#include "quelto-model/tests/record_forms.h"

namespace quelto::model {
namespace {

using testing::compact;

// An empty `official_binding` drops its key entirely. An empty `status` is still written, as null.
TEST(StatusRepliesTest, AssistantStatusLeavesOutOnlyWhatItMarks) {
  // No binding: exactly two members; no bridge status: null, not left out.
  EXPECT_EQ(compact(AssistantStatusReply{.phase = "stopped", .status = {}, .official_binding = {}}),
            R"({"phase":"stopped","status":null})");

  // The bridge's status is a value tree: its members come sorted.
  base::json::Value bridge = base::json::parse(R"({"text":"你好","running":true,"listen_mode":"typing"})").value();
  OfficialBindingStatus binding;
  binding.provider = "official";
  binding.state = "idle";
  // With only `provider` and `state` set, the nested binding carries just those two members, so
  // its unset optional members are left out.
  AssistantStatusReply r{.phase = "ready", .status = bridge, .official_binding = binding};
  EXPECT_EQ(compact(r), R"({"phase":"ready","status":{"listen_mode":"typing","running":true,"text":"你好"},)"
                        R"("official_binding":{"provider":"official","state":"idle"}})");

  r.official_binding->request_id = "req-1";
  r.official_binding->updated_at = 1700000000;
  // This is the largest 64-bit unsigned value, 2^64-1; the expected text shows it written digit
  // for digit rather than rounded.
  r.official_binding->expires_at = 18446744073709551615u;
  r.official_binding->safe_error = "绑定已过期";
  // Once set, the optional members follow `provider` and `state` in a fixed order, each written
  // where it sits in the record.
  EXPECT_EQ(compact(*r.official_binding),
            R"({"provider":"official","state":"idle","request_id":"req-1","updated_at":1700000000,)"
            R"("expires_at":18446744073709551615,"safe_error":"绑定已过期"})");
}

TEST(StatusRepliesTest, OtherRepliesKeepTheirOrderAndNulls) {
  // Each pair holds the text already produced by `compact` when the array is built, and the text
  // it must equal.
  const std::pair<std::string, std::string_view> cases[] = {
      {compact(OfficialBindingTicket{.request_id = "r", .ticket = "t", .expires_at = 5}),
       R"({"request_id":"r","ticket":"t","expires_at":5})"},
      {compact(CapsuleCollapseReply{.collapsed = true, .edge = "left"}), R"({"collapsed":true,"edge":"left"})"},
      {compact(CapsuleCollapseReply{}), R"({"collapsed":false,"edge":null})"},
      {compact(HomeAssistantCheck{.state = "unreachable",
                                  .message = "无法访问：请检查地址、局域网或 Home Assistant 是否运行。"}),
       R"({"state":"unreachable","message":"无法访问：请检查地址、局域网或 Home Assistant 是否运行。"})"},
      {compact(Vox3Status{.running = false, .phase = "stopped", .detail = "", .feedback = ""}),
       R"({"running":false,"phase":"stopped","detail":"","feedback":""})"},
      {compact(AppUpdateCheck{.current_version = "0.4.130", .available = false, .version = {}, .notes = {}, .date = {}}),
       R"({"currentVersion":"0.4.130","available":false,"version":null,"notes":null,"date":null})"},
      {compact(AppUpdateCheck{.current_version = "0.4.130",
                              .available = true,
                              .version = "0.4.131",
                              .notes = "修复\n问题",
                              .date = "2025-01-02"}),
       R"({"currentVersion":"0.4.130","available":true,"version":"0.4.131","notes":"修复\n问题","date":"2025-01-02"})"},
      {compact(AppUpdatePreferences{.include_prereleases = true}), R"({"includePrereleases":true})"},
      {compact(UpdateDownloadProgress{.downloaded = 10, .content_length = {}, .finished = false}),
       R"({"downloaded":10,"contentLength":null,"finished":false})"},
      {compact(UpdateDownloadProgress{.downloaded = 10, .content_length = 10, .finished = true}),
       R"({"downloaded":10,"contentLength":10,"finished":true})"},
  };
  // Every case is checked even after one fails, because `EXPECT_EQ` does not stop the test.
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace quelto::model
