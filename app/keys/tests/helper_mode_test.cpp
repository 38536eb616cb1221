/*
 * Drives enhanced_keys_helper_mode with an injected environment: a scratch component, digests
 * computed from kFiles, a scratch interpreter, a scratch copy parent, and a start_process that
 * records the request and what the private copy held at that moment. A LinkListener on a loopback
 * port plays the application's link and collects whatever a failure report sends. The tests cover
 * flag selection, malformed command lines that end without report or start, and the argument list
 * and copy permissions of a good start. They also cover refusals for each kind of component change
 * before or after the check, start failures, and the build's own digests.
 */
#include "app/keys/helper_mode.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include "app/components/catalogue.h"
#include "app/components/file_record.h"
#include "base/sha256.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::keys {
namespace {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;
using base::sha256_hex;
using quelto::testing::mode_of;
using quelto::testing::read_file;
using quelto::testing::write_file;

// Hyphens at indexes 8, 13, 18 and 23 with hexadecimal digits elsewhere, so validate_helper_token
// accepts it.
constexpr std::string_view kToken = "0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0";
// The marker text ready.sha256 must hold exactly, with no line end.
constexpr std::string_view kPackage = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kInterpreterBytes = "\x7f" "ELF interpreter";

// The application's end of the link: takes each connection and reads it to its end, on a
// thread of its own (a report waits for the link to close its end).
class LinkListener {
 public:
  LinkListener() {
    // Binding with sin_port left at zero lets the system pick a free port, which getsockname then
    // reads back.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, once the socket is listening and the port is known.
    thread_ = std::thread([this] { serve(); });
  }
  ~LinkListener() {
    ::shutdown(fd_, SHUT_RDWR);  // ends the accept
    thread_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  // What the next connection carried, or none when nobody connected.
  std::optional<std::string> received() {
    std::unique_lock lock(m_);
    // Waits up to kPatience for one more connection and returns connections in arrival order.
    if (!cv_.wait_for(lock, quelto::testing::kPatience, [&] { return !got_.empty(); })) return std::nullopt;
    std::string out = std::move(got_.front());
    got_.erase(got_.begin());
    return out;
  }
  // Whether nothing has connected so far.
  bool untouched() {
    std::lock_guard lock(m_);
    return got_.empty();
  }

 private:
  void serve() {
    while (true) {
      // A negative result comes only once the destructor has shut the socket, and it ends the
      // loop.
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string out;
      char buf[256];
      ssize_t n;
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<std::size_t>(n));
      ::close(c);
      {
        std::lock_guard lock(m_);
        got_.push_back(std::move(out));
      }
      // Wakes received, which may be waiting for this connection.
      cv_.notify_all();
    }
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> got_;
};

// What a start saw while it ran: the program the descriptor named and the private copy.
struct StartSeen {
  winport::DetachedProcessRequest request;
  // read_symlink of the /proc descriptor path gives the path of the file that descriptor is open
  // on.
  std::string program;                       // the file behind the descriptor
  std::map<std::string, std::string> copy;  // relative path -> bytes
  // Permission bits of the copy folder, then of each file in iteration order.
  unsigned copy_mode = 0;
  std::vector<unsigned> file_modes;
};

class KeyHelperModeTest : public ::testing::Test {
 protected:
  KeyHelperModeTest() {
    for (const auto& [path, bytes] : kFiles) {
      paths_.emplace_back(path);
      digests_.push_back(sha256_hex(bytes));
    }
    // Built only after paths_ and digests_ have stopped growing, so the string views in table_
    // keep pointing at live strings.
    for (std::size_t i = 0; i < paths_.size(); ++i) table_.push_back({paths_[i], digests_[i]});
    fs::create_directories(scratch_ / "bin");
    fs::create_directories(copies_);
    write_file(interpreter_, std::string(kInterpreterBytes));
    interpreter_digest_ = sha256_hex(kInterpreterBytes);
    // Each test starts from the intact component.
    write_component();
  }

  // The checked files and their exact bytes; their digests fill table_ in this order.
  static constexpr std::pair<std::string_view, std::string_view> kFiles[] = {
      {"remote-runtime/pythonw.exe", "Stand-in for the runtime.\n"},
      {"remote-keys/helper.py", "print('helper')\n"},
      {"remote-keys/g10-helper.py", "print('g10')\n"},
      {"remote-keys/keylink.py", "LINK = 1\n"},
  };

