/*
 * Checks the strict HTTP/1.1 request-head reader. parse_request_head turns one complete head into
 * a RequestHead, or into an error that carries an HTTP status and a non-empty reason.
 * find_head_end scans a buffer that grows across reads for the blank line that ends a head within
 * HeadLimits. query_parameter reads one decoded value out of a query string. Each case is literal
 * wire text, so it shows the exact bytes accepted or refused and the status chosen.
 */
#include "shell/http_head.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quelto::shell {
namespace {

// The blank line that ends a head, appended in the limit cases of the scanning test.
constexpr std::string_view kEnd = "\r\n\r\n";

TEST(HttpHeadTest, ReadsAWellFormedHead) {
  // The path keeps its percent-escape undecoded, header names match in any case, whitespace around
  // a value is trimmed (" 12 " gives 12, and a missing space after the colon is fine), a tab and
  // UTF-8 inside a value are kept, and "100-Continue" is accepted in any case.
  const std::string text =
      "POST /ipc/invoke/get%5Fsettings?wait=1&x=2 HTTP/1.1\r\n"
      "Host: 127.0.0.1:9\r\n"
      "content-length:  12 \r\n"
      "Origin:http://127.0.0.1:9\r\n"
      "X-Text: \xe4\xbd\xa0 a\tb\r\n"
      "Expect: 100-Continue\r\n"
      "\r\n";
  auto head = parse_request_head(text, HeadLimits{});
  ASSERT_TRUE(head) << head.error().reason;
  EXPECT_EQ(head->method, "POST");
  EXPECT_EQ(head->path(), "/ipc/invoke/get%5Fsettings");
  EXPECT_EQ(head->query(), "wait=1&x=2");
  EXPECT_EQ(head->minor_version, 1);
  EXPECT_EQ(head->content_length, 12u);
  EXPECT_TRUE(head->keep_alive);
  EXPECT_TRUE(head->expect_continue);
  // count and value look names up regardless of case, and an absent name gives an empty string.
  EXPECT_EQ(head->count("CONTENT-LENGTH"), 1u);
  EXPECT_EQ(head->value("origin"), "http://127.0.0.1:9");
  EXPECT_EQ(head->value("x-text"), "\xe4\xbd\xa0 a\tb");
  EXPECT_EQ(head->value("Missing"), "");
  EXPECT_EQ(head->headers.size(), 5u);
}

TEST(HttpHeadTest, ConnectionPersistenceFollowsVersionAndConnection) {
  struct Case {
    const char* head;
    bool keep_alive;
  };
  // HTTP/1.1 persists unless a Connection token is close, in any case and anywhere in a list.
  // HTTP/1.0 never persists, even when it asks for keep-alive.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection: keep-alive, Close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nConnection: upgrade\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    auto head = parse_request_head(c.head, HeadLimits{});
    ASSERT_TRUE(head) << c.head;
    EXPECT_EQ(head->keep_alive, c.keep_alive) << c.head;
  }
}

