#include "app/keys/helper_mode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "test-support/scratch_dir.h"

namespace quelto::app::keys {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

constexpr std::string_view kToken = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
constexpr std::string_view kPackage = "1111111111111111111111111111111111111111111111111111111111111111";

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  std::string out;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char b : digest) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The application's end of the link: accepts one connection and reads it to its end.
class LinkListener {
 public:
  LinkListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~LinkListener() { ::close(fd_); }
  std::uint16_t port() const { return port_; }
  // What one connection carried, or none when nobody connected within a second.
  std::optional<std::string> received() {
    pollfd pfd{.fd = fd_, .events = POLLIN, .revents = 0};
    if (::poll(&pfd, 1, 1000) != 1) return std::nullopt;
    const int c = ::accept(fd_, nullptr, nullptr);
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(c);
    return out;
  }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

class KeyHelperModeTest : public ::testing::Test {
 protected:
  KeyHelperModeTest() {
    if (sodium_init() < 0) std::abort();
    for (const auto& [path, bytes] : kFiles) {
      paths_.emplace_back(path);
      digests_.push_back(sha256_hex(bytes));
    }
    for (std::size_t i = 0; i < paths_.size(); ++i) table_.push_back({paths_[i], digests_[i]});
    write_component();
  }

  static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
      {"remote-runtime/pythonw.exe", "#!/bin/sh\nexec python3 \"$@\"\n"},
      {"remote-keys/helper.py", "print('helper')\n"},
      {"remote-keys/g10-helper.py", "print('g10')\n"},
      {"remote-keys/keylink.py", "LINK = 1\n"},
  };

  // The intact component, written afresh.
  void write_component() {
    for (const auto& [path, bytes] : kFiles) {
      fs::create_directories((root_ / path).parent_path());
      fs::remove(root_ / path);
      quelto::testing::write_file(root_ / path, std::string(bytes));
    }
    fs::remove(root_ / "ready.sha256");
    quelto::testing::write_file(root_ / "ready.sha256", std::string(kPackage));
  }

  HelperModeEnvironment environment() {
    HelperModeEnvironment env;
    env.package_digest = kPackage;
    env.files = std::span<const ComponentFileDigest>(table_);
    env.start_process = [this](const winport::DetachedProcessRequest& r) -> winport::Win32Result<std::uint32_t> {
      starts_.push_back(r);
      // The checked files are still open while the runtime starts.
      open_while_starting_ = open_component_files();
      if (start_error_) return base::fail(*start_error_);
      return 4242u;
    };
    return env;
  }

  Args args(std::string port, std::string token = std::string(kToken), std::string root = "") {
    return {"--mivora-xiaomi-keys", "--port", std::move(port), "--token", std::move(token), "--component-root",
            root.empty() ? root_.string() : std::move(root)};
  }

  std::size_t open_component_files() const {
    std::size_t count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = fs::read_symlink(entry.path(), ec);
      if (!ec && target.string().starts_with(root_.string())) ++count;
    }
    return count;
  }

  quelto::testing::ScratchDir scratch_;
  fs::path root_ = scratch_ / "remote";
  std::vector<std::string> paths_;
  std::vector<std::string> digests_;
  std::vector<ComponentFileDigest> table_;
  std::vector<winport::DetachedProcessRequest> starts_;
  std::optional<std::uint32_t> start_error_;
  std::size_t open_while_starting_ = 0;
};

TEST_F(KeyHelperModeTest, OnlyTheFlagSelectsTheMode) {
  EXPECT_EQ(enhanced_keys_helper_mode(Args{}, environment()), std::nullopt);
  EXPECT_EQ(enhanced_keys_helper_mode(Args{"--port", "--mivora-xiaomi-keys"}, environment()), std::nullopt);
  EXPECT_EQ(enhanced_keys_helper_mode(Args{"--mivora-xiaomi-keys=1"}, environment()), std::nullopt);
}

TEST_F(KeyHelperModeTest, MalformedCommandLinesEndSilently) {
  LinkListener app;
  const std::string port = std::to_string(app.port());
  std::vector<Args> cases = {
      {"--mivora-xiaomi-keys"},
      args("0"),
      args("65536"),
      args("-1"),
      args("12a"),
      args(port, "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F"),
      args(port, "0F1E2D3C_4B5A-4968-8776-A5B4C3D2E1F0"),
      args(port, "{0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0"),
      args(port, std::string(kToken), "//server/share/remote"),
      args(port, std::string(kToken), "remote"),
  };
  Args keyword = args(port);
  keyword[1] = "--Port";
  cases.push_back(keyword);
  Args extra = args(port);
  extra.push_back("--helper");
  cases.push_back(extra);
  Args unknown_helper = args(port);
  unknown_helper.insert(unknown_helper.end(), {"--helper", "t1"});
  cases.push_back(unknown_helper);
  for (const Args& a : cases) {
    EXPECT_EQ(enhanced_keys_helper_mode(a, environment()), std::optional<int>(0)) << ::testing::PrintToString(a);
  }
  EXPECT_TRUE(starts_.empty());
  EXPECT_EQ(app.received(), std::nullopt);
}

