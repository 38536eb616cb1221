#include "app/keys/helper_mode.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

#include "app/keys/helper_component_digests.h"
#include "base/hex.h"
#include "base/unicode.h"
#include "quelto-windows/keys/enhanced_keys.h"
#include "winport/session_end.h"

namespace quelto::app::keys {

namespace {

constexpr std::string_view kReadyMarker = "ready.sha256";
constexpr std::string_view kRuntime = "remote-runtime/pythonw.exe";
constexpr int kReportTimeoutMs = 2000;
// A marker or a checked file beyond this cannot be the released one.
constexpr std::size_t kReadCap = 256u * 1024 * 1024;

class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a file of the component (never through a link planted in its place), takes a
// shared lock on it so that cooperating writers wait, and reads it whole.
std::optional<std::string> open_and_read(const std::string& path, std::vector<OpenFile>& held) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  held.emplace_back(fd);
  (void)::flock(fd, LOCK_SH | LOCK_NB);
  std::string bytes;
  std::array<char, 64 * 1024> buf;
  while (true) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    bytes.append(buf.data(), static_cast<std::size_t>(n));
    if (bytes.size() > kReadCap) return std::nullopt;
  }
  return bytes;
}

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return base::format_hex_bytes(digest);
}

std::string join(std::string_view root, std::string_view relative) {
  std::string out(root);
  if (out.empty() || out.back() != '/') out += '/';
  out += relative;
  return out;
}

void report_default(std::uint16_t port, std::string bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return;
  const std::unique_ptr<int, void (*)(int*)> closer(new int(fd), [](int* p) {
    ::close(*p);
    delete p;
  });
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS) return;
    pollfd pfd{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&pfd, 1, kReportTimeoutMs) != 1) return;
    int error = 0;
    socklen_t len = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0) return;
  }
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    pollfd pfd{.fd = fd, .events = POLLOUT, .revents = 0};
    if (::poll(&pfd, 1, kReportTimeoutMs) != 1) return;
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string_view script_for(std::string_view helper) {
  if (helper == "g10") return "remote-keys/g10-helper.py";
  if (helper == "q5") return "remote-keys/q5-helper.py";
  return "remote-keys/helper.py";
}

}  // namespace

std::optional<std::uint16_t> parse_helper_port(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.size() > 5) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

bool validate_helper_token(std::string_view text) {
  if (!base::is_valid_utf8(text)) return false;
  if (text.size() >= 2 && text.front() == '{' && text.back() == '}') text = text.substr(1, text.size() - 2);
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

bool is_local_component_root(std::string_view path) {
  return !path.empty() && path.front() == '/' && !path.starts_with("//") && base::is_valid_utf8(path);
}

std::optional<int> enhanced_keys_helper_mode(std::span<const std::string> args, HelperModeEnvironment env) {
  if (args.empty() || args.front() != windows::kHelperModeFlag) return std::nullopt;
  // This process is the helper, not the application: its signals mean what they mean to any
  // program.
  winport::release_session_end_signals();
  constexpr int kDone = 0;
  const bool plain = args.size() == 7;
  const bool takeover = args.size() == 9 && args[7] == windows::kHelperScriptFlag && (args[8] == "g10" || args[8] == "q5");
  if ((!plain && !takeover) || args[1] != "--port" || args[3] != "--token" || args[5] != "--component-root") {
    return kDone;
  }
  const auto port = parse_helper_port(args[2]);
  if (!port) return kDone;
  const std::string& token = args[4];
  if (!validate_helper_token(token)) return kDone;
  const std::string& root = args[6];
  if (!is_local_component_root(root)) return kDone;

  if (!env.package_digest) env.package_digest = kRemotePackageDigest;
  if (!env.files) env.files = std::span<const ComponentFileDigest>(kRemoteHelperFiles);
  if (!env.start_process) env.start_process = winport::create_detached_process;
  if (!env.report) env.report = report_default;
  const auto report_failure = [&](std::string_view word) {
    env.report(*port, token + "\nfailed " + std::string(word) + "\n");
  };

  // Every checked file stays open (and share-locked) until the runtime has started.
  std::vector<OpenFile> held;
  bool intact = false;
  if (sodium_init() >= 0) {
    auto marker = open_and_read(join(root, kReadyMarker), held);
    intact = marker && *marker == *env.package_digest;
    for (const ComponentFileDigest& f : *env.files) {
      if (!intact) break;
      auto bytes = open_and_read(join(root, f.path), held);
      intact = bytes && sha256_hex(*bytes) == f.sha256;
    }
  }
  if (!intact) {
    report_failure("component_integrity");
    return kDone;
  }

  winport::DetachedProcessRequest start;
  start.application = join(root, kRuntime);
  start.arguments = {"-E", "-s", "-S", "-B", join(root, script_for(takeover ? std::string_view(args[8]) : "")),
                     "--port", std::to_string(*port), "--token", token};
  start.working_directory = root;
  start.creation_flags = winport::kCreateNoWindow;
  start.null_standard_streams = true;
  if (!env.start_process(start)) report_failure("process_start");
  return kDone;
}

}  // namespace quelto::app::keys
