#pragma once
// The component installer: reads one request (JSON) from standard input, downloads the
// component's archive from the component server, checks its size and SHA-256, unpacks it
// into a temporary folder beside the install folder, writes the ready marker last and
// renames the folder into place. Progress goes to standard output as whole percent lines;
// failures go to standard error, with "[MIVORA_COMPONENT_PUBLIC_CLOSED]" for an HTTP 403
// and "[MIVORA_COMPONENT_HTTP_ERROR]" when the server gave no successful response.
//
// The server's base address comes from QUELTO_COMPONENT_BASE; there is no built-in one.
// HTTPS is required except towards a loopback address; redirects are not followed.

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/paths.h"
#include "base/result.h"
#include "tools/component-installer/unpack.h"

namespace quelto::installer {

inline constexpr const char* kBaseVariable = "QUELTO_COMPONENT_BASE";
// Seconds without a received byte after which a download fails (default 30).
inline constexpr const char* kStallVariable = "QUELTO_COMPONENT_STALL_SECONDS";
inline constexpr std::string_view kPublicClosedMarker = "[MIVORA_COMPONENT_PUBLIC_CLOSED]";
inline constexpr std::string_view kHttpErrorMarker = "[MIVORA_COMPONENT_HTTP_ERROR]";

struct Request {
  std::uint64_t bytes = 0;
  std::string filename;
  std::string id;
  std::string name;
  std::vector<std::string> required;
  std::string root;
  std::string sha256;
  std::string version;
};

constexpr auto json_schema(base::json::Type<Request>) {
  namespace json = base::json;
  return json::record<Request>("Request", json::required("bytes", &Request::bytes),
                               json::required("filename", &Request::filename), json::required("id", &Request::id),
                               json::required("name", &Request::name), json::required("required", &Request::required),
                               json::required("root", &Request::root), json::required("sha256", &Request::sha256),
                               json::required("version", &Request::version))
      .without_sequence_form();
}

// The request, or why it cannot be carried out (an id, digest, file name, folder or
// required entry of a form that could reach outside the components folder).
base::Expected<Request, std::string> parse_request(std::string_view text);

// Why the archive's address may not be used; none when it may.
std::optional<std::string> url_refusal(std::string_view url);

enum class DownloadFailure { none, public_closed, http_error, verification };

struct DownloadOptions {
  long connect_timeout_s = 15;
  long stall_s = 30;
};

struct DownloadResult {
  DownloadFailure failure = DownloadFailure::none;
  std::string detail;
};

// Downloads `url` into the open file `fd`, checking the size and digest; `progress` gets
// each new whole percent.
DownloadResult download_archive(const std::string& url, int fd, std::uint64_t expected_bytes,
                                const std::string& expected_sha256, const std::function<void(int)>& progress,
                                const DownloadOptions& options);

// The whole run; the process's exit status.
int run_installer(std::string_view input, const base::EnvLookup& env, std::FILE* out, std::FILE* err,
                  const UnpackLimits& limits = {});

}  // namespace quelto::installer
