/*
 * Tests OfficialBinding against a scratch config folder, a manual clock and injected dependencies
 * whose answers the fixture fields control, so each test can flip child, exiting, module or power
 * between calls. startup and set_context write the context file and create the owner token from
 * the injected random bytes. status and get_request then read the request file the test writes
 * with write_request, and judge it against the live child's pid and start time, the owner token
 * and the clock. request_json builds a request that passes every check, and its parameters let one
 * check fail at a time.
 */
#include "app/integrations/official_binding.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/base64.h"
#include "base/clock.h"
#include "base/file_read.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::integrations {
namespace {

namespace fs = std::filesystem;
using assistant::AssistantProcessIdentity;

constexpr std::uint64_t kNow = 1767225600;  // 2026-01-01, the manual clock's wall start
// FILETIME counts 100 ns ticks from 1601: seconds times 10^7 plus the well-known 1601-to-1970
// offset, so this is a start 100 s before kNow, and a request must carry the same value to match
// the child.
constexpr std::uint64_t kCreated = (kNow - 100) * 10000000ULL + 116444736000000000ULL;  // FILETIME
constexpr std::uint32_t kChild = 4242;
const std::string kHint = "0123456789abcdef";
// Hex of the 16 bytes the injected random source yields, 0x00 through 0x0f, which the binding
// takes as its owner token.
const std::string kToken = "000102030405060708090a0b0c0d0e0f";

std::string ticket() {
  // Each 0xfb triple encodes to the standard alphabet's indexes 62 and 63 among others, so the
  // encoded text surely holds '+' and '/' and the swap to the URL-safe '-' and '_' is exercised;
  // TicketForm swaps them back to show the standard form is refused.
  std::string url = base::encode_base64(std::string(256, '\xfb'));
  for (char& c : url) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return "RQT4." + std::string(kTicketIdentifier) + "." + url;
}

struct BindingFixture {
  quelto::testing::ScratchDir scratch;
  base::ManualClock clock;
  std::optional<AssistantProcessIdentity> child =
      AssistantProcessIdentity{.pid = kChild, .start_time = kCreated, .image_path = "/opt/ai/pythonw.exe"};
  bool exiting = false;
  bool module = true;
  bool power = true;
  // Declared last so scratch and clock exist when deps() takes the clock's address; the lambdas
  // read the other fields at each call, so tests can change them afterwards.
  OfficialBinding binding{deps()};

  BindingDeps deps() {
    BindingDeps d;
    d.config_dir = [this] { return std::optional<fs::path>(scratch.path() / "config"); };
    // Returns the current value of child at every call, so resetting it makes the binding see no
    // child.
    d.identity = [this]() -> base::Result<std::optional<AssistantProcessIdentity>> { return child; };
    d.exit_requested = [this] { return exiting; };
    d.updating = [] { return false; };
    d.module_on = [this] { return module; };
    d.power_on = [this] { return power; };
    // Deterministic: byte i gets value i, which yields kToken for a 16-byte token.
    d.random = [](std::span<std::uint8_t> out) -> base::Result<void> {
      for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i);
      return {};
    };
    d.clock = &clock;
    d.host_pid = 777;
    return d;
  }
  fs::path folder() const { return scratch.path() / "config" / "radezer"; }
  std::string context_file() const { return *base::read_whole_file(folder() / kContextFileName); }
  void write_request(const std::string& json) const {
    std::ofstream(folder() / kRequestFileName, std::ios::binary | std::ios::trunc) << json;
  }
};

// A valid pending request of the live child, with `change` applied to its members.
std::string request_json(const std::string& extra = "", std::uint64_t created = kCreated, std::uint32_t pid = kChild,
                         const std::string& owner = kToken, const std::string& state = "pending_manual_binding",
                         std::uint64_t issued = kNow - 10, std::uint64_t expires = kNow + 200) {
  // extra is spliced just before the closing brace, so it must start with a comma; the defaults
  // give a 210 s lifetime (issued kNow-10, expires kNow+200) and the live child's pid, start and
  // owner token.
  return R"({"schema":1,"provider":"official","pid":)" + std::to_string(pid) + R"(,"created":)" +
         std::to_string(created) + R"(,"owner_nonce":")" + owner + R"(","account_hint":")" + kHint +
         R"(","state":")" + state + R"(","updated_at":)" + std::to_string(kNow - 5) + R"(,"issued_at":)" +
         std::to_string(issued) + R"(,"expires_at":)" + std::to_string(expires) + R"(,"request_id":"fedcba9876543210",)" +
         R"("ticket":")" + ticket() + R"(","safe_error":"cancelled")" + extra + "}";
}

