// The updater's pure rules: version order, manifest reading and evaluation, the date text,
// placeholders, the preview channel's choice of release, the failure table and the progress
// events of a download.
#include <gtest/gtest.h>

#include <vector>

#include "app/updater/failures.h"
#include "app/updater/manifest.h"
#include "app/updater/preview.h"
#include "app/updater/update_commands.h"
#include "app/updater/updater.h"
#include "app/updater/url.h"
#include "app/updater/version.h"
#include "base/json/reader.h"

namespace quelto::app::updater {
namespace {

// Reduces compare_versions to -1, 0 or 1 so the table compares only the sign. If either side fails
// to parse, the failure is recorded and 99 is returned, which matches no expected value.
int order(std::string_view a, std::string_view b) {
  auto x = parse_version_trimmed(a);
  auto y = parse_version_trimmed(b);
  EXPECT_TRUE(x && y) << a << " / " << b;
  if (!x || !y) return 99;
  const auto o = compare_versions(*x, *y);
  return o < 0 ? -1 : o > 0 ? 1 : 0;
}

// Build metadata takes part in the order here, unlike SemVer precedence, which ignores it. A
// leading "v" is ignored, and the largest 64-bit value, 18446744073709551615, still parses as a
// component.
TEST(UpdaterVersion, OrderTable) {
  struct Case {
    const char* a;
    const char* b;
    int expected;
  };
  const Case cases[] = {
      {"0.4.10", "0.4.9", 1},                 // numeric, not text
      {"0.4.10", "0.4.10-beta.1", 1},         // a release above its pre-release
      {"1.0.0-alpha", "1.0.0-alpha.1", -1},   // the shorter list below
      {"1.0.0-alpha.1", "1.0.0-alpha.beta", -1},  // numeric identifier below alphanumeric
      {"1.0.0-2", "1.0.0-10", -1},
      {"1.0.0-rc.1", "1.0.0-RC.1", 1},        // ASCII order
      {"1.2.3+2", "1.2.3", 1},                // build metadata ranks
      {"1.2.3-rc.1", "1.2.3", -1},
      {"1.0.0+01", "1.0.0+1", 1},             // equal value: fewer leading zeros first
      {"1.0.0+9", "1.0.0+10", -1},
      {"1.0.0+1", "1.0.0+a", -1},             // all-digit below any other
      {"1.0.0+1.a", "1.0.0+1", 1},
      {"v1.2.3", "1.2.3", 0},
      {"18446744073709551615.0.0", "1.0.0", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(order(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(UpdaterVersion, RefusesWhatIsNoSemanticVersion) {
  // The refusals are: a core without three parts, a leading zero in the core or in a numeric
  // pre-release identifier, an empty identifier ("1.0.0-", "+", "a..b"), a trailing space (it is
  // not trimmed), and 18446744073709551616, one past the 64-bit maximum. Build metadata may have
  // leading zeros ("+01" orders above).
  for (const char* text : {"", "1.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "release-1.0", "1.0.0-a..b",
                           "1.0.0 ", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(parse_version_trimmed(text)) << text;
  }
  // Several leading v's are stripped, and text() gives the version without them.
  EXPECT_EQ(parse_version_trimmed("vv1.2.3-rc.1+b.7")->text(), "1.2.3-rc.1+b.7");
}

TEST(UpdaterManifest, PublicationDateText) {
  // The hour is not zero-padded. The fraction keeps at least one digit and drops trailing zeros
  // (".120" becomes ".12", no fraction becomes ".0"). The offset is written as ±hh:mm:ss, with "Z"
  // as +00:00:00. Among the refusals, 2025-02-29 is not a real date, while 2024-02-29 is.
  EXPECT_EQ(format_pub_date("2025-03-01T08:05:09Z"), "2025-03-01 8:05:09.0 +00:00:00");
  EXPECT_EQ(format_pub_date("2025-03-01T18:05:09.120+08:00"), "2025-03-01 18:05:09.12 +08:00:00");
  EXPECT_EQ(format_pub_date("2024-02-29T00:00:00.000000001-05:30"), "2024-02-29 0:00:00.000000001 -05:30:00");
  for (const char* bad : {"2025-02-29T00:00:00Z", "2025-03-01", "2025-03-01T08:05:09", "2025-13-01T08:05:09Z",
                          "2025-03-01T24:00:00Z", "2025-03-01T08:05:09.Z", "yesterday"}) {
    EXPECT_FALSE(format_pub_date(bad)) << bad;
  }
}

struct ManifestCase {
  const char* name;
  const char* json;
  bool valid;
  bool evaluates;
  const char* url;  // when it evaluates
  bool newer;
};

// With bundle type "nsis", the windows-x86_64-nsis entry wins over windows-x86_64 even though it
// comes second. A top-level url is used when there are no platforms. "name" stands in for a
// missing "version", and giving both is refused. A valid manifest with no Windows entry reads but
// does not evaluate. "0.4.130" equals the running version, so newer is false.
TEST(UpdaterManifest, ReadingAndEvaluationTable) {
  const ManifestCase cases[] = {
      {"x86_64 only", R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"https://a/1","signature":"s"}}})",
       true, true, "https://a/1", true},
      {"nsis key first",
       R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"https://a/1","signature":"s"},"windows-x86_64-nsis":{"url":"https://a/2","signature":"s"}}})",
       true, true, "https://a/2", true},
      {"top-level url", R"({"version":"v0.5.0","url":"https://a/3","signature":"s","notes":null})", true, true,
       "https://a/3", true},
      {"name for version", R"({"name":"0.4.130","url":"https://a/4","signature":"s"})", true, true, "https://a/4",
       false},
      {"older without entry", R"({"version":"0.1.0","platforms":{"linux-x86_64":{"url":"u","signature":"s"}}})",
       true, false, "", false},
      {"version and name", R"({"version":"0.5.0","name":"0.5.0","url":"u","signature":"s"})", false, false, "", false},
      {"broken pub_date", R"({"version":"0.5.0","url":"u","signature":"s","pub_date":"soon"})", false, false, "",
       false},
      {"entry without signature", R"({"version":"0.5.0","platforms":{"windows-x86_64":{"url":"u"}}})", false, false,
       "", false},
      {"no url without platforms", R"({"version":"0.5.0","signature":"s"})", false, false, "", false},
      {"no version", R"({"url":"u","signature":"s"})", false, false, "", false},
  };
  const Version running = *parse_version("0.4.130");
  for (const ManifestCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Every JSON text here parses; each refusal in the table comes from read_release_manifest.
    auto doc = base::json::parse(c.json);
    ASSERT_TRUE(doc);
    auto manifest = read_release_manifest(*doc);
    ASSERT_EQ(manifest.has_value(), c.valid);
    if (!manifest) continue;
    auto e = evaluate_manifest(*manifest, running, "nsis");
    ASSERT_EQ(e.has_value(), c.evaluates);
    if (!e) continue;
    EXPECT_EQ(e->url, c.url);
    EXPECT_EQ(e->newer, c.newer);
  }
}