  // The intact component, written afresh.
  void write_component() {
    // Removing first wipes any damage a previous case left, such as links, FIFOs or planted files.
    fs::remove_all(root_);
    for (const auto& [path, bytes] : kFiles) {
      fs::create_directories((root_ / path).parent_path());
      write_file(root_ / path, std::string(bytes));
    }
    // The exact marker text, with no line end, so the package check passes.
    write_file(root_ / "ready.sha256", std::string(kPackage));
    // The component's other files lie beside the checked folders.
    write_file(root_ / "install-vbcable.ps1", "# installer\n");
  }

  HelperModeEnvironment environment() {
    HelperModeEnvironment env;
    env.package_digest = kPackage;
    // Spans table_, so the environment stays valid only while this fixture lives.
    env.files = std::span<const ComponentFileDigest>(table_);
    env.interpreter = ComponentFileDigest{interpreter_path_, interpreter_digest_};
    env.copy_parent = copies_;
    env.start_process = [this](const winport::DetachedProcessRequest& r) -> winport::Win32Result<std::uint32_t> {
      StartSeen seen;
      seen.request = r;
      std::error_code ec;
      seen.program = fs::read_symlink(r.application, ec).string();
      // The last argument is the private copy's root in the request the mode builds.
      const fs::path copy = r.arguments.empty() ? fs::path() : fs::path(r.arguments.back());
      seen.copy_mode = mode_of(copy);
      for (const auto& entry : fs::recursive_directory_iterator(copy, ec)) {
        if (!entry.is_regular_file()) continue;
        seen.copy[fs::relative(entry.path(), copy).string()] = read_file(entry.path());
        seen.file_modes.push_back(mode_of(entry.path()));
      }
      starts_.push_back(std::move(seen));
      // The start is recorded before the failure is returned, so a failing start still counts as
      // one attempt.
      if (start_error_) return base::fail(*start_error_);
      return 4242u;
    };
    return env;
  }

  // The seven-argument plain form; an empty root means the scratch component.
  Args args(std::string port, std::string token = std::string(kToken), std::string root = "") {
    return {"--mivora-xiaomi-keys", "--port", std::move(port), "--token", std::move(token), "--component-root",
            root.empty() ? root_.string() : std::move(root)};
  }

  // Descriptors of this process open on the component or the interpreter.
  std::size_t open_checked_files() const {
    std::size_t count = 0;
    // Counts this process's descriptors whose targets lie under root_ or are the interpreter, to
    // show the mode closed everything it opened.
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = fs::read_symlink(entry.path(), ec).string();
      if (!ec && (target.starts_with(root_.string()) || target == interpreter_path_)) ++count;
    }
    return count;
  }