TEST_F(KeyHelperModeTest, StartsTheRuntimeOnTheHelperScriptWithTheFilesHeldOpen) {
  EXPECT_EQ(enhanced_keys_helper_mode(args("+5000"), environment()), std::optional<int>(0));
  ASSERT_EQ(starts_.size(), 1u);
  const auto& s = starts_[0];
  EXPECT_EQ(s.application, root_.string() + "/remote-runtime/pythonw.exe");
  EXPECT_EQ(s.arguments, (std::vector<std::string>{"-E", "-s", "-S", "-B", root_.string() + "/remote-keys/helper.py",
                                                   "--port", "5000", "--token", std::string(kToken)}));
  EXPECT_EQ(s.working_directory, root_.string());
  EXPECT_EQ(s.creation_flags, winport::kCreateNoWindow);
  EXPECT_TRUE(s.null_standard_streams);
  // The marker and all four checked files.
  EXPECT_EQ(open_while_starting_, 5u);
  EXPECT_EQ(open_component_files(), 0u);

  // A takeover names its script; a token in braces passes on as received.
  Args g10 = args("5000", "{" + std::string(kToken) + "}");
  g10.insert(g10.end(), {"--helper", "g10"});
  EXPECT_EQ(enhanced_keys_helper_mode(g10, environment()), std::optional<int>(0));
  ASSERT_EQ(starts_.size(), 2u);
  EXPECT_EQ(starts_[1].arguments[4], root_.string() + "/remote-keys/g10-helper.py");
  EXPECT_EQ(starts_[1].arguments[8], "{" + std::string(kToken) + "}");
}

TEST_F(KeyHelperModeTest, IntegrityAndStartFailuresAreReportedOverTheLink) {
  LinkListener app;
  const std::string port = std::to_string(app.port());
  const std::string token_line = std::string(kToken) + "\n";

  // Each changed component fails the check, and nothing starts.
  const std::vector<std::function<void()>> damages = {
      [&] { quelto::testing::write_file(root_ / "ready.sha256", std::string(kPackage) + "\n"); },
      [&] { fs::remove(root_ / "ready.sha256"); },
      [&] { quelto::testing::write_file(root_ / "remote-keys/keylink.py", "LINK = 2\n"); },
      [&] { fs::remove(root_ / "remote-runtime/pythonw.exe"); },
      [&] {
        fs::remove(root_ / "remote-keys/helper.py");
        fs::create_symlink(root_ / "remote-keys/g10-helper.py", root_ / "remote-keys/helper.py");
      },
  };
  for (std::size_t i = 0; i < damages.size(); ++i) {
    write_component();
    damages[i]();
    EXPECT_EQ(enhanced_keys_helper_mode(args(port), environment()), std::optional<int>(0));
    EXPECT_EQ(app.received(), token_line + "failed component_integrity\n") << i;
  }
  write_component();
  EXPECT_TRUE(starts_.empty());

  start_error_ = 2;
  const std::string braced = "{" + std::string(kToken) + "}";
  EXPECT_EQ(enhanced_keys_helper_mode(args(port, braced), environment()), std::optional<int>(0));
  EXPECT_EQ(app.received(), braced + "\nfailed process_start\n");
  EXPECT_EQ(starts_.size(), 1u);
}

TEST(KeyHelperModeArgsTest, PortTokenAndRootForms) {
  EXPECT_EQ(parse_helper_port("1"), std::optional<std::uint16_t>(1));
  EXPECT_EQ(parse_helper_port("+65535"), std::optional<std::uint16_t>(65535));
  EXPECT_EQ(parse_helper_port("00080"), std::optional<std::uint16_t>(80));
  for (std::string_view bad : {"", "+", "0", "65536", "-5", " 5", "5 ", "123456"}) {
    EXPECT_EQ(parse_helper_port(bad), std::nullopt) << bad;
  }
  EXPECT_TRUE(validate_helper_token("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"));
  EXPECT_TRUE(validate_helper_token("{0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}"));
  EXPECT_FALSE(validate_helper_token("{{0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}}"));
  EXPECT_FALSE(validate_helper_token("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1FG"));
  EXPECT_FALSE(validate_helper_token("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0\r"));
  EXPECT_TRUE(is_local_component_root("/home/u/.local/share/Mivora/components/remote"));
  EXPECT_FALSE(is_local_component_root("//server/share"));
  EXPECT_FALSE(is_local_component_root("components/remote"));
  EXPECT_FALSE(is_local_component_root(""));
}

}  // namespace
}  // namespace quelto::app::keys
