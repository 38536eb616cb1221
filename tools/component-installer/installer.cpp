/*
 * Carries out one install request from start to finish. parse_request checks the JSON request. The
 * archive's address is the environment's base plus the encoded file name. download_archive streams
 * the body into a temporary file beside the install folder through on_body; the Transfer they
 * share counts the bytes, hashes them and reports progress. Only after the size and digest match
 * is the archive unpacked into a staging folder, which is then checked for the required files and
 * given the ready marker. Last of all, the staging folder is renamed onto the install name, after
 * any earlier folder of that name has been set aside.
 */
#include "tools/component-installer/installer.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>
#include <vector>

#include "base/hex.h"
#include "base/write_all.h"

namespace quelto::installer {

namespace fs = std::filesystem;

namespace {

// Created in the staging folder once everything else is in place; it holds the request's digest.
constexpr std::string_view kMarkerName = "ready.sha256";

// Exactly `digits` lower-case hex digits.
bool is_lower_hex(std::string_view s, std::size_t digits) {
  // Example: "0a1f" with digits 4 passes; "0A1F" fails on its upper-case letters, and "0a1" fails
  // on its length.
  if (s.size() != digits) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool is_lower_hex_digest(std::string_view s) { return is_lower_hex(s, 64); }

// One to 64 characters of a-z, 0-9, '-' and '_'. Since there is no '/' or '.', "<id>-<digest>" and
// the dot-prefixed temporary names below stay directly under root.
bool is_plain_id(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  for (char c : s) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

// The name becomes one path segment of the address, so separators, ':' and control bytes are
// refused, and so are "." and "..".
bool is_plain_file_name(std::string_view s) {
  if (s.empty() || s == "." || s == "..") return false;
  for (char c : s) {
    if (c == '/' || c == '\\' || c == ':' || static_cast<unsigned char>(c) < 0x20) return false;
  }
  return true;
}

bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  if (host.substr(0, 4) != "127.") return false;
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = host.find('.', start);
    const std::string_view part = host.substr(start, dot == std::string_view::npos ? host.size() - start : dot - start);
    if (part.empty() || part.size() > 3) return false;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
    }
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// RFC 3986 unreserved characters stay; everything else is percent-encoded.
std::string encode_path_segment(std::string_view s) {
  // Example: "a b.zip" becomes "a%20b.zip". Each byte above 0x7F is encoded on its own, so 0xC3
  // becomes "%C3".
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += base::hex_digit(c >> 4, base::HexCase::upper);
      out += base::hex_digit(c & 15, base::HexCase::upper);
    }
  }
  return out;
}

// State shared by download_archive and on_body through CURLOPT_WRITEDATA. progress points at the
// caller's function, which outlives the transfer.
struct Transfer {
  int fd = -1;
  std::uint64_t expected = 0;
  std::uint64_t received = 0;
  bool too_large = false;
  bool write_failed = false;
  std::string write_error;  // why the write failed, taken where it failed
  long status = 0;
  CURL* curl = nullptr;
  crypto_hash_sha256_state hash{};
  const std::function<void(int)>* progress = nullptr;
  int last_percent = -1;
};

// curl's write callback. Returning anything other than n makes curl stop the transfer with a write
// error, which is how a too-large body or a failed write ends the download.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  // The response code is read once, at the first body chunk.
  if (t->status == 0) curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &t->status);
  // The body of a refusal is not the archive.
  if (t->status < 200 || t->status > 299) return n;
  // Checked before writing, so the file never grows past the expected size. Example: expected 100,
  // received 90, a chunk of 20 gives 110 and is refused.
  if (t->received + n > t->expected) {
    t->too_large = true;
    return 0;
  }
  if (auto written = base::write_all(t->fd, std::string_view(data, n)); !written) {
    t->write_failed = true;
    t->write_error = std::move(written).error().message;
    return 0;
  }
  crypto_hash_sha256_update(&t->hash, reinterpret_cast<const unsigned char*>(data), n);
  t->received += n;
  // Example: expected 1000 and received 333 gives 33. The callback runs only when the whole
  // percent changes; an expected size of zero reports 100.
  const int percent = t->expected == 0 ? 100 : static_cast<int>(t->received * 100 / t->expected);
  if (percent != t->last_percent) {
    t->last_percent = percent;
    // Tests that the std::function holds a target before calling it.
    if (*t->progress) (*t->progress)(percent);
  }
  return n;
}

