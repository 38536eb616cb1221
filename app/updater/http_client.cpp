/*
 * Performs one blocking libcurl GET described by an HttpGet and gathers the status, declared
 * length and body into an HttpResponse. A Transfer on http_get's stack is shared with the header
 * and write callbacks for the whole of curl_easy_perform. on_header tracks each response's
 * Content-Length and refuses an oversized 2xx before its body arrives. on_write reads the status
 * once, then streams, keeps or refuses each chunk. A callback that returns 0 aborts the transfer,
 * and the too_large flag it sets is tested before curl's own result.
 */
#include "app/updater/http_client.h"

#include <curl/curl.h>

#include <charconv>
#include <memory>
#include <mutex>
#include <string_view>

#include "base/ascii.h"

namespace quelto::app::updater {
namespace {

// call_once runs curl_global_init exactly once, even when several threads reach http_get together.
void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const HttpGet* request = nullptr;
  CURL* curl = nullptr;
  HttpResponse response;
  bool too_large = false;
  bool status_checked = false;
  bool status_ok = false;
};

// Parses a header value such as " 1234\r\n" to 1234: leading blanks and trailing blanks and line
// ends are dropped, then the rest must be decimal digits only. A sign, a letter, an empty value or
// a number beyond 64 bits gives none.
std::optional<std::uint64_t> plain_decimal(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return std::nullopt;
  return n;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100): its own length only.
    t->response.content_length.reset();
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    // The end of one response's headers: a final 2xx over the cap is refused here.
    long status = 0;
    // A 1xx or redirect header block ends here too, but only a 2xx status is tested against the
    // cap.
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && status <= 299 && t->request->body_cap != 0 && t->response.content_length &&
        *t->response.content_length > t->request->body_cap) {
      t->too_large = true;
      return 0;
    }
    return n;
  }
  // Header names are compared without case. A later Content-Length replaces an earlier one, and an
  // unparsable one clears it.
  if (base::ascii_to_lower(line.substr(0, colon)) == "content-length") {
    t->response.content_length = plain_decimal(line.substr(colon + 1));
  }
  return n;
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The status is read on the first body chunk only, and it decides for the whole body whether
  // chunks go to on_chunk.
  if (!t->status_checked) {
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->response.status);
    t->status_ok = t->response.status >= 200 && t->response.status <= 299;
    t->status_checked = true;
  }
  const std::uint64_t cap = t->request->body_cap;
  // Example: with a cap of 100 and 80 bytes held, a 30-byte chunk gives 110 > 100, so none of it
  // is kept and returning 0 aborts the transfer.
  if (cap != 0 && t->response.body.size() + n > cap) {
    t->too_large = true;
    return 0;
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
  if (t->status_ok && t->request->on_chunk) t->request->on_chunk({bytes, n}, t->response.content_length);
  // A non-2xx body is always kept, whatever keep_body says.
  if (t->request->keep_body || !t->status_ok) t->response.body.insert(t->response.body.end(), bytes, bytes + n);
  return n;
}

}  // namespace

base::Expected<HttpResponse, HttpError> http_get(const HttpGet& request) {
  global_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return base::fail(HttpError{HttpFailure::client_build, "curl_easy_init failed"});
  Transfer t;
  t.request = &request;
  t.curl = curl.get();
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // The list must outlive curl_easy_perform because the handle only points at it. Both owners free
  // it on every return.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, &curl_slist_free_all);

  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count() * 1000));
  curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (headers != nullptr) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (request.no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!request.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);

  const CURLcode rc = curl_easy_perform(c);
  // Tested before rc: a callback that returned 0 makes curl report a write error, which would
  // otherwise be classed as body_read.
  if (t.too_large) return base::fail(HttpError{HttpFailure::too_large, "the body passes the cap"});
  if (rc != CURLE_OK) {
    HttpFailure kind = HttpFailure::send;
    if (rc == CURLE_OPERATION_TIMEDOUT) {
      kind = HttpFailure::timeout;
    } else if (rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_WRITE_ERROR ||
               rc == CURLE_BAD_CONTENT_ENCODING) {
      kind = HttpFailure::body_read;
    }
    return base::fail(HttpError{kind, curl_easy_strerror(rc)});
  }
  // Read again here because on_write never runs for an empty body.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  return std::move(t.response);
}

}  // namespace quelto::app::updater
