/*
 * Tests read_releases_feed, which turns feed text into a ReleasesFeed whose entry list holds, for
 * each entry, its links as rel/href pairs. The cases cover what is kept: entries and links in
 * document order, names matched by local name, and XML's predefined and numeric references
 * expanded. They cover what is passed over: an empty feed, a root of another name, and text,
 * comments or CDATA between entries. They also cover what is refused with a message: any DOCTYPE,
 * undefined or broken references, control characters, malformed XML, and missing or repeated
 * fields. Failures are checked only by a fragment of the message, so wording may change as long as
 * the quoted fragments stay.
 */
#include "app/updater/feed_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace quelto::app::updater {
namespace feed_reader_test {

using ::testing::HasSubstr;

// Tag-page prefix used by the first test's feed; alternate() appends a tag to it to build the
// expected "alternate" link of that entry.
constexpr std::string_view kTagPage = "https://example.test/o/r/releases/tag/";

ReleaseFeedLink alternate(std::string tag) { return {"alternate", std::string(kTagPage) + tag}; }

TEST(ReleasesFeedRead, ReadsEntriesAndLinksInOrderAndSkipsTheRest) {
  // The feed mixes what is kept with what must be stepped over: a feed-level link outside any
  // entry, an escaped href, HTML content with character references, a nested author element and a
  // namespaced media element.
  const std::string feed = R"(<?xml version="1.0" encoding="UTF-8"?>
<feed xmlns="http://www.w3.org/2005/Atom" xmlns:media="http://search.yahoo.com/mrss/" xml:lang="en-US">
  <id>tag:example.test,2008:https://example.test/o/r/releases</id>
  <link type="text/html" rel="alternate" href="https://example.test/o/r/releases"/>
  <title>Release notes from r</title>
  <updated>2025-03-01T08:05:09Z</updated>
  <entry>
    <id>tag:example.test,2008:Repository/1/v0.4.10</id>
    <updated>2025-03-01T08:05:09Z</updated>
    <link rel="alternate" type="text/html" href="https://example.test/o/r/releases/tag/v0.4.10"/>
    <link rel="related" href="https://example.test/o/r/compare?a=1&amp;b=2"/>
    <title>v0.4.10</title>
    <content type="html">&lt;p&gt;notes&lt;/p&gt; &#x4E2D;&#25991;</content>
    <author><name>someone</name></author>
    <media:thumbnail height="30" width="30" url="https://example.test/a.png"/>
  </entry>
  <entry><link rel="alternate" href="https://example.test/o/r/releases/tag/0.4.9">text inside</link></entry>
  <atom:entry xmlns:atom="http://www.w3.org/2005/Atom"><atom:link atom:rel="alternate" href="x"/></atom:entry>
</feed>)";
  // Only links inside entries reach the result; the feed-level alternate link is in no entry's
  // list.
  const auto read = read_releases_feed(feed);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->entry.size(), 3u);
  // The related href expects "&amp;" decoded to a single "&"; the two links keep their document
  // order, alternate then related.
  EXPECT_EQ(read->entry[0].link,
            (std::vector<ReleaseFeedLink>{alternate("v0.4.10"), {"related", "https://example.test/o/r/compare?a=1&b=2"}}));
  // The link's text content is ignored; only its attributes are read.
  EXPECT_EQ(read->entry[1].link, std::vector<ReleaseFeedLink>{alternate("0.4.9")});
  // Names match by local name: a prefix on the element or the attribute is ignored.
  EXPECT_EQ(read->entry[2].link, (std::vector<ReleaseFeedLink>{{"alternate", "x"}}));
}

// Documents that hold nothing are success, not failure: the root's name is not checked, so
// "releases" gives zero entries rather than an error, and an entry without link elements gives an
// empty link list.
TEST(ReleasesFeedRead, EmptyListsAreNoFailure) {
  struct Case {
    std::string_view name;
    std::string_view text;
    std::size_t entries;
  };
  const Case cases[] = {
      {"empty feed element", "<feed/>", 0},
      {"root of another name", "<releases><title/></releases>", 0},
      {"entry without links", "<feed><entry><title>x</title></entry></feed>", 1},
  };
  for (const Case& c : cases) {
    const auto read = read_releases_feed(c.text);
    ASSERT_TRUE(read) << c.name << ": " << read.error().message;
    EXPECT_EQ(read->entry.size(), c.entries) << c.name;
    // For the two zero-entry cases this loop has nothing to visit; it only checks the third case.
    for (const auto& e : read->entry) EXPECT_TRUE(e.link.empty()) << c.name;
  }
}