TEST(UpdaterFacility, PlaceholdersInBothForms) {
  // Parsing percent-encodes the braces in the path but leaves the query's {{bundle_type}} as it
  // is; replace_placeholders fills both forms. The "+" of the version becomes %2B, and an empty
  // bundle type gives "unknown".
  auto url = parse_absolute_url("https://h.example/{{target}}/{{arch}}/{{current_version}}?k={{bundle_type}}");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->href(), "https://h.example/%7B%7Btarget%7D%7D/%7B%7Barch%7D%7D/%7B%7Bcurrent_version%7D%7D?k={{bundle_type}}");
  EXPECT_EQ(replace_placeholders(url->href(), "1.0.0+7", "nsis"), "https://h.example/windows/x86_64/1.0.0%2B7?k=nsis");
  EXPECT_EQ(replace_placeholders("https://h/{{bundle_type}}", "1.0.0", ""), "https://h/unknown");
}

TEST(UpdaterFacility, EndpointReplacementTakesHttpsOnly) {
  UpdaterConfig config;
  // The http endpoint is refused and leaves the config's endpoints empty; https is accepted even
  // on a loopback address. A default config does not build an Updater.
  EXPECT_FALSE(replace_endpoints(config, {"http://127.0.0.1:1/u.json"}));
  EXPECT_TRUE(config.endpoints.empty());
  EXPECT_TRUE(replace_endpoints(config, {"https://127.0.0.1:1/u.json"}));
  EXPECT_FALSE(Updater::build(UpdaterConfig{}));
}

// One feed entry for each inner vector, holding its links in order.
ReleasesFeed feed_of(const std::vector<std::vector<ReleaseFeedLink>>& entries) {
  ReleasesFeed feed;
  for (const auto& links : entries) feed.entry.push_back(ReleaseFeedEntry{links});
  return feed;
}

