#pragma once
// The head of an HTTP/1.1 request as the shell's server takes it, read strictly: anything a
// browser or our own clients never send is refused rather than guessed at, since the only
// peers are local and a lenient reader is where request smuggling and stalls begin.
//
//   request-line = method SP origin-form SP ("HTTP/1.1" | "HTTP/1.0") CRLF
//   header-field = token ":" OWS value OWS CRLF       (no folded lines, no bare LF)
//
// A body is framed by Content-Length only: a Transfer-Encoding (chunked bodies) is refused,
// and so is a repeated or malformed Content-Length.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quelto::shell {

struct HeadLimits {
  // The request line, the header lines and the empty line that ends them.
  std::size_t max_bytes = std::size_t{16} << 10;
  std::size_t max_headers = 64;
};

struct HttpHeader {
  std::string name;  // as sent; compared without regard to ASCII case
  std::string value;  // without the white space around it

  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct RequestHead {
  std::string method;
  std::string target;  // origin-form, as sent: the path and the query
  int minor_version = 1;  // HTTP/1.<minor_version>
  std::vector<HttpHeader> headers;
  std::uint64_t content_length = 0;
  // HTTP/1.1 without "Connection: close". HTTP/1.0 connections are never kept.
  bool keep_alive = true;
  // "Expect: 100-continue": the client waits for a go-ahead before it sends the body.
  bool expect_continue = false;

  std::string_view path() const;   // the target before any '?'
  std::string_view query() const;  // after the '?'; empty when none
  std::size_t count(std::string_view name) const;
  // The first value of `name`; empty when there is none.
  std::string_view value(std::string_view name) const;

  friend bool operator==(const RequestHead&, const RequestHead&) = default;
};

// Why a head is refused: the status to answer with and a short text for the answer.
struct HeadError {
  int status = 400;
  std::string reason;
};

// Where the head ends in the bytes received so far: the offset just past the empty line,
// 0 while it has not all arrived, or the refusal once the head cannot fit its limit (414
// while the request line alone is too long, else 431). `from` is how far an earlier call
// looked, so a trickled head is not searched again from its start.
base::Expected<std::size_t, HeadError> find_head_end(std::string_view received, std::size_t from,
                                                     const HeadLimits& limits);

// Parses a whole head, its final empty line included (what find_head_end delimits).
base::Expected<RequestHead, HeadError> parse_request_head(std::string_view head, const HeadLimits& limits);

// The first value of the query parameter `name`, percent-decoded ("+" is a space, as in a
// form); nullopt when absent or malformed.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name);

}  // namespace quelto::shell
