// check_app_update against the loopback release server: replies, the exact updater lines,
// and what happens to the pending update.
#include <gtest/gtest.h>

#include "app/updater/tests/updater_fixture.h"
#include "base/json/record.h"

namespace quelto::app::updater::testing {
namespace {

using Lines = std::vector<std::string>;

// Start line for checks with the prerelease preference off; the tests below that save the
// preference expect channel=preview in this place instead.
constexpr const char* kStartStable = "updater.check.start source=command channel=stable";
// The one failure line a check writes when the feed cannot be read or does not yield a usable
// release, so the failing cases here differ only in their reply and in any line after it.
constexpr const char* kCheckFailed =
    "updater.check.fail error_domain=updater error_code=check_failed reason=manifest_or_network_failure "
    "retryable=true took_ms=0";

// Encodes the reply as the shell would get it, dereferencing the encoder result unchecked, so
// assertions compare the whole JSON object, null fields included.
std::string json_of(const model::AppUpdateCheck& reply) { return *base::json::encode(reply); }

class UpdateCheckTest : public UpdaterFixture {};

// The manifest version carries a leading v, yet the reply and the ok line show 0.5.0, and the
// pub_date comes back in the reply's own date format.
TEST_F(UpdateCheckTest, NewerReleaseIsReportedAndKeptAsThePendingUpdate) {
  // The extra text is spliced in after the platforms object, so notes and pub_date sit at the
  // manifest's top level.
  server.route("/update.json",
               Route{200, manifest("v0.5.0", "MZpackage", R"(,"notes":"修复","pub_date":"2025-03-01T08:05:09Z")")});
  auto reply = check();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(json_of(*reply),
            R"({"currentVersion":"0.4.130","available":true,"version":"0.5.0","notes":"修复","date":"2025-03-01 8:05:09.0 +00:00:00"})");
  EXPECT_EQ(lines, (Lines{kStartStable, "updater.check.ok available=true current=0.4.130 latest=0.5.0 took_ms=0"}));
  std::shared_ptr<PendingUpdate> pending = slot.take();
  ASSERT_TRUE(pending);
  // The download URL is taken from the manifest's windows-x86_64 entry, which manifest() points at
  // the server's /package route.
  EXPECT_EQ(pending->download_url, server.url("/package"));
  EXPECT_FALSE(pending->no_proxy);  // not standalone: the client's default proxy handling
}

TEST_F(UpdateCheckTest, ManifestWithoutNotesAndDateGivesNulls) {
  server.route("/update.json", Route{200, manifest("0.5.0", "MZ")});
  auto reply = check();
  ASSERT_TRUE(reply);
  // With no notes or pub_date in the manifest, the reply still carries both keys, as JSON null.
  EXPECT_EQ(json_of(*reply), R"({"currentVersion":"0.4.130","available":true,"version":"0.5.0","notes":null,"date":null})");
}

// Outcomes that answer "nothing available" and empty the slot.
TEST_F(UpdateCheckTest, UpToDateOutcomesEmptyThePendingUpdate) {
  struct Case {
    const char* name;
    Route route;
    Lines tail;
  };
  // The 404 case first writes the normal failure line, then a second line, because a missing
  // release in a build that is not standalone is reported as nothing available.
  const Case cases[] = {
      {"same version", Route{200, manifest("0.4.130", "MZ")}, {"updater.check.ok available=false took_ms=0"}},
      {"204", Route{204, ""}, {"updater.check.ok available=false took_ms=0"}},
      {"404 presented as up to date", Route{404, "missing"},
       {kCheckFailed, "updater.check.presented_as_up_to_date reason=release_not_found"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    // A placeholder update goes in before each check, so slot.empty() shows that the check removed
    // it and not that it was never filled.
    slot.put(std::make_shared<PendingUpdate>());
    server.route("/update.json", c.route);
    auto reply = check();
    ASSERT_TRUE(reply) << reply.error();
    // Whether the feed said so or a 404 was reinterpreted, the up-to-date reply keeps
    // currentVersion and leaves every other field null.
    EXPECT_EQ(json_of(*reply), R"({"currentVersion":"0.4.130","available":false,"version":null,"notes":null,"date":null})");
    Lines expected{kStartStable};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(lines, expected);
    EXPECT_TRUE(slot.empty());
  }
}

// Failures of the check: the line, the reply, and the earlier update kept.
TEST_F(UpdateCheckTest, FailedChecksKeepTheEarlierUpdate) {
  struct Case {
    const char* name;
    std::optional<Route> route;  // none: the endpoint is a closed port
    bool standalone;
    const char* reply;
  };
  const Case cases[] = {
      {"404 in a standalone build", Route{404, ""}, true, "检查暂时不可用，请稍后重试"},
      {"body is not JSON", Route{200, "<html>"}, false, "网络连接失败，请稍后重试"},
      {"unreachable", std::nullopt, false, "网络连接失败，请稍后重试"},
      {"no entry for this platform",
       Route{200, R"({"version":"0.5.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})"}, false,
       "检查暂时不可用，请稍后重试"},
      {"older version, no entry", Route{200, R"({"version":"0.1.0","platforms":{}})"}, false,
       "检查暂时不可用，请稍后重试"},
      {"broken pub_date", Route{200, R"({"version":"0.5.0","url":"u","signature":"s","pub_date":"x"})"}, false,
       "检查暂时不可用，请稍后重试"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    auto earlier = std::make_shared<PendingUpdate>();
    // The slot keeps the same pointer across the failure, which is checked by identity with
    // slot.take() at the end.
    slot.put(earlier);
    // env() reads identifier, so it must be set before e is built.
    identifier = c.standalone ? kStandalone : kNotStandalone;
    UpdateEnv e = env();
    if (c.route) {
      server.route("/update.json", *c.route);
    } else {
      // Port 1 on loopback refuses the connection; the route left over from the previous case is
      // never asked.
      e.settings.endpoints = {"http://127.0.0.1:1/update.json"};
    }
    // Calls check_app_update directly instead of check(), so the edited endpoint list is the one
    // used.
    auto reply = check_app_update(e, store, slot);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.reply);
    EXPECT_EQ(lines, (Lines{kStartStable, kCheckFailed}));
    EXPECT_EQ(slot.take(), earlier);
  }
}

// In a build that is not standalone, any value of the variable, even an empty one, writes the
// endpoint_override line before parsing, so every case expects it.
TEST_F(UpdateCheckTest, OverrideVariable) {
  struct Case {
    const char* name;
    std::string value;
    Lines tail;
    const char* reply;  // null: the override was asked
  };
  const std::string good = "https://127.0.0.1:1/update.json";
  // Empty and blank values trim to nothing and fail URL parsing; plain http parses but is refused
  // when it replaces the endpoints; only the quoted https value passes both and is asked.
  const Case cases[] = {
      {"empty", "", {"updater.check.fail stage=endpoint_override_parse error_domain=url error_code=parse_failed "
                     "reason=invalid_override retryable=false"},
       "更新配置异常，请联系开发者"},
      {"blank", "  \t", {"updater.check.fail stage=endpoint_override_parse error_domain=url error_code=parse_failed "
                         "reason=invalid_override retryable=false"},
       "更新配置异常，请联系开发者"},
      {"plain http", server.url("/update.json"),
       {"updater.check.fail stage=runtime_endpoint_reject error_domain=updater error_code=endpoint_rejected "
        "reason=runtime_endpoint_invalid retryable=false"},
       "更新配置异常，请联系开发者"},
      // Blanks and quotes come off; the https override (a closed port) is the one asked.
      {"quoted https", " \"" + good + "\" ", {kCheckFailed}, "网络连接失败，请稍后重试"},
  };
  // The default endpoint serves an update, so a fallback to it would give a success, which no case
  // expects.
  server.route("/update.json", Route{200, manifest("0.5.0", "MZ")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    // The map entry persists across iterations, and each case overwrites it.
    variables["QUELTO_UPDATER_ENDPOINT"] = c.value;
    auto reply = check();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), c.reply);
    Lines expected{kStartStable, "updater.check.endpoint_override configured=true"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(lines, expected);
  }
}

// The preview preference still shows in the start line, but a standalone build reads neither the
// override, here not even a URL, nor the preview feed; the default endpoint answers, and the found
// update skips the proxy.
TEST_F(UpdateCheckTest, StandaloneBuildIgnoresOverrideAndPreview) {
  identifier = kStandalone;
  variables["QUELTO_UPDATER_ENDPOINT"] = "not a url";
  ASSERT_TRUE(settings::save_prerelease_update_setting(store, true));
  server.route("/update.json", Route{200, manifest("0.5.0", "MZ")});
  auto reply = check();
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->available);
  EXPECT_EQ(lines, (Lines{"updater.check.start source=command channel=preview",
                          "updater.check.ok available=true current=0.4.130 latest=0.5.0 took_ms=0"}));
  EXPECT_TRUE(slot.take()->no_proxy);
}

TEST_F(UpdateCheckTest, OverrideWinsOverThePreviewChannel) {
  ASSERT_TRUE(settings::save_prerelease_update_setting(store, true));
  // A closed-port https override is asked in place of the preview feed, so the only failure is the
  // one for the override.
  variables["QUELTO_UPDATER_ENDPOINT"] = "https://127.0.0.1:1/update.json";
  auto reply = check();
  ASSERT_FALSE(reply);
  // No preview line: the feed was not read.
  EXPECT_EQ(lines, (Lines{"updater.check.start source=command channel=preview",
                          "updater.check.endpoint_override configured=true", kCheckFailed}));
}

// The preview feed is resolved through release_host, which the fixture sets to a closed port; the
// failure and reply come from the preview resolver, and the slot is not touched.
TEST_F(UpdateCheckTest, PreviewFeedUnreachableIsTheRequestRow) {
  ASSERT_TRUE(settings::save_prerelease_update_setting(store, true));
  auto earlier = std::make_shared<PendingUpdate>();
  slot.put(earlier);
  auto reply = check();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "网络连接失败，请稍后重试");
  EXPECT_EQ(lines, (Lines{"updater.check.start source=command channel=preview", "updater.check.preview_resolve_start",
                          "updater.check.fail channel=preview stage=releases_request error_domain=http "
                          "error_code=request_failed reason=network_or_status retryable=true took_ms=0"}));
  EXPECT_EQ(slot.take(), earlier);
}

TEST_F(UpdateCheckTest, UnreadableSettingsEndTheCheckFirst) {
  // A directory named settings.json makes the load fail before the start line is written, so the
  // failure line is the only line.
  std::filesystem::create_directories(dir / "settings.json" / "x");  // a folder where the file should be
  auto reply = check();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "读取更新设置失败，请稍后重试");
  EXPECT_EQ(lines, (Lines{"updater.check.fail stage=preference_load error_domain=settings error_code=load_failed "
                          "reason=update_preference_unavailable retryable=true"}));
}

}  // namespace
}  // namespace quelto::app::updater::testing