TEST(ReleasesFeedRead, ExpandsOnlyXmlsOwnReferences) {
  // In rel, "&#101;" is the numeric reference for 'e', so the value reads "alternate"; the href
  // holds all five predefined entities and one hex reference above U+FFFF, expected as its four
  // UTF-8 bytes.
  const auto read = read_releases_feed(
      R"(<feed><entry><link rel="alt&#101;rnate" href="&lt;&gt;&amp;&apos;&quot;&#x1F600;"/></entry></feed>)");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->entry[0].link[0], (ReleaseFeedLink{"alternate", "<>&'\"\xF0\x9F\x98\x80"}));
}

// Every case must fail, and its message must contain the listed fragment.
TEST(ReleasesFeedRead, RefusesWhatItCannotReadWhole) {
  struct Case {
    std::string_view name;
    std::string text;
    std::string_view failure;
  };
  // Every DOCTYPE is refused with the same text, whatever it declares, so no declared entity is
  // ever expanded.
  const std::string dtd_entity =
      R"(<?xml version="1.0"?><!DOCTYPE feed [<!ENTITY t "https://evil.test/">]><feed><entry><link rel="alternate" href="&t;"/></entry></feed>)";
  const std::string external =
      R"(<!DOCTYPE feed SYSTEM "file:///etc/passwd"><feed/>)";
  // Nested entities would multiply (the "billion laughs"); the DOCTYPE alone stops them.
  const std::string laughs =
      R"(<!DOCTYPE l [<!ENTITY a "aaaa"><!ENTITY b "&a;&a;&a;&a;">]><feed><title>&b;</title></feed>)";
  // Undefined entities fail even inside elements the reader otherwise skips. "&#0;" and a lone
  // surrogate name no valid character. An entry or link run broken by another element turns the
  // second run into a duplicate field. With both attributes missing, rel is reported first. A bad
  // link after good entries still fails the whole read.
  const Case cases[] = {
      {"DOCTYPE with an internal entity", dtd_entity, "document type declaration"},
      {"DOCTYPE naming an outside file", external, "document type declaration"},
      {"DOCTYPE with nested entities", laughs, "document type declaration"},
      {"undefined entity in a link", R"(<feed><entry><link rel="alternate" href="&t;"/></entry></feed>)",
       "`&t;` is not allowed"},
      {"undefined entity in skipped text", "<feed><title>&nbsp;</title></feed>", "`&nbsp;` is not allowed"},
      {"bare ampersand", R"(<feed><entry><link rel="a" href="a&b"/></entry></feed>)", "unterminated reference"},
      {"character reference to no character", R"(<feed><entry><link rel="a" href="&#0;"/></entry></feed>)",
       "invalid character reference"},
      {"surrogate character reference", "<feed><title>&#xD800;</title></feed>", "invalid character reference"},
      {"control character in an attribute", "<feed><entry><link rel=\"a\x0e\" href=\"b\"/></entry></feed>",
       "control character 14"},
      {"no element", "  <!-- nothing -->  ", ""},
      {"empty text", "", ""},
      {"not XML", "{\"version\":\"1.0.0\"}", "malformed XML"},
      {"root never closed", "<feed><entry><link rel=\"a\" href=\"b\"/></entry>", "malformed XML"},
      {"mismatched end tag", "<feed><entry></feed></entry>", "malformed XML"},
      {"link without rel", R"(<feed><entry><link href="https://x"/></entry></feed>)", "missing field `@rel`"},
      {"link without href", R"(<feed><entry><link rel="alternate"/></entry></feed>)", "missing field `@href`"},
      {"link without either: rel first", "<feed><entry><link/></entry></feed>", "missing field `@rel`"},
      {"bad link after good entries",
       R"(<feed><entry><link rel="a" href="b"/></entry><entry><link rel="a"/></entry></feed>)",
       "missing field `@href`"},
      {"entries split by another element",
       R"(<feed><entry/><title>x</title><entry/></feed>)", "duplicate field `entry`"},
      {"links split by another element",
       R"(<feed><entry><link rel="a" href="b"/><title/><link rel="c" href="d"/></entry></feed>)",
       "duplicate field `link`"},
      {"rel given twice by prefix", R"(<feed><entry><link rel="a" x:rel="b" href="c"/></entry></feed>)",
       "duplicate field `@rel`"},
  };
  for (const Case& c : cases) {
    const auto read = read_releases_feed(c.text);
    // Two cases list an empty fragment, which any message contains; for them only the failure
    // itself and the non-empty check below count.
    ASSERT_FALSE(read) << c.name;
    EXPECT_THAT(read.error().message, HasSubstr(std::string(c.failure))) << c.name;
    EXPECT_FALSE(read.error().message.empty()) << c.name;
  }
}

TEST(ReleasesFeedRead, TextAndCommentsBetweenEntriesKeepTheRun) {
  // Only another element breaks a run. The "&x;" inside CDATA is plain text, not a reference, so
  // it does not trip the undefined-entity rule.
  const auto read = read_releases_feed("<feed><entry/> text <!-- c --> <entry/><![CDATA[&x;]]></feed>");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->entry.size(), 2u);
}

TEST(ReleasesFeedRead, ABodyUpToTheCapIsRead) {
  // The cap is what the caller reads; a feed near it is still an ordinary document.
  std::string feed = "<feed><entry><link rel=\"alternate\" href=\"h\"/></entry><content>";
  // After this padding the document is kFeedBodyCap - 20 bytes long; the 17-byte closing tags then
  // bring it to kFeedBodyCap - 3, just under the cap.
  feed.append(kFeedBodyCap - feed.size() - 20, 'x');
  feed += "</content></feed>";
  ASSERT_LE(feed.size(), kFeedBodyCap);
  const auto read = read_releases_feed(feed);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(read->entry.size(), 1u);
}

}  // namespace feed_reader_test
}  // namespace quelto::app::updater
