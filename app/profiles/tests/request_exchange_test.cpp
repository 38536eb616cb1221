#include "app/profiles/request_exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <string>
#include <vector>

#include "base/atomic_write.h"
#include "base/clock.h"
#include "base/thread.h"
#include "test-support/eventually.h"
#include "test-support/scratch_dir.h"
#include "test-support/joining_thread.h"

namespace quelto::app::profiles {
namespace request_exchange_test {

namespace fs = std::filesystem;
using quelto::testing::read_file;
using quelto::testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uid_t kOtherUser = 65534;

TEST(RequestFolder, IsCreatedOwnerOnlyAndRefusedWhenOthersCouldPlantRequests) {
  quelto::testing::ScratchDir dir;
  const fs::path folder = dir / "Mivora" / "shared";
  ASSERT_TRUE(prepare_request_folder(folder));
  EXPECT_EQ(quelto::testing::mode_of(folder), 0700u);
  EXPECT_EQ(quelto::testing::mode_of(dir / "Mivora"), 0700u);
  ASSERT_TRUE(prepare_request_folder(folder)) << "an existing one is fine";

  ::chmod(folder.c_str(), 0770);
  EXPECT_EQ(prepare_request_folder(folder).error(), "writable_by_others");
  ::chmod(folder.c_str(), 0702);
  EXPECT_EQ(prepare_request_folder(folder).error(), "writable_by_others");
  ::chmod(folder.c_str(), 0755);
  EXPECT_TRUE(prepare_request_folder(folder)) << "others may look, not write";

  const fs::path linked = dir / "linked";
  fs::create_directory_symlink(folder, linked);
  EXPECT_EQ(prepare_request_folder(linked).error(), "not_a_folder");
  write_file(dir / "file", "x");
  EXPECT_EQ(prepare_request_folder(dir / "file").error(), "not_a_folder");

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(prepare_request_folder(folder).error(), "other_owner");
  }
}

TEST(RequestFiles, OnlyTheUsersOwnRegularFilesUpToTheCapAreRead) {
  quelto::testing::ScratchDir dir;
  write_file(dir / "plain", "{}");
  EXPECT_EQ(read_exchange_file(dir / "plain").value(), "{}");
  fs::create_symlink(dir / "plain", dir / "link");
  EXPECT_EQ(read_exchange_file(dir / "link").error(), "link");
  fs::create_directory(dir / "folder");
  EXPECT_EQ(read_exchange_file(dir / "folder").error(), "not_regular_file");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_exchange_file(dir / "fifo").error(), "not_regular_file");
  EXPECT_EQ(read_exchange_file(dir / "missing").error(), "unreadable");
  write_file(dir / "full", std::string(kRequestReadLimit, ' '));
  EXPECT_EQ(read_exchange_file(dir / "full").value().size(), kRequestReadLimit);
  write_file(dir / "over", std::string(kRequestReadLimit + 1, ' '));
  EXPECT_EQ(read_exchange_file(dir / "over").error(), "too_large");
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "plain").c_str(), kOtherUser, kOtherUser), 0);
    EXPECT_EQ(read_exchange_file(dir / "plain").error(), "other_owner");
  }
}

