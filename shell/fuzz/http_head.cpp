// Feeds arbitrary bytes to the shell server's request-head reader, as they would arrive on
// a connection, and checks what must hold whatever the input: the end of a head is found
// the same whether the bytes come at once or one at a time, never past the size limit; a
// head that parses holds only what the strict grammar allows, and reads back the same from
// its own wire form.
//
// The first byte chooses the limits (so the size and count refusals are reached), the rest
// is what the client sent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "shell/http_head.h"

namespace {

using namespace quelto::shell;

void check(bool ok) {
  if (!ok) __builtin_trap();
}

bool token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string wire_form(const RequestHead& head) {
  std::string out = head.method + " " + head.target + " HTTP/1." + std::to_string(head.minor_version) + "\r\n";
  for (const auto& h : head.headers) out += h.name + ": " + h.value + "\r\n";
  return out + "\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const HeadLimits limits{64 + std::size_t{data[0]} * 64, 1 + std::size_t{data[0]} % 32};
  const std::string_view received(reinterpret_cast<const char*>(data) + 1, size - 1);

  const auto at_once = find_head_end(received, 0, limits);
  // The same bytes trickled in: each call resumes where the previous one looked.
  {
    std::size_t looked = 0;
    for (std::size_t n = 0; n <= received.size(); ++n) {
      const auto step = find_head_end(received.substr(0, n), looked, limits);
      if (!step) {
        check(!at_once || *at_once == 0);
        break;
      }
      if (*step != 0) {
        check(at_once && *step == *at_once);
        break;
      }
      looked = n;
    }
  }
  if (!at_once || *at_once == 0) return 0;
  const std::size_t end = *at_once;
  check(end <= limits.max_bytes && end >= 4);
  const std::string_view head_text = received.substr(0, end);
  check(head_text.ends_with("\r\n\r\n") && head_text.find("\r\n\r\n") == end - 4);

  const auto head = parse_request_head(head_text, limits);
  if (!head) {
    check(head.error().status >= 400 && head.error().status < 600 && !head.error().reason.empty());
    return 0;
  }
  check(token(head->method));
  check(!head->target.empty() && head->target[0] == '/');
  for (char c : head->target) check(c > 0x20 && c < 0x7f);
  check(head->minor_version == 0 || head->minor_version == 1);
  check(head->headers.size() <= limits.max_headers);
  check(head->count("Content-Length") <= 1 && head->count("Transfer-Encoding") == 0);
  if (head->count("Content-Length") == 0) check(head->content_length == 0);
  for (const auto& h : head->headers) {
    check(token(h.name));
    check(h.value.find_first_of("\r\n") == std::string::npos && h.value.find('\0') == std::string::npos);
  }
  check(!head->keep_alive || head->minor_version == 1);

  HeadLimits roomy = limits;
  roomy.max_bytes = std::string::npos;
  const auto again = parse_request_head(wire_form(*head), roomy);
  check(again && *again == *head);
  (void)query_parameter(head->query(), "wait");
  return 0;
}
