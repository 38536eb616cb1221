/*
 * Tests the process diagnostic log: UTC timestamp formatting, where the log file lives, how each
 * line is built and what happens when its folder or file cannot be made. Each DiagnosticLog test
 * drives a ManualClock and a fake environment map from the fixture, so every written line starts
 * with a known timestamp, the pid and a build-info prefix. The QUELTO_GATT_LOG variable moves the
 * file elsewhere. The first init or the first line decides the file, and later calls keep that
 * choice. Further cases cover sinks, GATT packet lines, per-thread mapping tags, escaping of
 * control bytes and concurrent writers sharing one file.
 */
#include "base/log.h"
#include "base/log_sink.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "test-support/scratch_dir.h"
#include "base/thread.h"

namespace quelto::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using quelto::testing::read_file;
using quelto::testing::ScratchDir;
using quelto::testing::write_file;

// Splits the whole file at newlines; getline drops each '\n', so a file ending in a newline yields
// no empty last element.
std::vector<std::string> lines_of(const fs::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Turns a calendar day plus a time of day into a WallTime counted in nanoseconds from 1970-01-01,
// the same epoch as WallTime{}.
Clock::WallTime wall(sys_days day, nanoseconds of_day = {}) { return Clock::WallTime(day.time_since_epoch() + of_day); }

// Milliseconds are truncated, not rounded: 89,999,999 ns prints as .089. Times before 1970 come
// out as the epoch itself. The largest nanosecond count gives the latest printable instant.
TEST(DiagnosticTimestamp, FormatsUtcWithTruncatedMilliseconds) {
  const struct {
    Clock::WallTime t;
    const char* text;
  } cases[] = {
      {Clock::WallTime{}, "1970-01-01T00:00:00.000Z"},
      {Clock::WallTime(-nanoseconds(1)), "1970-01-01T00:00:00.000Z"},  // before 1970: the epoch
      {wall(sys_days{1900y / 1 / 1}), "1970-01-01T00:00:00.000Z"},
      {wall(sys_days{2026y / 3 / 4}, 5h + 6min + 7s + 89'999'999ns), "2026-03-04T05:06:07.089Z"},
      {wall(sys_days{2000y / 2 / 29}, 23h + 59min + 59s + 999'999'999ns), "2000-02-29T23:59:59.999Z"},
      {wall(sys_days{2100y / 3 / 1}), "2100-03-01T00:00:00.000Z"},
      {Clock::WallTime(nanoseconds::max()), "2262-04-11T23:47:16.854Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_utc_timestamp(c.t), c.text);
}

TEST(DiagnosticTimestamp, DateAgreesWithTheCalendarOnEveryDay) {
  // 106,000 days from 1970 reach into 2260, just short of where a nanosecond count runs out in
  // 2262. Each day's text is checked against std::chrono's own calendar, which covers every
  // leap-year rule, such as 2000 being a leap year and 2100 not.
  for (int day = 0; day < 106'000; ++day) {  // 1970 to 2260
    const sys_days d{days(day)};
    const year_month_day ymd(d);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%04d-%02u-%02uT23:59:59.000Z", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()));
    ASSERT_EQ(format_utc_timestamp(wall(d, 23h + 59min + 59s)), expected) << day;
  }
}

// The fixture holds a clock fixed at 2026-03-04T05:06:07.089Z, a variable map standing in for the
// environment and one set of build info. full_build and unknown_build are the prefixes that lines
// carry after the pid, depending on whether init has supplied that info yet.
class DiagnosticLogTest : public ::testing::Test {
 protected:
  DiagnosticLogTest() { clock.set_wall(wall(sys_days{2026y / 3 / 4}, 5h + 6min + 7s + 89'999'999ns)); }

  // The lambda captures this and reads vars on every call, so a variable erased after the log is
  // built is seen by later lookups, which the early-override test depends on.
  EnvLookup env() {
    return [this](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  }

  // "<time> pid=<pid> " as every line of this process starts at the fixture's time.
  std::string head() const { return "2026-03-04T05:06:07.089Z pid=" + std::to_string(::getpid()) + " "; }

  ScratchDir dir;
  ManualClock clock;
  std::map<std::string, std::string> vars;
  // The fields appear in lines in this order, as full_build shows: ver, build, source_revision,
  // build_channel, release_tag.
  const BuildInfo info{"1.2.3", "b7", "abc", "dev", "t1"};
  const std::string full_build = "ver=1.2.3 build=b7 source_revision=abc build_channel=dev release_tag=t1 ";
  const std::string unknown_build =
      "ver=unknown build=unknown source_revision=unknown build_channel=unknown release_tag=unknown ";
};

TEST_F(DiagnosticLogTest, InitCreatesPrivateFoldersAndWritesFullLines) {
  const fs::path file = dir / "Quelto" / "Logs" / "quelto-diagnostic.log";
  DiagnosticLog log(env(), &clock);
  // With the umask cleared, the mode checks below see the mode init asks for. It is restored
  // before ASSERT_TRUE, because a failed assertion returns and would otherwise leave the umask at
  // zero for later tests.
  const mode_t old_umask = ::umask(0);
  const bool ready = log.init(file, info);
  ::umask(old_umask);
  ASSERT_TRUE(ready);
  log.line("app_lifecycle event=process_start phase=started");
  // Advancing one millisecond moves the second line's stamp from .089 to .090, proving each line
  // reads the clock when it is written.
  clock.advance(milliseconds(1));
  log.line("second");

  EXPECT_EQ(read_file(file), head() + full_build + "app_lifecycle event=process_start phase=started\n" +
                                 "2026-03-04T05:06:07.090Z pid=" + std::to_string(::getpid()) + " " + full_build +
                                 "second\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The file is made readable by its owner only, and every folder init creates gets 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "Quelto").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(log.directory(), dir / "Quelto" / "Logs");
}

TEST_F(DiagnosticLogTest, AppendsToAnExistingFile) {
  const fs::path file = dir / "quelto-diagnostic.log";
  // Earlier content stays in place: init opens the file for appending and does not truncate it.
  write_file(file, "earlier run\n");
  DiagnosticLog log(env(), &clock);
  ASSERT_TRUE(log.init(file, info));
  log.line("later run");
  EXPECT_EQ(lines_of(file), (std::vector<std::string>{"earlier run", head() + full_build + "later run"}));
}

TEST_F(DiagnosticLogTest, SinksReceiveTheMessageUnchangedAndAGivenLogGetsTheLine) {
  std::vector<std::string> got;
  const LogSink sink = [&got](std::string line) { got.push_back(std::move(line)); };
  log_to(sink, "first");
  or_diagnostic_log(sink)("second");  // a set sink is kept, not wrapped in the process log
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
  // An empty sink is replaced by one that writes to the process diagnostic log, so the result is
  // non-empty.
  EXPECT_TRUE(or_diagnostic_log(LogSink{}));  // an empty one is filled

  const fs::path file = dir / "quelto-diagnostic.log";
  DiagnosticLog log(env(), &clock);
  ASSERT_TRUE(log.init(file, info));
  // Given a DiagnosticLog pointer, log_to writes the full prefixed line rather than the bare
  // message.
  log_to(&log, "to this log");
  EXPECT_EQ(lines_of(file), std::vector<std::string>{head() + full_build + "to this log"});
}

TEST_F(DiagnosticLogTest, OverrideReplacesTheDefaultPath) {
  // The override names the file itself; directory() reports its parent folder.
  vars["QUELTO_GATT_LOG"] = (dir / "gatt" / "trace.log").string();
  DiagnosticLog log(env(), &clock);
  EXPECT_EQ(log.directory(), dir / "gatt");  // known before init too
  ASSERT_TRUE(log.init(dir / "default" / "quelto-diagnostic.log", info));
  log.line("hello");
  EXPECT_EQ(lines_of(dir / "gatt" / "trace.log"), std::vector<std::string>{head() + full_build + "hello"});
  EXPECT_FALSE(fs::exists(dir / "default"));
  EXPECT_EQ(log.directory(), dir / "gatt");
  EXPECT_EQ(log.file(), dir / "gatt" / "trace.log");
}

TEST_F(DiagnosticLogTest, FirstInitKeepsPathAndBuildInfo) {
  DiagnosticLog log(env(), &clock);
  ASSERT_TRUE(log.init(dir / "first.log", info));
  // A second init still reports success, but its path and build info are ignored.
  EXPECT_TRUE(log.init(dir / "second.log", BuildInfo{"9", "9", "9", "9", "9"}));
  log.line("x");
  EXPECT_EQ(lines_of(dir / "first.log"), std::vector<std::string>{head() + full_build + "x"});
  EXPECT_FALSE(fs::exists(dir / "second.log"));
  EXPECT_EQ(log.directory(), dir.path());
  EXPECT_EQ(log.file(), dir / "first.log");
}

// A line written before init, with no override set, settles the log on having no file. init then
// returns false but still records the folder it was given.
TEST_F(DiagnosticLogTest, LineBeforeInitWithoutOverrideMeansNoFileForGood) {
  DiagnosticLog log(env(), &clock);
  EXPECT_EQ(log.directory(), std::nullopt);
  log.line("too early");
  EXPECT_FALSE(log.init(dir / "Logs" / "quelto-diagnostic.log", info));
  log.line("after init");
  EXPECT_FALSE(fs::exists(dir / "Logs" / "quelto-diagnostic.log"));
  EXPECT_EQ(log.directory(), dir / "Logs");  // the path is still kept
}

TEST_F(DiagnosticLogTest, LineBeforeInitUsesTheOverrideAndStaysThere) {
  const fs::path early = dir / "early.log";
  vars["QUELTO_GATT_LOG"] = early.string();
  DiagnosticLog log(env(), &clock);
  log.line("before init");
  vars.erase("QUELTO_GATT_LOG");  // init now chooses the default path, but the file is decided
  EXPECT_TRUE(log.init(dir / "default.log", info));
  log.line("after init");
  // The line written before init carries unknown build fields, because init had not yet supplied
  // them.
  EXPECT_EQ(lines_of(early), (std::vector<std::string>{head() + unknown_build + "before init",
                                                       head() + full_build + "after init"}));
  EXPECT_FALSE(fs::exists(dir / "default.log"));
}

// A failure to create the folder is not final: the next line tries again and opens the file once
// the folder exists.
TEST_F(DiagnosticLogTest, FolderFailureLeavesTheFileForTheNextLine) {
  const fs::path blocker = dir / "blocker";
  const fs::path file = blocker / "Logs" / "quelto-diagnostic.log";
  write_file(blocker, "a file where the folder should be");
  DiagnosticLog log(env(), &clock);
  EXPECT_FALSE(log.init(file, info));

  fs::remove(blocker);
  fs::create_directories(file.parent_path());
  log.line("retried");
  EXPECT_EQ(lines_of(file), std::vector<std::string>{head() + full_build + "retried"});
}

// Unlike the previous test, a line is written while the blocker still stands. That retry of the
// open fails, and the failure holds even after the path is cleared.
TEST_F(DiagnosticLogTest, AFailedOpenIsFinal) {
  const fs::path blocker = dir / "blocker";
  const fs::path file = blocker / "Logs" / "quelto-diagnostic.log";
  write_file(blocker, "");
  DiagnosticLog log(env(), &clock);
  EXPECT_FALSE(log.init(file, info));
  log.line("dropped");  // the retry of the open fails: no file from now on

  fs::remove(blocker);
  fs::create_directories(file.parent_path());
  log.line("still dropped");
  EXPECT_FALSE(fs::exists(file));
}

// Neither "" nor "/" has a parent folder, so init fails and directory() stays empty. The default
// path passed to init is not used as a fallback either.
TEST_F(DiagnosticLogTest, PathsWithoutAFolderFail) {
  for (const char* path : {"", "/"}) {
    vars["QUELTO_GATT_LOG"] = path;
    DiagnosticLog log(env(), &clock);
    EXPECT_FALSE(log.init(dir / "default.log", info)) << path;
    log.line("x");
    EXPECT_EQ(log.directory(), std::nullopt) << path;
  }
  EXPECT_FALSE(fs::exists(dir / "default.log"));
}

// A relative override resolves against the working folder, and directory() reports it as ".". The
// log is closed inside the inner scope before the working folder is restored and the file is read.
TEST_F(DiagnosticLogTest, BareFileNameLivesInTheWorkingFolder) {
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  vars["QUELTO_GATT_LOG"] = "bare.log";
  {
    DiagnosticLog log(env(), &clock);
    EXPECT_TRUE(log.init("/nonexistent/default.log", info));
    log.line("here");
    EXPECT_EQ(log.directory(), fs::path("."));
  }
  fs::current_path(cwd);
  EXPECT_EQ(lines_of(dir / "bare.log"), std::vector<std::string>{head() + full_build + "here"});
}

TEST_F(DiagnosticLogTest, MappingMessagesNameTheirThread) {
  const fs::path file = dir / "log";
  DiagnosticLog log(env(), &clock);
  ASSERT_TRUE(log.init(file, info));

  auto named = spawn_named("quelto-button-mapping-g10", [&] {
    log.line("map_fire button=voice");
    log.line("map_");
    log.line("map");
    log.line("mapping");
  });
  ASSERT_TRUE(named);
  named->join();
  std::thread([&] { log.line("map_inject key=F13"); }).join();

  const std::string p = head() + full_build;
  // Only messages starting with "map_" get mapping_source appended, naming the writing thread.
  // "map" and "mapping" are left as they are, and a thread without a name gets "unknown".
  EXPECT_EQ(lines_of(file), (std::vector<std::string>{
                                p + "map_fire button=voice mapping_source=quelto-button-mapping-g10",
                                p + "map_ mapping_source=quelto-button-mapping-g10",
                                p + "map",
                                p + "mapping",
                                p + "map_inject key=F13 mapping_source=unknown",
                            }));
}

TEST_F(DiagnosticLogTest, EveryMessageStaysOnOneLine) {
  const fs::path file = dir / "log";
  DiagnosticLog log(env(), &clock);
  ASSERT_TRUE(log.init(file, info));
  // Newline, CR, tab, ESC and NUL are written as escapes, so the message stays on one line. A
  // literal backslash-n is kept as it is, and bytes 0x7F and above pass through unchanged.
  log.line("a\nb\r\nc\x1b[0m\td\\n e \xE5\xB0\x8F\xE7\xB1\xB3\x7F");
  log.line(std::string("nul\0end", 7));
  const std::string p = head() + full_build;
  EXPECT_EQ(read_file(file), p + "a\\nb\\r\\nc\\x1b[0m\\x09d\\n e \xE5\xB0\x8F\xE7\xB1\xB3\x7F\n" + p +
                                 "nul\\x00end\n");
}

TEST_F(DiagnosticLogTest, GattPacketLines) {
  const fs::path file = dir / "log";
  DiagnosticLog log(env(), &clock);
  ASSERT_TRUE(log.init(file, info));

  std::vector<std::uint8_t> packet(30);
  // Byte i is i*11 mod 256, so the preview starts 00 0B 16 21.
  for (std::size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<std::uint8_t>(i * 11);
  log.gatt_packet_line("T", packet);
  log.gatt_packet_line("C", std::vector<std::uint8_t>{});
  // Direction "A" produces no line: four calls leave three lines.
  log.gatt_packet_line("A", packet);
  log.gatt_packet_line("a", std::vector<std::uint8_t>{0xAB});

  // Packet lines carry only ver and build from the build info, followed by component and event.
  const std::string p = head() + "ver=1.2.3 build=b7 component=gatt event=packet ";
  const std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], p + "direction=T byte_count=30 preview=[00 0B 16 21 2C 37 42 4D 58 63 6E 79 84 8F 9A A5 "
                          "B0 BB C6 D1 DC E7 F2 FD]");
  EXPECT_EQ(lines[1], p + "direction=C byte_count=0 preview=[]");
  EXPECT_EQ(lines[2], p + "direction=a byte_count=1 preview=[AB]");
  const std::size_t open = lines[0].find('['), close = lines[0].find(']');
  // The preview stops at 24 of the 30 bytes: 24 pairs of hex digits plus 23 separating spaces make
  // 71 characters.
  EXPECT_EQ(close - open - 1, 71u);
}

TEST_F(DiagnosticLogTest, AudioPacketsNeverOpenTheFile) {
  const fs::path file = dir / "gatt.log";
  vars["QUELTO_GATT_LOG"] = file.string();
  DiagnosticLog log(env(), &clock);
  // An "A" packet does not even open the override file. The later "C" packet does, before any
  // init, so its build fields are unknown.
  log.gatt_packet_line("A", std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_FALSE(fs::exists(file));
  log.gatt_packet_line("C", std::vector<std::uint8_t>{1});
  EXPECT_EQ(lines_of(file),
            std::vector<std::string>{head() + "ver=unknown build=unknown component=gatt event=packet direction=C "
                                              "byte_count=1 preview=[01]"});
}

// Threads of this process, and a second writer with its own descriptor (as a helper process
// has), append whole lines only.
TEST_F(DiagnosticLogTest, ConcurrentWritersNeverInterleaveLines) {
  const fs::path file = dir / "shared.log";
  vars["QUELTO_GATT_LOG"] = file.string();
  DiagnosticLog here(env(), &clock);
  DiagnosticLog helper(env(), &clock);
  // With the override set, the empty path is ignored and both logs open the same file, each
  // through its own descriptor.
  ASSERT_TRUE(here.init({}, info));
  ASSERT_TRUE(helper.init({}, info));

  constexpr int kThreads = 8, kLines = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      DiagnosticLog& log = t % 2 == 0 ? here : helper;
      // 5000-byte payloads make each line long enough that a write split across writers would show
      // up as a malformed line.
      const std::string payload(5000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) log.line("t" + std::to_string(t) + " " + payload);
    });
  }
  for (auto& t : threads) t.join();

  // The backreference needs 4999 more copies of the first payload letter, so every line must hold
  // one whole 5000-byte payload.
  const std::regex shape("^" + head() + full_build + "t([0-7]) ([a-h])\\2{4999}$");
  const std::vector<std::string> lines = lines_of(file);
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLines));
  int malformed = 0;
  for (const auto& line : lines) {
    std::smatch m;
    // The payload letter must also match its thread number ('a' for t0, up to 'h' for t7), which
    // catches lines spliced from two threads.
    if (!std::regex_match(line, m, shape) || m[2].str()[0] != 'a' + std::stoi(m[1].str())) ++malformed;
  }
  EXPECT_EQ(malformed, 0);
}

// LOCALAPPDATA wins over TMPDIR. With neither set, the path goes under the private runtime folder,
// which user_runtime_dir builds as XDG_RUNTIME_DIR/quelto.
TEST(DefaultDiagnosticLogPath, LocalAppDataElseTheTemporaryFolder) {
  ScratchDir dir;
  const auto env_of = [](std::map<std::string, std::string> vars) -> EnvLookup {
    return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
      auto it = vars.find(name);
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  const fs::path tail = fs::path("Quelto") / "Logs" / "quelto-diagnostic.log";
  EXPECT_EQ(default_diagnostic_log_path(env_of({{"LOCALAPPDATA", "/home/u/.local/share"}, {"TMPDIR", "/t"}})),
            "/home/u/.local/share" / tail);
  EXPECT_EQ(default_diagnostic_log_path(env_of({{"TMPDIR", "/t"}})), "/t" / tail);
  EXPECT_EQ(default_diagnostic_log_path(env_of({{"XDG_RUNTIME_DIR", dir.path().string()}})),
            dir / "quelto" / tail);
}

}  // namespace
}  // namespace quelto::base