TEST(OfficialBinding, StartupWritesTheContextOnceAndPrivately) {
  BindingFixture f;
  EXPECT_EQ(f.binding.owner_token(), "");
  ASSERT_TRUE(f.binding.startup());
  EXPECT_EQ(f.binding.owner_token(), kToken);
  // Keys come out in sorted order, and the hint is null until set_context supplies one.
  EXPECT_EQ(f.context_file(), R"({"account_hint":null,"host_pid":777,"owner_nonce":")" + kToken + R"(","schema":1})");
  struct stat st{};
  ASSERT_EQ(::stat((f.folder() / kContextFileName).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(f.folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_TRUE(f.binding.startup());  // a second call changes nothing
  EXPECT_EQ(f.binding.owner_token(), kToken);
}

TEST(OfficialBinding, RefusesALinkedBindingFolderOrContextFile) {
  BindingFixture f;
  fs::create_directories(f.scratch.path() / "config");
  fs::create_directories(f.scratch.path() / "elsewhere");
  fs::create_directory_symlink(f.scratch.path() / "elsewhere", f.folder());
  // A binding folder that is a symlink is refused, and no owner token is created.
  EXPECT_EQ(f.binding.startup().error(), kBindingUnavailable);
  EXPECT_EQ(f.binding.owner_token(), "");
  fs::remove(f.folder());
  fs::create_directories(f.folder());
  fs::create_symlink(f.scratch.path() / "elsewhere" / "planted", f.folder() / kContextFileName);
  EXPECT_EQ(f.binding.startup().error(), kBindingUnavailable);
  // The link's target was never created, so nothing was written through the planted link.
  EXPECT_FALSE(fs::exists(f.scratch.path() / "elsewhere" / "planted"));
}

TEST(OfficialBinding, SetContextChecksWindowAndHint) {
  BindingFixture f;
  const model::binding::ContextPatch good{kHint};
  // Only the "main" window may set the context.
  EXPECT_EQ(f.binding.set_context("capture", good).error(), kBindingContextInvalid);
  // Too short, too long, uppercase and a non-hex digit: the hint must be exactly 16 lowercase hex
  // digits.
  for (const std::string bad : {"0123456789abcde", "0123456789abcdef0", "0123456789ABCDEF", "0123456789abcdeg"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(f.binding.set_context("main", {bad}).error(), kBindingContextInvalid);
  }
  ASSERT_TRUE(f.binding.set_context("main", good));  // also makes the owner
  EXPECT_EQ(f.context_file(),
            R"({"account_hint":")" + kHint + R"(","host_pid":777,"owner_nonce":")" + kToken + R"(","schema":1})");
  // nullopt clears the hint, which is written as JSON null.
  ASSERT_TRUE(f.binding.set_context("main", {std::nullopt}));
  EXPECT_NE(f.context_file().find(R"("account_hint":null)"), std::string::npos);
}

TEST(OfficialBinding, AcceptsTheRequestOfTheLiveChildOnly) {
  BindingFixture f;
  ASSERT_TRUE(f.binding.set_context("main", {kHint}));
  struct Case {
    const char* name;
    std::string json;
    const char* state;
  } cases[] = {
      {"live child", request_json(), "pending_manual_binding"},
      {"another pid", request_json("", kCreated, kChild + 1), "idle"},
      {"another start (pid reused)", request_json("", kCreated + 1), "idle"},
      {"another run's owner", request_json("", kCreated, kChild, "ffffffffffffffffffffffffffffffff"), "idle"},
      {"extra key", request_json(R"(,"more":1)"), "idle"},
      {"schema 2", [] {
         std::string j = request_json();
         // The literal "schema":1 is 10 characters long, so only the schema value changes.
         j.replace(j.find(R"("schema":1)"), 10, R"("schema":2)");
         return j;
       }(),
       "idle"},
      {"expired", request_json("", kCreated, kChild, kToken, "pending_manual_binding", kNow - 100, kNow), "expired"},
      {"longer than 300 s", request_json("", kCreated, kChild, kToken, "pending_manual_binding", kNow - 1, kNow + 300),
       "failed"},
      {"connected without the voice", request_json("", kCreated, kChild, kToken, "connected"), "waiting_connection"},
      {"odd state", request_json("", kCreated, kChild, kToken, "weird"), "failed"},
  };
  // Each case rewrites the request file and status reflects it at once: a mismatched pid, start
  // time or owner, an unknown key or another schema all count as no request (idle); expires_at
  // equal to now is expired; a lifetime over 300 s (kNow-1 to kNow+300, 301 s) fails; connected
  // with the flag false waits for connection; an unknown state fails.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    f.write_request(c.json);
    EXPECT_EQ(f.binding.status(false).state, c.state);
  }
  f.write_request(request_json());
  const auto pending = f.binding.status(false);
  // A pending request exposes its id, expiry and safe_error through status.
  EXPECT_EQ(pending.request_id, std::optional<std::string>("fedcba9876543210"));
  EXPECT_EQ(pending.expires_at, std::optional<std::uint64_t>(kNow + 200));
  EXPECT_EQ(pending.safe_error, std::optional<std::string>("cancelled"));
  auto ticket_reply = f.binding.get_request("main");
  ASSERT_TRUE(ticket_reply);
  EXPECT_EQ(ticket_reply->ticket, ticket());

  // No child, or one on its way out: no request, whatever the file says.
  f.child.reset();
  EXPECT_EQ(f.binding.status(false).state, "idle");
  EXPECT_EQ(f.binding.get_request("main").error(), kBindingNoRequest);
  f.child = AssistantProcessIdentity{.pid = kChild, .start_time = kCreated, .image_path = "/opt/ai/pythonw.exe"};
  f.exiting = true;
  EXPECT_EQ(f.binding.status(false).state, "idle");
  f.exiting = false;
  // With the flag true, the same connected request reports connected instead of
  // waiting_connection.
  EXPECT_EQ(f.binding.status(true).state, "connected");
}

TEST(OfficialBinding, ReadsAtMost4096BytesAndNoLinkNorFifo) {
  BindingFixture f;
  ASSERT_TRUE(f.binding.set_context("main", {kHint}));
  std::string json = request_json();
  // Spaces before the final brace pad the same JSON to exactly 4096 bytes; one byte more makes the
  // file count as absent.
  const std::string padded = json.substr(0, json.size() - 1) + std::string(4096 - json.size(), ' ') + "}";
  ASSERT_EQ(padded.size(), 4096u);
  f.write_request(padded);
  EXPECT_EQ(f.binding.status(false).state, "pending_manual_binding");
  f.write_request(padded + " ");
  EXPECT_EQ(f.binding.status(false).state, "idle");
  fs::remove(f.folder() / kRequestFileName);
  std::ofstream(f.scratch.path() / "real.json") << json;
  // A symlink to valid JSON also counts as no request.
  fs::create_symlink(f.scratch.path() / "real.json", f.folder() / kRequestFileName);
  EXPECT_EQ(f.binding.status(false).state, "idle");
  // A FIFO with no writer is refused at once, never waited on.
  fs::remove(f.folder() / kRequestFileName);
  ASSERT_EQ(::mkfifo((f.folder() / kRequestFileName).c_str(), 0600), 0);
  EXPECT_EQ(f.binding.status(false).state, "idle");
}

TEST(OfficialBinding, GetRequestGatesBeforeLooking) {
  BindingFixture f;
  // The gates run in this order: owner token, hint, window, power, module, and only then the
  // request's own expiry.
  EXPECT_EQ(f.binding.get_request("main").error(), kBindingSignInRequired);  // no owner yet
  EXPECT_EQ(f.binding.status(false).state, "sign_in_required");
  ASSERT_TRUE(f.binding.startup());
  // startup made the owner but set no hint, so sign-in is still required.
  EXPECT_EQ(f.binding.get_request("main").error(), kBindingSignInRequired);  // no hint
  ASSERT_TRUE(f.binding.set_context("main", {kHint}));
  f.write_request(request_json());
  EXPECT_EQ(f.binding.get_request("capture").error(), kBindingNoRequest);
  f.power = false;
  EXPECT_EQ(f.binding.get_request("main").error(), kBindingNoRequest);
  f.power = true;
  f.module = false;
  EXPECT_EQ(f.binding.get_request("main").error(), kBindingNoRequest);
  f.module = true;
  f.write_request(request_json("", kCreated, kChild, kToken, "pending_manual_binding", kNow - 100, kNow));
  // expires_at equals kNow, so the request reads as expired rather than absent.
  EXPECT_EQ(f.binding.get_request("main").error(), kBindingExpired);
}

TEST(OfficialBinding, TicketForm) {
  EXPECT_TRUE(is_valid_ticket(ticket()));
  std::string standard = ticket();
  for (char& c : standard) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  EXPECT_FALSE(is_valid_ticket(standard));
  // A different version prefix is refused.
  EXPECT_FALSE(is_valid_ticket("RQT3." + std::string(kTicketIdentifier) + "." + ticket().substr(22)));
  // An extra trailing segment is refused.
  EXPECT_FALSE(is_valid_ticket(ticket() + ".x"));
  EXPECT_FALSE(is_valid_ticket(ticket().substr(0, ticket().size() - 4)));  // 253 bytes
}

}  // namespace
}  // namespace quelto::app::integrations
