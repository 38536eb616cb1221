/*
 * Checks a Home Assistant address with one libcurl GET and turns the reply into a
 * HomeAssistantCheck. check_home_assistant normalises the address, then runs the transfer with
 * on_body as its write callback and an HaProbe as that callback's state. It then reads the final
 * status and hands it, with the body when that was read in full, to classify_home_assistant_reply.
 * Only a transfer that produced no status at all is "unreachable"; every other ending is
 * classified.
 */
#include "app/integrations/home_assistant.h"

#include <curl/curl.h>

#include <mutex>
#include <utility>

#include "base/json/reader.h"
#include "base/json/value.h"
#include "base/unicode.h"

namespace quelto::app::integrations {

namespace {

model::HomeAssistantCheck ha_check(const char* state, const char* message) {
  return model::HomeAssistantCheck{state, message};
}

// HaProbe is the state that on_body and check_home_assistant share for one transfer. `curl` is
// kept so the callback can query the status.
struct HaProbe {
  CURL* curl = nullptr;
  bool status_seen = false;
  bool reading = false;   // a 200 whose body is wanted
  bool no_body = false;   // over the cap, declared or received
  std::string body;
};

// The body of a 200 only, and only up to the cap: anything else ends the transfer at its
// first byte, which keeps the status already received.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* probe = static_cast<HaProbe*>(user);
  const std::size_t n = size * count;
  // The status and the declared length are read once, at the first body chunk. A declared length
  // of exactly the cap already counts as too large; an unknown length (-1) passes.
  if (!probe->status_seen) {
    probe->status_seen = true;
    long status = 0;
    curl_easy_getinfo(probe->curl, CURLINFO_RESPONSE_CODE, &status);
    curl_off_t declared = -1;
    curl_easy_getinfo(probe->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    probe->reading = status == 200;
    if (probe->reading && declared >= static_cast<curl_off_t>(kHomeAssistantBodyCap)) probe->no_body = true;
  }
  // Returning 0 makes curl stop the transfer with a write error, while the response code already
  // received stays readable.
  if (!probe->reading || probe->no_body) return 0;
  // For example, with 16000 bytes held and a 500-byte chunk arriving, 16500 exceeds 16384 and the
  // body is dropped.
  if (probe->body.size() + n > kHomeAssistantBodyCap) {
    probe->no_body = true;
    return 0;
  }
  probe->body.append(data, n);
  return n;
}

void ha_curl_global_once() {
  static std::once_flag once;
  // curl_global_init must not run concurrently, so it runs once per process.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

model::HomeAssistantCheck home_assistant_unreachable() {
  return ha_check("unreachable", "无法访问：请检查地址、局域网或 Home Assistant 是否运行。");
}

model::HomeAssistantCheck classify_home_assistant_reply(long status, const std::optional<std::string>& body) {
  switch (status) {
    case 200: {
      if (body) {
        auto doc = base::json::parse(*body);
        const base::json::Value* message = doc ? doc->get("message") : nullptr;
        const std::string* text = message != nullptr ? message->as_string() : nullptr;
        // Only the exact message "API running." passes. A 200 with another body, or with no body
        // read, falls through to "unverified".
        if (text != nullptr && *text == "API running.") {
          return ha_check("api_reachable", "Home Assistant API 可访问；MCP 仍需单独配置和授权，尚未连接。");
        }
      }
      break;
    }
    case 401:
    case 403: return ha_check("authorization_required", "地址可访问，接口要求授权；尚未确认 Home Assistant 身份或 MCP 连接。");
    case 404: return ha_check("wrong_endpoint", "未找到 API，请确认填写的是 Home Assistant 实例根地址。");
    default: break;
  }
  // Redirects (never followed), 5xx replies and any other status end here.
  return ha_check("unverified", "地址有响应，但无法确认 Home Assistant API；请核对地址与代理设置。");
}

base::Expected<model::HomeAssistantCheck, std::string> check_home_assistant(std::string_view entered,
                                                                          const HomeAssistantProbeOptions& options) {
  auto address = normalize_home_assistant_address(entered);
  if (!address) return base::fail(std::move(address).error());

  ha_curl_global_once();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::fail(std::string("无法创建连接检查"));
  HaProbe probe;
  probe.curl = curl;
  // Plain GET, no credentials or extra headers; the proxy is the system's (curl reads the
  // proxy variables); redirects are answers of their own, never followed.
  bool built = curl_easy_setopt(curl, CURLOPT_URL, address->c_str()) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.limit.count())) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
               curl_easy_setopt(curl, CURLOPT_WRITEDATA, &probe) == CURLE_OK;
  if (!built) {
    curl_easy_cleanup(curl);
    return base::fail(std::string("无法创建连接检查"));
  }
  const CURLcode done = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // A status line is a reply, however the transfer ended after it.
  if (status == 0) return home_assistant_unreachable();
  std::optional<std::string> body;
  // The body is passed on only when the transfer completed and stayed within the cap. Its bytes
  // are made valid UTF-8 before parsing.
  if (status == 200 && done == CURLE_OK && !probe.no_body) body = base::to_valid_utf8(probe.body);
  return classify_home_assistant_reply(status, body);
}

}  // namespace quelto::app::integrations
