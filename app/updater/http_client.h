#pragma once
// The updater's HTTP requests (libcurl): one GET with a whole-request time limit, optional
// proxy bypass and extra trust anchor, the body handed over chunk by chunk, and a cap on
// what is kept: a larger declared length is refused before any byte is kept, a body that
// grows past it is stopped.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace quelto::app::updater {

struct HttpGet {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string user_agent;
  std::chrono::seconds timeout{30};
  bool no_proxy = false;
  bool follow_redirects = true;
  std::string ca_file;  // added to the system's anchors' place when set
  std::uint64_t body_cap = 0;  // 0: no cap
  // Each chunk of a 2xx body with the declared length (none when absent or not a plain
  // decimal); the chunk is kept unless `keep_body` is false.
  std::function<void(std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> length)> on_chunk;
  bool keep_body = true;
};

enum class HttpFailure {
  client_build,  // the client could not be made
  send,          // name lookup, connection, TLS, or the request could not be sent
  timeout,
  body_read,
  too_large,  // the declared or received body passed the cap
};

struct HttpError {
  HttpFailure kind = HttpFailure::send;
  std::string message;
};

struct HttpResponse {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::vector<std::uint8_t> body;
};

base::Expected<HttpResponse, HttpError> http_get(const HttpGet& request);

// The updater facility's own user agent.
inline constexpr const char* kUpdaterUserAgent = "quelto-updater/1";

}  // namespace quelto::app::updater