// The tag is the path segment after "releases/tag/" under the repository's address, kept as
// written (a "v" stays), and the manifest sits at releases/download/<tag>/latest.json. When
// versions are equal, the later entry wins. Trailing slashes are cut. Only an entry's first
// alternate link counts, so the 9.0.0 link behind a foreign first link is never seen.
TEST(UpdaterPreview, ChoosesTheNewestTaggedRelease) {
  const ReleaseRepository repo{"releases.example:8443", "narvelo", "app"};
  const std::string tag_page = "https://releases.example:8443/narvelo/app/releases/tag/";
  auto alt = [&](std::string tag) { return ReleaseFeedLink{"alternate", tag_page + tag}; };
  struct Case {
    const char* name;
    ReleasesFeed feed;
    std::string tag;  // empty: no release
  };
  const Case cases[] = {
      {"numeric order, release above pre-release",
       feed_of({{alt("0.4.10-beta.1")}, {alt("0.4.9")}, {alt("0.4.10")}}), "0.4.10"},
      {"equal versions: the later entry", feed_of({{alt("v1.0.0")}, {alt("1.0.0")}}), "1.0.0"},
      {"equal versions, other order", feed_of({{alt("1.0.0")}, {alt("v1.0.0")}}), "v1.0.0"},
      {"trailing slashes", feed_of({{alt("2.0.0//")}}), "2.0.0"},
      {"first alternate elsewhere", feed_of({{{"alternate", "https://elsewhere/x"}, alt("9.0.0")}, {alt("1.0.0")}}),
       "1.0.0"},
      {"no semantic version", feed_of({{alt("release-1.0")}}), ""},
      {"other rel only", feed_of({{{"enclosure", tag_page + "3.0.0"}}}), ""},
      {"no entries", ReleasesFeed{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve_preview_manifest_url(c.feed, repo);
    if (c.tag.empty()) {
      EXPECT_TRUE(std::holds_alternative<NoRelease>(r));
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<PreviewManifest>(r));
    EXPECT_EQ(std::get<PreviewManifest>(r).tag, c.tag);
    EXPECT_EQ(std::get<PreviewManifest>(r).url,
              "https://releases.example:8443/narvelo/app/releases/download/" + c.tag + "/latest.json");
  }
}

TEST(UpdaterFailures, LinesCarryTookMsOnlyWhereTheTableSaysSo) {
  // took_ms appears only for stages whose row in the failure table carries it; the tls_provider
  // line has only the channel and the stage.
  EXPECT_EQ(check_failure_line(CheckStage::releases_request, 12),
            "check.fail channel=preview stage=releases_request error_domain=http error_code=request_failed "
            "reason=network_or_status retryable=true took_ms=12");
  EXPECT_EQ(check_failure_line(CheckStage::tls_provider, 12), "check.fail channel=preview stage=tls_provider");
  EXPECT_EQ(check_failure_line(CheckStage::manifest_url, 12).find("took_ms"), std::string::npos);
  EXPECT_EQ(check_failed_reply(CheckErrorKind::transport), "网络连接失败，请稍后重试");
  EXPECT_EQ(check_failed_reply(CheckErrorKind::release_not_found), "检查暂时不可用，请稍后重试");
  EXPECT_EQ(install_failure_message(InstallErrorKind::status), "下载更新失败，请检查网络后重试");
  EXPECT_EQ(install_failure_message(InstallErrorKind::other), "下载或安装暂时失败，请稍后重试");
}

using Events = std::vector<model::UpdateDownloadProgress>;

// The progress object reports the byte count, the total and a done flag. A step event comes once
// at least 131072 bytes have arrived since the previous event, and finish() always adds a final
// done event. For example, three 100000-byte chunks give an event at 200000; the next chunk adds
// only 100000 since then, so 300000 appears only in the final event. A missing total is passed
// through as nullopt.
TEST(UpdaterProgress, EventsPerStepAndAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> chunks;
    std::optional<std::uint64_t> total;
    Events expected;
  };
  const Case cases[] = {
      {"four chunks of 64 KiB", {65536, 65536, 65536, 65536}, 262144,
       {{131072, 262144, false}, {262144, 262144, false}, {262144, 262144, true}}},
      {"under one step", {1000, 2000}, 3000, {{3000, 3000, true}}},
      {"no length", {131072, 5}, std::nullopt, {{131072, std::nullopt, false}, {131077, std::nullopt, true}}},
      {"one big chunk: one event", {400000}, 400000, {{400000, 400000, false}, {400000, 400000, true}}},
      {"step counted from the last event", {100000, 100000, 100000}, 300000,
       {{200000, 300000, false}, {300000, 300000, true}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Events events;
    DownloadProgress progress([&](const model::UpdateDownloadProgress& p) { events.push_back(p); });
    for (auto n : c.chunks) progress.chunk(n, c.total);
    progress.finish();
    EXPECT_EQ(events, c.expected);
  }
}

}  // namespace
}  // namespace quelto::app::updater