struct CurlCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove_all(p, ec);
}

// ".<id>-<first 16 digest digits>.<kind>-XXXXXX" (kind: download, unpack, old), the names
// this installer gives its archive, its unpacked copy and a copy it sets aside, for any
// digest of the component.
bool is_leftover_of(std::string_view name, std::string_view id) {
  // Example: for id "abc", ".abc-0123456789abcdef.unpack-Ab3xYz" matches. A five-character suffix
  // does not. For id "ab", the dash after the id keeps "abc" leftovers from matching.
  std::string prefix = ".";
  prefix += id;
  prefix += "-";
  if (!name.starts_with(prefix)) return false;
  name.remove_prefix(prefix.size());
  if (name.size() < 16 || !is_lower_hex(name.substr(0, 16), 16)) return false;
  name.remove_prefix(16);
  bool kind = false;
  for (std::string_view k : {".download-", ".unpack-", ".old-"}) {
    if (name.starts_with(k)) {
      name.remove_prefix(k.size());
      kind = true;
      break;
    }
  }
  // Exactly six letters or digits, the length of the XXXXXX in the templates below.
  if (!kind || name.size() != 6) return false;
  for (char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A run that was cut short (the application ended, the machine went down) leaves its
// archive or unpacked copy behind for good. Only one installer runs for a component at a
// time, so whatever of this component's is left when the next one starts is stale.
// remove_all removes a link itself, never what it points to.
void remove_stale_leftovers(const fs::path& root, std::string_view id) {
  // Paths are collected first and removed afterwards, so the folder is not changed while it is
  // being listed. A listing error simply ends the scan.
  std::vector<fs::path> stale;
  std::error_code ec;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (is_leftover_of(it->path().filename().string(), id)) stale.push_back(it->path());
  }
  for (const fs::path& p : stale) remove_quietly(p);
}

// Example: "45" gives 45, while "45s", "0" and "-3" all give the fallback.
long env_seconds(const base::EnvLookup& env, const char* name, long fallback) {
  const std::optional<std::string> v = env(name);
  if (!v || v->empty()) return fallback;
  char* end = nullptr;
  const long n = std::strtol(v->c_str(), &end, 10);
  return (end != nullptr && *end == '\0' && n > 0) ? n : fallback;
}

}  // namespace

base::Expected<Request, std::string> parse_request(std::string_view text) {
  // Checks run in order and the first failure is the message returned.
  auto request = base::json::decode_text<Request>(text);
  if (!request) return base::fail("invalid request: " + request.error());
  if (!is_plain_id(request->id)) return base::fail(std::string("invalid request: component id"));
  if (!is_lower_hex_digest(request->sha256)) return base::fail(std::string("invalid request: sha256"));
  if (!is_plain_file_name(request->filename)) return base::fail(std::string("invalid request: filename"));
  // A NUL would end the folder's name early in every file-system call.
  if (request->root.empty() || !fs::path(request->root).is_absolute() ||
      request->root.find('\0') != std::string::npos) {
    return base::fail(std::string("invalid request: root"));
  }
  for (const std::string& r : request->required) {
    // A required name must be a non-empty file path, not one ending in '/'. It is held to the same
    // entry_name_refusal test as the archive's entries.
    if (r.empty() || r.back() == '/' || entry_name_refusal(r)) return base::fail("invalid request: required " + r);
  }
  return request;
}

std::optional<std::string> url_refusal(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return "invalid component server address: " + std::string(url);
  }
  char* scheme = nullptr;
  char* host = nullptr;
  curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0);
  curl_url_get(u.get(), CURLUPART_HOST, &host, 0);
  const std::string s = scheme != nullptr ? scheme : "";
  const std::string h = host != nullptr ? host : "";
  curl_free(scheme);
  curl_free(host);
  if (s == "https") return std::nullopt;
  if (s == "http" && is_loopback_host(h)) return std::nullopt;
  return "component server address must use https: " + std::string(url);
}