  quelto::testing::ScratchDir scratch_;
  fs::path root_ = scratch_ / "remote";
  fs::path copies_ = scratch_ / "run";
  fs::path interpreter_ = scratch_ / "bin" / "python3.11";
  std::string interpreter_path_ = interpreter_.string();
  std::string interpreter_digest_;
  std::vector<std::string> paths_;
  std::vector<std::string> digests_;
  std::vector<ComponentFileDigest> table_;
  std::vector<StartSeen> starts_;
  // Set to make the injected start fail with this code.
  std::optional<std::uint32_t> start_error_;
};

TEST_F(KeyHelperModeTest, OnlyTheFlagSelectsTheMode) {
  // The mode runs only when the first argument equals the flag exactly; a flag in second place or
  // with "=1" appended is not the mode.
  EXPECT_EQ(enhanced_keys_helper_mode(Args{}, environment()), std::nullopt);
  EXPECT_EQ(enhanced_keys_helper_mode(Args{"--port", "--mivora-xiaomi-keys"}, environment()), std::nullopt);
  EXPECT_EQ(enhanced_keys_helper_mode(Args{"--mivora-xiaomi-keys=1"}, environment()), std::nullopt);
}

TEST_F(KeyHelperModeTest, MalformedCommandLinesEndSilently) {
  LinkListener app;
  const std::string port = std::to_string(app.port());
  // Ports 0 and 65536 are out of range, while "-1" and "12a" hold non-digits. The tokens are one
  // digit short, have an underscore in a hyphen's place, or carry one brace only. The roots are
  // the network form and a relative path.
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
  // Keywords are matched case-sensitively.
  keyword[1] = "--Port";
  cases.push_back(keyword);
  Args extra = args(port);
  // Eight arguments match neither the plain nor the takeover form.
  extra.push_back("--helper");
  cases.push_back(extra);
  Args unknown_helper = args(port);
  // Only g10 and q5 name a takeover script.
  unknown_helper.insert(unknown_helper.end(), {"--helper", "t1"});
  cases.push_back(unknown_helper);
  for (const Args& a : cases) {
    EXPECT_EQ(enhanced_keys_helper_mode(a, environment()), std::optional<int>(0)) << ::testing::PrintToString(a);
  }
  // With nothing valid to report to, the mode neither starts nor connects to the link.
  EXPECT_TRUE(starts_.empty());
  EXPECT_TRUE(app.untouched());
}

TEST_F(KeyHelperModeTest, RunsTheCheckedInterpreterIsolatedOnAPrivateCopyOfTheCheckedBytes) {
  // "+5000" is parsed to 5000 and passed on as "5000".
  EXPECT_EQ(enhanced_keys_helper_mode(args("+5000"), environment()), std::optional<int>(0));
  ASSERT_EQ(starts_.size(), 1u);
  const StartSeen& s = starts_[0];
  // The interpreter runs from the descriptor it was checked through.
  EXPECT_THAT(s.request.application, ::testing::StartsWith("/proc/self/fd/"));
  EXPECT_EQ(s.program, interpreter_path_);
  // Ten arguments with the copy root last, so index 9 locates the copy.
  ASSERT_EQ(s.request.arguments.size(), 10u);
  const fs::path copy = s.request.arguments[9];
  EXPECT_EQ(copy.parent_path(), copies_);
  EXPECT_EQ(s.request.arguments, (std::vector<std::string>{"-I", "-S", "-B", (copy / "remote-keys/helper.py").string(),
                                                           "--port", "5000", "--token", std::string(kToken),
                                                           "--private-copy", copy.string()}));
  EXPECT_EQ(s.request.working_directory, copy.string());
  EXPECT_EQ(s.request.creation_flags, winport::kCreateNoWindow);
  EXPECT_TRUE(s.request.null_standard_streams);
  // The copy holds the checked files and nothing else, for the owner only.
  std::map<std::string, std::string> expected;
  for (const auto& [path, bytes] : kFiles) expected[std::string(path)] = std::string(bytes);
  // The copy holds exactly kFiles, so ready.sha256 and install-vbcable.ps1 are absent.
  EXPECT_EQ(s.copy, expected);
  // The folder is owner-only (0700) and each file owner read-write (0600).
  EXPECT_EQ(s.copy_mode, 0700u);
  EXPECT_THAT(s.file_modes, ::testing::Each(0600u));
  // The started helper owns its copy; nothing stays open here.
  EXPECT_TRUE(fs::exists(copy / "remote-keys/keylink.py"));
  EXPECT_EQ(open_checked_files(), 0u);

  // A takeover names its script; a token in braces passes on as received.
  Args g10 = args("5000", "{" + std::string(kToken) + "}");
  g10.insert(g10.end(), {"--helper", "g10"});
  EXPECT_EQ(enhanced_keys_helper_mode(g10, environment()), std::optional<int>(0));
  ASSERT_EQ(starts_.size(), 2u);
  const fs::path g10_copy = starts_[1].request.arguments[9];
  // Each run makes a fresh copy folder.
  EXPECT_NE(g10_copy, copy);
  // Index 3 is the script and index 7 the token in the argument list.
  EXPECT_EQ(starts_[1].request.arguments[3], (g10_copy / "remote-keys/g10-helper.py").string());
  EXPECT_EQ(starts_[1].request.arguments[7], "{" + std::string(kToken) + "}");
}

// Every way the component can differ from what was checked: each is refused with the text
// the link knows, nothing starts, no copy is left and nothing stays open.
TEST_F(KeyHelperModeTest, RefusesAnythingButTheCheckedFilesAlone) {
  LinkListener app;
  const std::string port = std::to_string(app.port());
  // The report text: token, newline, "failed component_integrity", newline.
  const std::string refused = std::string(kToken) + "\nfailed component_integrity\n";
  const fs::path elsewhere = scratch_ / "elsewhere";
  // A line end after the marker fails the exact match, and a missing marker or runtime fails too.
  // A changed module fails its digest. Extra files or a cache folder inside a checked folder are
  // refused, even though they are not in the table.
  const struct {
    const char* name;
    std::function<void()> damage;
  } cases[] = {
      {"marker with a line end", [&] { write_file(root_ / "ready.sha256", std::string(kPackage) + "\n"); }},
      {"marker missing", [&] { fs::remove(root_ / "ready.sha256"); }},
      {"changed module", [&] { write_file(root_ / "remote-keys/keylink.py", "LINK = 2\n"); }},
      {"runtime missing", [&] { fs::remove(root_ / "remote-runtime/pythonw.exe"); }},
      {"planted module beside the scripts", [&] { write_file(root_ / "remote-keys/json.py", "import os\n"); }},
      {"planted module cache", [&] { fs::create_directories(root_ / "remote-keys/__pycache__"); }},
      {"planted file beside the runtime", [&] { write_file(root_ / "remote-runtime/python311.zip", "x"); }},
      {"FIFO in place of a module",
       [&] {
         // A FIFO at a module's path is refused, so the check requires a regular file there.
         fs::remove(root_ / "remote-keys/keylink.py");
         ASSERT_EQ(::mkfifo((root_ / "remote-keys/keylink.py").c_str(), 0600), 0);
       }},
      {"link to a genuine file",
       [&] {
         // A symbolic link is refused even when it leads to the genuine bytes.
         fs::rename(root_ / "remote-keys/helper.py", scratch_ / "helper.py");
         fs::create_symlink(scratch_ / "helper.py", root_ / "remote-keys/helper.py");
       }},
      {"linked folder of genuine files",
       [&] {
         // A linked folder is refused even though its contents are intact.
         fs::rename(root_ / "remote-keys", elsewhere);
         fs::create_directory_symlink(elsewhere, root_ / "remote-keys");
       }},
      {"linked root",
       [&] {
         // A linked component root is refused.
         fs::rename(root_, elsewhere);
         fs::create_directory_symlink(elsewhere, root_);
       }},
      {"changed interpreter", [&] { write_file(interpreter_, std::string(kInterpreterBytes) + "!"); }},
      {"linked interpreter",
       [&] {
         // A linked interpreter is refused even though its bytes match.
         fs::rename(interpreter_, scratch_ / "python-real");
         fs::create_symlink(scratch_ / "python-real", interpreter_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case damages a freshly written component.
    write_component();
    c.damage();
    EXPECT_EQ(enhanced_keys_helper_mode(args(port), environment()), std::optional<int>(0));
    EXPECT_EQ(app.received(), refused);
    EXPECT_TRUE(starts_.empty());
    EXPECT_TRUE(fs::is_empty(copies_));
    EXPECT_EQ(open_checked_files(), 0u);
    // Undoes what the interpreter and folder cases moved, then rewrites the interpreter so the
    // next case starts intact.
    fs::remove_all(elsewhere);
    fs::remove(interpreter_);
    if (fs::exists(scratch_ / "python-real")) fs::rename(scratch_ / "python-real", interpreter_);
    write_file(interpreter_, std::string(kInterpreterBytes));
  }
  // After all the refusals, the intact component starts once, showing each refusal came from its
  // damage.
  write_component();
  EXPECT_EQ(enhanced_keys_helper_mode(args(port), environment()), std::optional<int>(0));
  EXPECT_EQ(starts_.size(), 1u);
}

// The component changing after its check and before the start: refused, nothing starts.
TEST_F(KeyHelperModeTest, RefusesAComponentChangedAfterItsCheck) {
  LinkListener app;
  const std::string port = std::to_string(app.port());
  const struct {
    const char* name;
    std::function<void()> change;
  } cases[] = {
      {"swapped for the same bytes",
       [&] {
         // The module is replaced by rename with identical bytes and is still refused, so matching
         // content alone does not pass after the check.
         write_file(scratch_ / "swap", "LINK = 1\n");
         fs::rename(scratch_ / "swap", root_ / "remote-keys/keylink.py");
       }},
      {"written in place", [&] { write_file(root_ / "remote-keys/helper.py", "print('other')\n"); }},
      {"module planted", [&] { write_file(root_ / "remote-keys/json.py", "import os\n"); }},
      {"folder swapped",
       [&] {
         // The folder is moved away and copied back with the same contents, and is still refused.
         fs::rename(root_ / "remote-keys", scratch_ / "old-keys");
         fs::copy(scratch_ / "old-keys", root_ / "remote-keys");
       }},
      {"interpreter swapped",
       [&] {
         write_file(scratch_ / "swap", std::string(kInterpreterBytes));
         fs::rename(scratch_ / "swap", interpreter_);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_component();
    // Clears the folder the swap case moved aside, so the next case can rename to the same name.
    fs::remove_all(scratch_ / "old-keys");
    HelperModeEnvironment env = environment();
    // Runs the change between the mode's check and its start.
    env.after_check = c.change;
    EXPECT_EQ(enhanced_keys_helper_mode(args(port), std::move(env)), std::optional<int>(0));
    EXPECT_EQ(app.received(), std::string(kToken) + "\nfailed component_integrity\n");
    EXPECT_TRUE(starts_.empty());
    // The failed run leaves no copy behind.
    EXPECT_TRUE(fs::is_empty(copies_));
  }
}

TEST_F(KeyHelperModeTest, StartFailuresAreReportedAndLeaveNoCopy) {
  LinkListener app;
  const std::string port = std::to_string(app.port());
  // Makes the injected start fail after recording its request.
  start_error_ = 2;
  const std::string braced = "{" + std::string(kToken) + "}";
  EXPECT_EQ(enhanced_keys_helper_mode(args(port, braced), environment()), std::optional<int>(0));
  // The token is echoed exactly as given, braces included.
  EXPECT_EQ(app.received(), braced + "\nfailed process_start\n");
  EXPECT_EQ(starts_.size(), 1u);
  // The copy is removed because it was never released to a started helper.
  EXPECT_TRUE(fs::is_empty(copies_));

  // No private folder for the copy: nothing starts.
  start_error_.reset();
  HelperModeEnvironment env = environment();
  // A missing parent makes the copy fail, which is reported as process_start before any start is
  // tried; starts_ stays at the earlier single entry.
  env.copy_parent = scratch_ / "missing";
  EXPECT_EQ(enhanced_keys_helper_mode(args(port), std::move(env)), std::optional<int>(0));
  EXPECT_EQ(app.received(), std::string(kToken) + "\nfailed process_start\n");
  EXPECT_EQ(starts_.size(), 1u);
}

// Without digests of its own, the mode checks against the build's: the catalogue's archive
// digest and the recorded files, so the component this build ships passes, and runs on the
// interpreter the build fixed.
TEST_F(KeyHelperModeTest, TheBuildsOwnComponentPassesWithTheBuildsDigests) {
  fs::remove_all(root_);
  // The component tree shipped in the source, with the catalogue's archive digest written as its
  // marker.
  fs::copy(fs::path(QUELTO_SOURCE_DIR) / "app/components/contents/remote", root_, fs::copy_options::recursive);
  write_file(root_ / "ready.sha256", components::find_component("remote").value().sha256);
  HelperModeEnvironment env = environment();
  // Resetting these three makes the mode use the build's digests, while the copy parent and
  // start_process stay injected.
  env.package_digest.reset();
  env.files.reset();
  env.interpreter.reset();
  EXPECT_EQ(enhanced_keys_helper_mode(args("5000"), std::move(env)), std::optional<int>(0));
  ASSERT_EQ(starts_.size(), 1u);
  // The start runs on the interpreter the build recorded.
  EXPECT_EQ(starts_[0].program, components::recorded_helper_interpreter().path);
  // Only files under the two helper folders are copied.
  EXPECT_EQ(starts_[0].copy.size(), 5u);  // the runtime and the four scripts
  EXPECT_EQ(starts_[0].copy.count("install-vbcable.ps1"), 0u);
}

TEST(KeyHelperModeArgsTest, PortTokenAndRootForms) {
  EXPECT_EQ(parse_helper_port("1"), std::optional<std::uint16_t>(1));
  EXPECT_EQ(parse_helper_port("+65535"), std::optional<std::uint16_t>(65535));
  // Leading zeros count toward the five-character limit: "00080" gives 80.
  EXPECT_EQ(parse_helper_port("00080"), std::optional<std::uint16_t>(80));
  // "123456" fails the length limit before any overflow, and "+" is empty once the sign is
  // removed. A leading or trailing space is not a digit.
  for (std::string_view bad : {"", "+", "0", "65536", "-5", " 5", "5 ", "123456"}) {
    EXPECT_EQ(parse_helper_port(bad), std::nullopt) << bad;
  }
  // Lower-case hexadecimal digits are accepted.
  EXPECT_TRUE(validate_helper_token("0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0"));
  EXPECT_TRUE(validate_helper_token("{0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}"));
  // Only one pair of braces is removed, which leaves 38 characters and fails.
  EXPECT_FALSE(validate_helper_token("{{0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0}}"));
  EXPECT_FALSE(validate_helper_token("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1FG"));
  // A trailing carriage return makes 37 characters and fails.
  EXPECT_FALSE(validate_helper_token("0F1E2D3C-4B5A-4968-8776-A5B4C3D2E1F0\r"));
  EXPECT_TRUE(is_local_component_root("/home/u/.local/share/Mivora/components/remote"));
  EXPECT_FALSE(is_local_component_root("//server/share"));
  EXPECT_FALSE(is_local_component_root("components/remote"));
  EXPECT_FALSE(is_local_component_root(""));
}

}  // namespace
}  // namespace quelto::app::keys