TEST(HttpHeadTest, RefusesWhatIsNotStrictHttp11) {
  struct Case {
    const char* name;
    std::string head;
    int status;
  };
  // Any chunked coding gives 411, even alongside a length. A Content-Length that is repeated, a
  // list, signed, empty or too large for its type gives 400. Any expectation other than
  // 100-continue gives 417, HTTP/2 gives 505, and other malformed syntax, including a head with no
  // closing blank line, gives 400.
  const std::vector<Case> cases = {
      {"chunked body", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"chunked with a length", "POST / HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 411},
      {"repeated Content-Length", "POST / HTTP/1.1\r\nContent-Length: 3\r\nContent-Length: 3\r\n\r\n", 400},
      {"Content-Length list", "POST / HTTP/1.1\r\nContent-Length: 3, 3\r\n\r\n", 400},
      {"signed Content-Length", "POST / HTTP/1.1\r\nContent-Length: +3\r\n\r\n", 400},
      {"empty Content-Length", "POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"huge Content-Length", "POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", 400},
      {"other expectation", "POST / HTTP/1.1\r\nExpect: 200-ok\r\n\r\n", 417},
      {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", 505},
      {"HTTP/0.9 form", "GET /\r\n\r\n", 400},
      {"lower-case version", "GET / http/1.1\r\n\r\n", 400},
      {"double space", "GET  / HTTP/1.1\r\n\r\n", 400},
      {"trailing space", "GET / HTTP/1.1 \r\n\r\n", 400},
      {"absolute target", "GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", 400},
      {"asterisk target", "OPTIONS * HTTP/1.1\r\n\r\n", 400},
      {"raw UTF-8 in target", "GET /\xe4\xbd\xa0 HTTP/1.1\r\n\r\n", 400},
      {"method with a slash", "G/T / HTTP/1.1\r\n\r\n", 400},
      {"folded header", "GET / HTTP/1.1\r\nX-A: 1\r\n  2\r\n\r\n", 400},
      {"space before colon", "GET / HTTP/1.1\r\nHost : a\r\n\r\n", 400},
      {"no colon", "GET / HTTP/1.1\r\nHost\r\n\r\n", 400},
      {"empty name", "GET / HTTP/1.1\r\n: a\r\n\r\n", 400},
      {"bare LF in a value", "GET / HTTP/1.1\r\nX-A: 1\nX-B: 2\r\n\r\n", 400},
      {"bare CR in a value", "GET / HTTP/1.1\r\nX-A: 1\rX-B: 2\r\n\r\n", 400},
      {"NUL in a value", std::string("GET / HTTP/1.1\r\nX-A: a") + '\0' + "b\r\n\r\n", 400},
      {"empty request line", "\r\nGET / HTTP/1.1\r\n\r\n", 400},
      {"not ended", "GET / HTTP/1.1\r\n", 400},
  };
  for (const auto& c : cases) {
    auto head = parse_request_head(c.head, HeadLimits{});
    ASSERT_FALSE(head) << c.name;
    EXPECT_EQ(head.error().status, c.status) << c.name << ": " << head.error().reason;
    EXPECT_FALSE(head.error().reason.empty()) << c.name;
  }
}

TEST(HttpHeadTest, SizeAndCountLimits) {
  // The first bound is the head's size in bytes and the second is the header count. The
  // three-header head is 36 bytes; the long request line makes 78 bytes, so both refusals are 431.
  const HeadLimits limits{64, 3};
  const std::string three = "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\n\r\n";
  EXPECT_TRUE(parse_request_head(three, limits));
  auto four = parse_request_head("GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", limits);
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().status, 431);
  auto big = parse_request_head("GET /" + std::string(60, 'a') + " HTTP/1.1\r\n\r\n", limits);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().status, 431);
}

TEST(HttpHeadTest, FindsTheEndOfAHeadAcrossReads) {
  const HeadLimits limits{64, 8};
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  // Every split of the head into what arrived first and the rest.
  for (std::size_t cut = 0; cut < head.size(); ++cut) {
    // A part of a head with no end yet is a success holding 0, not an error. The full head plus
    // the start of the next request, scanned again from cut, yields head.size(), the offset just
    // past the blank line.
    auto first = find_head_end(head.substr(0, cut), 0, limits);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 0u) << cut;
    auto whole = find_head_end(head + "GET /next", cut, limits);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, head.size()) << cut;
  }
  // Nothing ends within the limit: the request line alone, or the headers, are too long.
  auto long_line = find_head_end(std::string(64, 'a'), 0, limits);
  // 64 bytes with no line break: the request line alone fills the limit, so the status is 414
  // rather than 431.
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error().status, 414);
  // The 16-byte request line ends, then 48 bytes bring the total to 64 with no blank line, so the
  // status is 431.
  auto long_head = find_head_end("GET / HTTP/1.1\r\n" + std::string(48, 'a'), 0, limits);
  ASSERT_FALSE(long_head);
  EXPECT_EQ(long_head.error().status, 431);
  // An end beyond the limit does not count.
  auto late_end = find_head_end("GET / HTTP/1.1\r\n" + std::string(48, 'a') + std::string(kEnd), 0, limits);
  // 16 + 48 + 4 = 68: the end falls past the 64-byte limit, so it is refused.
  EXPECT_FALSE(late_end);
  // 19 + 41 + 4 = 64: an end that lands exactly on the limit is accepted.
  auto at_limit = find_head_end("GET / HTTP/1.1\r\nX: " + std::string(41, 'a') + std::string(kEnd), 0, limits);
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(*at_limit, 64u);
}

TEST(HttpHeadTest, QueryParameters) {
  EXPECT_EQ(query_parameter("wait=1", "wait"), "1");
  // With a repeated name, the first occurrence wins.
  EXPECT_EQ(query_parameter("a=2&wait=1&wait=0", "wait"), "1");
  // A bare name with no '=' gives an empty value, which is distinct from absent.
  EXPECT_EQ(query_parameter("wait", "wait"), "");
  // Names must match whole, so neither a prefix nor a longer name counts.
  EXPECT_EQ(query_parameter("wai=1&waits=1", "wait"), std::nullopt);
  EXPECT_EQ(query_parameter("wait=%31", "wait"), "1");
  // '+' becomes a space and %xx escapes are decoded.
  EXPECT_EQ(query_parameter("q=a+b%20c", "q"), "a b c");
  // A malformed escape gives nullopt rather than the raw text.
  EXPECT_EQ(query_parameter("wait=%zz", "wait"), std::nullopt);
  EXPECT_EQ(query_parameter("", "wait"), std::nullopt);
}

}  // namespace
}  // namespace quelto::shell