DownloadResult download_archive(const std::string& url, int fd, std::uint64_t expected_bytes,
                                const std::string& expected_sha256, const std::function<void(int)>& progress,
                                const DownloadOptions& options) {
  if (auto refusal = url_refusal(url)) return {DownloadFailure::http_error, *refusal};
  std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
  if (!curl) return {DownloadFailure::http_error, "cannot start the download"};
  Transfer t;
  t.fd = fd;
  t.expected = expected_bytes;
  t.curl = curl.get();
  t.progress = &progress;
  crypto_hash_sha256_init(&t.hash);
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // With only these protocols and no redirects, the address that url_refusal accepted is the only
  // one contacted.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connect_timeout_s);
  // Less than one byte a second for the whole window: nothing arrives any more.
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.stall_s);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "quelto-component-installer");
  const CURLcode rc = curl_easy_perform(c);
  // Read again here because a response with no body never reaches on_body.
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.status);

  const std::string curl_error = error_text[0] != '\0' ? error_text : curl_easy_strerror(rc);
  // Both on_body stops are checked before rc: they make curl report a write error, which would
  // otherwise be reported as an HTTP error.
  if (t.too_large) return {DownloadFailure::verification, "组件文件大小不符：超过 " + std::to_string(expected_bytes) + " 字节"};
  // errno means nothing once curl_easy_perform has returned: curl's own error, with the
  // write's reason as it was when the write failed.
  if (t.write_failed) {
    return {DownloadFailure::verification,
            "无法写入下载的组件文件：" + curl_error + " (" + t.write_error + ")"};
  }
  // A 403 gets its own marker, ahead of any other failure.
  if (t.status == 403) return {DownloadFailure::public_closed, "HTTP 403"};
  if (rc != CURLE_OK) return {DownloadFailure::http_error, curl_error};
  if (t.status < 200 || t.status > 299) return {DownloadFailure::http_error, "HTTP " + std::to_string(t.status)};
  // A body that ended early is caught here even when curl reported success.
  if (t.received != expected_bytes) {
    return {DownloadFailure::verification, "组件文件大小不符：预期 " + std::to_string(expected_bytes) + " 字节，收到 " +
                                               std::to_string(t.received) + " 字节"};
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&t.hash, digest);
  const std::string actual = base::format_hex_bytes(std::span<const std::uint8_t>(digest, sizeof digest));
  // The digest is compared as a string with the lower-case hex that parse_request demanded.
  if (actual != expected_sha256) return {DownloadFailure::verification, "组件文件 SHA-256 校验不符：" + actual};
  return {};
}