// The exchange over a scratch folder, its polls run on a thread of their own so the settle
// delay can pass on the manual clock.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RequestExchangeDeps d;
    d.folder = folder_;
    d.clock = &clock_;
    d.log = [this](std::string line) { lines_.push_back(std::move(line)); };
    // Requests whose op is "refuse" fail; the others are carried out.
    d.handle = [this](std::string_view request) {
      handled_.emplace_back(request);
      const bool ok = request.find("refuse") == std::string_view::npos;
      return std::string(R"({"n":)") + std::to_string(handled_.size()) + R"(,"ok":)" + (ok ? "true" : "false") + "}";
    };
    exchange_ = std::make_unique<RequestExchange>(std::move(d));
    exchange_->start();
  }

  void poll() {
    auto done = quelto::testing::start_task([this] { exchange_->poll(); }, [this] { clock_.advance(kRequestSettleDelay); });
    const auto give_up = std::chrono::steady_clock::now() + quelto::testing::kPatience;
    while (!done.wait_for(std::chrono::milliseconds(1)) && std::chrono::steady_clock::now() < give_up) {
      if (clock_.wait_for_waiters(1, std::chrono::milliseconds(20))) clock_.advance(kRequestSettleDelay);
    }
    done.get();
  }
  // A new request file, written elsewhere and renamed in, with a distinct write time.
  void drop(const std::string& text) {
    const fs::path temp = dir_ / "request.tmp";
    write_file(temp, text);
    struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000 + ++stamp_, 0}};
    ::utimensat(AT_FDCWD, temp.c_str(), times, 0);
    fs::rename(temp, folder_ / kRequestFileName);
  }
  std::string response() const { return read_file(folder_ / kResponseFileName); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(folder_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  quelto::testing::ScratchDir dir_;
  fs::path folder_ = dir_ / "Mivora" / "shared";
  base::ManualClock clock_;
  std::vector<std::string> lines_;
  std::vector<std::string> handled_;
  std::unique_ptr<RequestExchange> exchange_;
  int stamp_ = 0;
};

TEST_F(ExchangeTest, EachRequestIsAnsweredOnce) {
  poll();
  EXPECT_THAT(handled_, IsEmpty()) << "no request file";
  drop(R"({"id":"a","op":"get"})");
  poll();
  EXPECT_THAT(handled_, ElementsAre(R"({"id":"a","op":"get"})"));
  EXPECT_EQ(response(), R"({"n":1,"ok":true})");
  EXPECT_THAT(names(), ElementsAre(kRequestFileName, kResponseFileName)) << "nothing staged is left";
  EXPECT_EQ(quelto::testing::mode_of(folder_ / kResponseFileName), 0600u);
  poll();
  EXPECT_EQ(handled_.size(), 1u) << "unchanged file";

  // The response file carries the request's id: a rewrite of the same id is skipped, with one
  // line per change of the file.
  write_file(folder_ / kResponseFileName, R"({"id":"a","ok":true})");
  drop(R"({"id":"a","op":"reset"})");
  poll();
  poll();
  EXPECT_EQ(handled_.size(), 1u);
  EXPECT_THAT(lines_, ElementsAre("shortcut_settings feature=button_mapping action=skip_completed_request"));

  // Requests without an id run at every change.
  drop(R"({"op":"get"})");
  poll();
  drop(R"({"op":"get"})");
  poll();
  EXPECT_EQ(handled_.size(), 3u);
}

TEST_F(ExchangeTest, AnAcceptedIdIsNotReplayedWithinItsWindow) {
  drop(R"({"id":"once","op":"launch_app"})");
  poll();
  drop(R"({"id":"other","op":"get"})");
  poll();
  ASSERT_EQ(handled_.size(), 2u);
  // The response now carries "other"'s reply, so the answered-id test no longer holds.
  drop(R"({"id":"once","op":"launch_app"})");
  poll();
  EXPECT_EQ(handled_.size(), 2u);
  EXPECT_THAT(lines_, ElementsAre("shortcut_settings feature=button_mapping action=skip_replayed_request"));
  EXPECT_EQ(response(), R"({"n":2,"ok":true})");

  clock_.advance(kAcceptedIdWindow);
  drop(R"({"id":"once","op":"launch_app"})");
  poll();
  EXPECT_EQ(handled_.size(), 3u) << "the window has passed: the request's own expiry judges it";

  // A refused request did nothing, so the same id may come again.
  drop(R"({"id":"late","op":"refuse"})");
  poll();
  drop(R"({"id":"between","op":"get"})");
  poll();
  drop(R"({"id":"late","op":"get"})");
  poll();
  EXPECT_EQ(handled_.size(), 6u);
}

TEST_F(ExchangeTest, PlantedFilesAreIgnoredWithOneLineEach) {
  write_file(dir_ / "elsewhere.json", R"({"id":"l","op":"get"})");
  fs::create_symlink(dir_ / "elsewhere.json", folder_ / kRequestFileName);
  poll();
  poll();
  EXPECT_THAT(handled_, IsEmpty());
  EXPECT_THAT(lines_, ElementsAre("shortcut_settings feature=button_mapping action=ignore_request reason=link"));
  EXPECT_FALSE(fs::exists(folder_ / kResponseFileName));

  fs::remove(folder_ / kRequestFileName);
  fs::create_directory(folder_ / kRequestFileName);
  poll();
  EXPECT_EQ(lines_.back(), "shortcut_settings feature=button_mapping action=ignore_request reason=not_regular_file");
  fs::remove(folder_ / kRequestFileName);

  drop(std::string(kRequestReadLimit + 1, ' '));
  poll();
  EXPECT_EQ(lines_.back(), "shortcut_settings feature=button_mapping action=ignore_request reason=too_large");
  EXPECT_THAT(handled_, IsEmpty());

  // A folder others may write to is not served at all.
  drop(R"({"id":"g","op":"get"})");
  ::chmod(folder_.c_str(), 0777);
  poll();
  poll();
  EXPECT_THAT(handled_, IsEmpty());
  EXPECT_EQ(lines_.back(), "shortcut_settings feature=button_mapping action=request_folder_refused reason=writable_by_others");
  EXPECT_EQ(std::count(lines_.begin(), lines_.end(), lines_.back()), 1);
  ::chmod(folder_.c_str(), 0700);
  poll();
  EXPECT_EQ(handled_.size(), 1u);
}

// Whatever is planted where a writer might stage the answer (the old fixed temporary name
// among them), the answer is written, and nothing is written through a link.
TEST_F(ExchangeTest, PlantedTemporaryNamesNeverStopAnAnswer) {
  write_file(dir_ / "victim", "keep");
  fs::create_symlink(dir_ / "victim", folder_ / "button-map-response.json.tmp");
  fs::create_symlink(dir_ / "victim", folder_ / "button-map-response.pending");
  fs::create_directory(folder_ / "button-map-response.json.pending");
  drop(R"({"id":"a","op":"get"})");
  poll();
  EXPECT_EQ(response(), R"({"n":1,"ok":true})");
  EXPECT_EQ(read_file(dir_ / "victim"), "keep");
  EXPECT_THAT(lines_, IsEmpty());
}

TEST_F(ExchangeTest, AnAnswerThatCannotBeWrittenIsLogged) {
  const base::ScopedAtomicWriteFailureForTests refused(folder_ / kResponseFileName, EACCES);
  drop(R"({"id":"a","op":"get"})");
  poll();
  EXPECT_EQ(handled_.size(), 1u);
  EXPECT_FALSE(fs::exists(folder_ / kResponseFileName));
  EXPECT_THAT(lines_, ElementsAre("shortcut_settings feature=button_mapping action=write_response_failed "
                                  "detail=Permission denied (os error 5)"));
}

// The loop polls once a period until it is stopped; the stop ends its sleep at once (the
// clock never moves for it), and a request that comes afterwards is never taken up.
TEST_F(ExchangeTest, TheLoopEndsWhenStoppedAndTakesUpNothingAfterwards) {
  base::StopSource stop;
  quelto::testing::JoiningThread loop([&] { exchange_->run(stop.token()); }, [&stop] { stop.request_stop(); });
  drop(R"({"id":"a","op":"get"})");
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  clock_.advance(kRequestPollPeriod);
  ASSERT_TRUE(clock_.wait_for_waiters(1));  // the settle delay
  clock_.advance(kRequestSettleDelay);
  ASSERT_TRUE(clock_.wait_for_waiters(1));  // the next period
  EXPECT_EQ(handled_.size(), 1u);

  // Stopped during the settle delay of a new request: it is left alone.
  drop(R"({"id":"b","op":"get"})");
  clock_.advance(kRequestPollPeriod);
  ASSERT_TRUE(clock_.wait_for_waiters(1));
  const auto asleep_at = clock_.now();
  stop.request_stop();
  ASSERT_TRUE(loop.join());
  EXPECT_EQ(clock_.now(), asleep_at);
  EXPECT_EQ(handled_.size(), 1u);
  EXPECT_EQ(response(), R"({"n":1,"ok":true})");
}

}  // namespace request_exchange_test
}  // namespace quelto::app::profiles