int run_installer(std::string_view input, const base::EnvLookup& env, std::FILE* out, std::FILE* err,
                  const UnpackLimits& limits) {
  // Writes the marker, if one is given, and the text on one line of err, then returns exit status
  // 1.
  auto failed = [&](std::string_view marker, const std::string& text) {
    if (!marker.empty()) std::fprintf(err, "%.*s ", static_cast<int>(marker.size()), marker.data());
    std::fprintf(err, "%s\n", text.c_str());
    std::fflush(err);
    return 1;
  };
  // Must succeed before any hashing.
  if (sodium_init() < 0) return failed("", "libsodium could not be initialised");
  auto request = parse_request(input);
  if (!request) return failed("", request.error());

  const std::optional<std::string> base_url = env(kBaseVariable);
  if (!base_url || base_url->empty()) {
    return failed(kHttpErrorMarker, std::string("未配置组件下载地址（") + kBaseVariable + "）");
  }
  std::string url = *base_url;
  if (url.back() != '/') url += '/';
  url += encode_path_segment(request->filename);

  const fs::path root(request->root);
  if (auto made = base::create_private_directories(root); !made) {
    return failed("", "无法创建组件目录：" + made.error().message);
  }
  // Runs before this run creates its own temporary names, so none of them can be taken for stale.
  remove_stale_leftovers(root, request->id);
  const std::string stem = "." + request->id + "-" + request->sha256.substr(0, 16);
  const fs::path install_dir = root / (request->id + "-" + request->sha256);

  // The archive and the unpacked copy live beside the install folder until the copy is
  // complete; nothing is unpacked before the archive's size and digest match.
  std::string archive_template = (root / (stem + ".download-XXXXXX")).string();
  // Creates the file under a fresh unique name, so a file already there is never reused.
  const int fd = ::mkostemp(archive_template.data(), O_CLOEXEC);
  if (fd < 0) return failed("", std::string("无法创建下载文件：") + std::strerror(errno));
  const fs::path archive_path = archive_template;

  // A first progress line before anything is downloaded.
  std::fprintf(out, "0\n");
  std::fflush(out);
  DownloadOptions options;
  options.stall_s = env_seconds(env, kStallVariable, options.stall_s);
  const DownloadResult got = download_archive(
      url, fd, request->bytes, request->sha256,
      [out](int percent) {
        std::fprintf(out, "%d\n", percent);
        std::fflush(out);
      },
      options);
  ::close(fd);
  // On any failure the partial archive goes. Verification failures fall to default and get no
  // marker.
  if (got.failure != DownloadFailure::none) {
    remove_quietly(archive_path);
    switch (got.failure) {
      case DownloadFailure::public_closed: return failed(kPublicClosedMarker, got.detail);
      case DownloadFailure::http_error: return failed(kHttpErrorMarker, got.detail);
      default: return failed("", got.detail);
    }
  }

  std::string staging_template = (root / (stem + ".unpack-XXXXXX")).string();
  if (::mkdtemp(staging_template.data()) == nullptr) {
    const int e = errno;
    remove_quietly(archive_path);
    return failed("", std::string("无法创建临时目录：") + std::strerror(e));
  }
  const fs::path staging = staging_template;
  // Every later failure removes the staging folder and any archive left.
  auto fail_staged = [&](const std::string& text) {
    remove_quietly(staging);
    remove_quietly(archive_path);
    return failed("", text);
  };

  if (auto unpacked = unpack_archive(archive_path, staging, limits); !unpacked) {
    return fail_staged("组件解包失败：" + unpacked.error());
  }
  // The archive is no longer needed once its contents are in staging.
  remove_quietly(archive_path);
  for (const std::string& r : request->required) {
    struct stat st {};
    if (::stat((staging / r).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return fail_staged("组件缺少文件：" + r);
    }
  }

  // The marker is written last: a copy counts only once it exists.
  const int marker = ::open((staging / std::string(kMarkerName)).c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (marker < 0) return fail_staged(std::string("无法写入就绪标记：") + std::strerror(errno));
  // The marker counts only if its full content reached the disk.
  const bool written = base::write_all(marker, request->sha256).has_value() && ::fsync(marker) == 0;
  ::close(marker);
  if (!written) return fail_staged("无法写入就绪标记");

  // An earlier incomplete copy under the install name is set aside, then removed.
  std::error_code ec;
  fs::path aside;
  // symlink_status makes a dangling link at the install name count too.
  if (fs::exists(fs::symlink_status(install_dir, ec))) {
    std::string aside_template = (root / (stem + ".old-XXXXXX")).string();
    if (::mkdtemp(aside_template.data()) == nullptr) return fail_staged("无法移开旧的组件目录");
    // The rename target is a new name inside a fresh private folder, so it cannot already exist.
    aside = fs::path(aside_template) / "copy";
    if (::rename(install_dir.c_str(), aside.c_str()) != 0) {
      remove_quietly(aside.parent_path());
      return fail_staged(std::string("无法移开旧的组件目录：") + std::strerror(errno));
    }
  }
  // Staging and install folder share root, so this is a rename within one folder. The old copy set
  // aside is removed whether or not it succeeds.
  if (::rename(staging.c_str(), install_dir.c_str()) != 0) {
    const int e = errno;
    if (!aside.empty()) remove_quietly(aside.parent_path());
    return fail_staged(std::string("无法放置组件目录：") + std::strerror(e));
  }
  if (!aside.empty()) remove_quietly(aside.parent_path());
  // The final 100 is written only after the folder is in place.
  std::fprintf(out, "100\n");
  std::fflush(out);
  return 0;
}

}  // namespace quelto::installer
