/*
 * Tests the installer's pieces one at a time and then the whole run: entry-name and URL checks,
 * request parsing, unpacking of zip archives built on the spot by write_zip, downloads from an
 * in-process HTTP server on loopback, and run_installer's clean-up of leftovers. Archives are
 * written with libzip and their Unix attributes set explicitly, so the unpacker's reading of modes
 * and entry types is exercised directly. tree() turns a folder into a sorted list of relative
 * paths, so whole trees can be compared in one assertion. The ServedArchive fixture starts its
 * server on a thread in SetUp and stops it in TearDown. Its handlers read the fixture's fields, so
 * a test sets status_ to pick the reply.
 */
#include "tools/component-installer/installer.h"
#include "tools/component-installer/unpack.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "test-support/eventually.h"
#include "tools/component-installer/tests/installer_test_support.h"

namespace quelto::installer {
namespace {

// One entry of a test archive: its name, content and Unix mode (type bits included).
struct TestEntry {
  // The path inside the archive, stored as given; the unpacker reads a trailing "/" as a folder
  // marker.
  std::string name;
  std::string content;
  // An octal Unix mode including the type bits; the default is a regular file readable by all and
  // writable only by its owner.
  unsigned mode = 0100644;
};

// Writes the archive at path from entries, replacing any file already there. The ASSERTs return
// early from this void function, so a failed build shows up as a test failure.
void write_zip(const fs::path& path, const std::vector<TestEntry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(zip, nullptr);
  for (const TestEntry& e : entries) {
    // With freep 0, libzip borrows content without taking ownership and reads it at zip_close, so
    // the entries must still be alive then; the caller holds them for the whole call.
    zip_source_t* src = zip_source_buffer(zip, e.content.data(), e.content.size(), 0);
    const zip_int64_t at = zip_file_add(zip, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(at, 0) << e.name;
    // The mode goes into the high 16 bits of the external attributes, with Unix as the host
    // system, which is where the unpacker reads it back with attributes >> 16.
    zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_UNIX,
                                     static_cast<zip_uint32_t>(e.mode) << 16);
  }
  ASSERT_EQ(zip_close(zip), 0);
}

// Lists every path under root, folders included, relative and with "/" separators, and sorts them
// so the result does not depend on directory iteration order.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) out.push_back(fs::relative(e.path(), root).generic_string());
  std::sort(out.begin(), out.end());
  return out;
}

// One case per rule of entry_name_refusal. Absolute paths, drive letters in both forms,
// backslashes, "..", "." and empty steps, and control characters are refused. A single trailing
// "/" and non-ASCII names are allowed.
TEST(EntryNameTest, RefusesNamesThatLeaveTheFolderOrAreAmbiguous) {
  const struct {
    const char* name;
    bool refused;
  } cases[] = {
      {"a.txt", false},          {"dir/", false},         {"dir/sub/file.py", false}, {"名字.txt", false},
      {"", true},                {"/etc/passwd", true},   {"C:/x", true},             {"c:x", true},
      {"a\\b", true},            {"../x", true},          {"a/../../x", true},        {"a/..", true},
      {"./a", true},             {"a//b", true},          {"a/\nb", true},            {"..", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(entry_name_refusal(c.name).has_value(), c.refused);
  }
}

// Permissions from the archive are not copied: files come out 0600 and folders 0700, even though
// the archive gave "dir/" 040755. "dir/sub" exists only because it was made as a parent of the
// inner file.
TEST(UnpackTest, UnpacksFilesAndFoldersPrivately) {
  ScratchDir dir;
  write_zip(dir / "a.zip", {{"top.txt", "top"}, {"dir/", "", 040755}, {"dir/sub/inner.py", "print(1)"}});
  fs::create_directory(dir / "out");
  ASSERT_TRUE(unpack_archive(dir / "a.zip", dir / "out"));
  EXPECT_EQ(tree(dir / "out"), (std::vector<std::string>{"dir", "dir/sub", "dir/sub/inner.py", "top.txt"}));
  EXPECT_EQ(read_file(dir / "out" / "dir/sub/inner.py"), "print(1)");
  EXPECT_EQ(quelto::testing::mode_of(dir / "out" / "top.txt"), 0600u);
  EXPECT_EQ(quelto::testing::mode_of(dir / "out" / "dir"), 0700u);
}

// Only S_IXUSR decides the outcome. 0100654 has group execute but no owner execute, so it ends as
// 0600; 0104755 ends as 0700, with its setuid bit dropped.
TEST(UnpackTest, OnlyTheOwnersExecuteBitCarriesOver) {
  ScratchDir dir;
  write_zip(dir / "a.zip", {{"run/launcher", "#!/bin/sh\n", 0100755},
                            {"run/group-only", "x", 0100654},
                            {"run/setuid", "x", 0104755},
                            {"run/plain", "x", 0100644}});
  fs::create_directory(dir / "out");
  ASSERT_TRUE(unpack_archive(dir / "a.zip", dir / "out"));
  EXPECT_EQ(quelto::testing::mode_of(dir / "out" / "run/launcher"), 0700u);
  EXPECT_EQ(quelto::testing::mode_of(dir / "out" / "run/group-only"), 0600u);
  EXPECT_EQ(quelto::testing::mode_of(dir / "out" / "run/setuid"), 0700u);
  EXPECT_EQ(quelto::testing::mode_of(dir / "out" / "run/plain"), 0600u);
}

// Every unsafe archive is refused before anything is written, and nothing appears beside
// the folder it was to go into.
TEST(UnpackTest, RefusesUnsafeArchivesWithoutWritingAnything) {
  // The limits are small so that each size case trips exactly one of them. A 1200-byte entry
  // exceeds the 1000-byte entry limit; two 800-byte entries each pass that limit but reach 1600
  // against the 1500 total; five entries exceed the limit of four.
  UnpackLimits limits;
  limits.max_entry_bytes = 1000;
  limits.max_total_bytes = 1500;
  limits.max_entries = 4;
  const std::string big(1200, 'x');
  const struct {
    const char* what;
    std::vector<TestEntry> entries;
    std::string message;  // each a Chinese reason, as the installer shows it after its label
  } cases[] = {
      {"climbing entry", {{"ok.txt", "fine"}, {"../escaped.txt", "out"}}, "条目路径含“..”层级：../escaped.txt"},
      {"nested climbing entry", {{"ok.txt", "fine"}, {"a/../../escaped.txt", "out"}},
       "条目路径含“..”层级：a/../../escaped.txt"},
      {"absolute entry", {{"ok.txt", "fine"}, {"/tmp/escaped.txt", "out"}}, "条目名称是绝对路径：/tmp/escaped.txt"},
      {"drive entry", {{"ok.txt", "fine"}, {"C:/escaped.txt", "out"}}, "条目名称含盘符：C:/escaped.txt"},
      {"backslash entry", {{"ok.txt", "fine"}, {"a\\escaped.txt", "out"}}, "条目名称含反斜杠：a\\escaped.txt"},
      {"dot step", {{"ok.txt", "fine"}, {"a/./b.txt", "out"}}, "条目路径含“.”层级：a/./b.txt"},
      {"empty step", {{"ok.txt", "fine"}, {"a//b.txt", "out"}}, "条目路径含空的层级：a//b.txt"},
      {"control character", {{"ok.txt", "fine"}, {"a\tb.txt", "out"}}, "条目名称含控制字符"},
      {"link entry", {{"ok.txt", "fine"}, {"link", "/etc", 0120777}}, "拒绝链接条目：link"},
      {"device entry", {{"ok.txt", "fine"}, {"dev", "", 0020644}}, "拒绝设备或特殊文件条目：dev"},
      {"fifo entry", {{"ok.txt", "fine"}, {"fifo", "", 0010644}}, "拒绝设备或特殊文件条目：fifo"},
      {"file named as a folder", {{"ok.txt", "fine"}, {"dir/", "", 0100644}}, "文件条目的名称以“/”结尾：dir/"},
      {"duplicate entry", {{"ok.txt", "fine"}, {"OK.txt", "again"}}, "拒绝重复条目：OK.txt"},
      {"file and folder of one name", {{"ok", "fine"}, {"ok/", "", 040755}}, "拒绝重复条目：ok"},
      {"a file on another entry's path", {{"ok", "fine"}, {"ok/inner.txt", "x"}},
       "拒绝位于文件条目之下的条目：ok/inner.txt"},
      {"a file where a path went before", {{"dir/inner.txt", "x"}, {"DIR", "fine"}},
       "文件条目与其他条目的文件夹同名：DIR"},
      {"oversized entry", {{"ok.txt", "fine"}, {"big.bin", big}}, "条目大小超出上限：big.bin"},
      {"over the total", {{"a.bin", std::string(800, 'a')}, {"b.bin", std::string(800, 'b')}}, "解包后总大小超出上限"},
      {"too many entries", {{"1", "1"}, {"2", "2"}, {"3", "3"}, {"4", "4"}, {"5", "5"}}, "条目数量超出上限"},
  };
  // Each case gets its own scratch folder, so one case's archive or output cannot affect the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir dir;
    write_zip(dir / "a.zip", c.entries);
    fs::create_directory(dir / "staging");
    // The target sits inside "staging", so anything written beside it, and not only in it, shows
    // up in tree(staging).
    fs::create_directory(dir / "staging" / "into");
    auto result = unpack_archive(dir / "a.zip", dir / "staging" / "into", limits);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), c.message);
    EXPECT_TRUE(fs::is_empty(dir / "staging" / "into")) << result.error();
    EXPECT_EQ(tree(dir / "staging"), std::vector<std::string>{"into"});
    // The scratch root must still hold only the archive and the two folders, so nothing escaped
    // above staging either.
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"a.zip", "staging", "staging/into"}));
  }
}

// A file that only starts like a zip gets the generic refusal. A missing file gets the system text
// for ENOENT, which unpack_archive supplies itself when libzip reports its own not-found code.
TEST(UnpackTest, RefusesWhatIsNotAZipArchive) {
  ScratchDir dir;
  write_file(dir / "a.zip", "PK not really");
  fs::create_directory(dir / "out");
  const struct {
    const char* archive;
    std::string message;  // the system's own text after the label where the system failed
  } cases[] = {
      {"a.zip", "不是可读取的 zip 压缩包"},
      {"missing.zip", std::string("无法读取压缩包：") + std::strerror(ENOENT)},
  };
  for (const auto& c : cases) {
    auto r = unpack_archive(dir / c.archive, dir / "out");
    ASSERT_FALSE(r) << c.archive;
    EXPECT_EQ(r.error(), c.message) << c.archive;
  }
}

TEST(UrlTest, HttpsAnywhereAndPlainHttpOnlyOnLoopback) {
  const struct {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://components.example.com/a.zip", true},
      {"http://127.0.0.1:8080/a.zip", true},
      {"http://127.1.2.3/a.zip", true},
      {"http://localhost:9/a.zip", true},
      {"http://[::1]:9/a.zip", true},
      {"http://components.example.com/a.zip", false},
      {"http://127.0.0.1.example.com/a.zip", false},
      {"http://10.0.0.1/a.zip", false},
      {"ftp://127.0.0.1/a.zip", false},
      {"file:///etc/passwd", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(!url_refusal(c.url).has_value(), c.allowed);
  }
}

// A well-formed 64-character lowercase hex digest, used where the served content is expected not
// to match it.
constexpr const char* kDigest = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

std::string request_text(const std::string& id, const std::string& filename, const std::string& root,
                         const std::string& required = R"(["a.txt"])") {
  return R"({"bytes":10,"filename":")" + filename + R"(","id":")" + id + R"(","name":"n","required":)" + required +
         R"(,"root":")" + root + R"(","sha256":")" + kDigest + R"(","version":"1"})";
}

TEST(RequestTest, RefusesFormsThatCouldReachOutsideTheComponentsFolder) {
  // The base request is accepted, so each refusal below comes from the one field it changes.
  EXPECT_TRUE(parse_request(request_text("remote", "x.zip", "/data/components")));
  // Refused here: an id or filename that climbs or names a folder, a relative root, a root holding
  // an escaped NUL, a required path that climbs, and a request missing most fields.
  const std::string refused[] = {
      request_text("../x", "x.zip", "/data/components"),
      request_text("remote", "../x.zip", "/data/components"),
      request_text("remote", "a/x.zip", "/data/components"),
      request_text("remote", "x.zip", "relative/components"),
      request_text("remote", "x.zip", "/data\\u0000/components"),
      request_text("remote", "x.zip", "/data/components", R"(["../a.txt"])"),
      R"({"bytes":10})",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parse_request(text));
  }
}

// A server on loopback for the download itself.
class ServedArchive : public ::testing::Test {
 protected:
  // sodium_init must succeed before digest_of can use crypto_hash_sha256.
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    // Unless status_ is 200, replies with that status and a short text instead of the body, so a
    // test chooses the failure by setting status_ before it fetches.
    server_.Get("/archive.zip", [this](const httplib::Request&, httplib::Response& res) {
      if (status_ != 200) {
        res.status = status_;
        res.set_content("no", "text/plain");
        return;
      }
      res.set_content(body_, "application/zip");
    });
    // Always answers with a redirect to the archive, to check that redirects are not followed.
    server_.Get("/moved.zip", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/archive.zip");
    });
    // Declares the full body length and sends one byte. It then holds the connection open with no
    // data until the fixture stops or the client goes away; returning false ends the reply.
    server_.Get("/stall.zip", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(body_.size(), "application/zip",
                               [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset == 0) return sink.write(body_.data(), 1);
                                 while (!stopping_ && sink.is_writable()) {
                                   std::this_thread::sleep_for(std::chrono::milliseconds(20));
                                 }
                                 return false;
                               });
    });
    // Binds to loopback on a port chosen by the system; url() puts that port into each address.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server runs would not end it.
    ASSERT_TRUE(quelto::testing::eventually([&] { return server_.is_running(); }));
  }
  // stopping_ is set first so that a stalled handler leaves its wait loop before the server is
  // stopped and its thread joined.
  void TearDown() override {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }
  // Returns the SHA-256 of bytes as 64 lowercase hex characters, high nibble first, in the form
  // the tests pass as the expected digest.
  static std::string digest_of(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : d) {
      out += hex[b >> 4];
      out += hex[b & 15];
    }
    return out;
  }
  // Downloads name from this server into a temporary file. When percents is given, it collects
  // each progress value; stall_s defaults to 30 seconds.
  DownloadResult fetch(const std::string& name, std::uint64_t bytes, const std::string& digest,
                       std::vector<int>* percents = nullptr, long stall_s = 30) {
    return download_to_temporary_file(url(name), bytes, digest, stall_s, [percents](int p) {
      if (percents != nullptr) percents->push_back(p);
    });
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  int status_ = 200;
  std::atomic<bool> stopping_{false};
  // The body is 5003 bytes, and the size cases derive from it, such as 5004 and 5002 for the
  // declared sizes one byte over and under.
  std::string body_ = std::string(5000, 'z') + "end";
};

// Progress values must never decrease and must end at 100. A wrong digest, or a declared size one
// byte over or under, each fail as a verification failure.
TEST_F(ServedArchive, DownloadChecksSizeAndDigestAndReportsRisingPercents) {
  std::vector<int> percents;
  EXPECT_EQ(fetch("archive.zip", body_.size(), digest_of(body_), &percents).failure, DownloadFailure::none);
  ASSERT_FALSE(percents.empty());
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_EQ(percents.back(), 100);

  EXPECT_EQ(fetch("archive.zip", body_.size(), kDigest).failure, DownloadFailure::verification);
  EXPECT_EQ(fetch("archive.zip", body_.size() + 1, digest_of(body_)).failure, DownloadFailure::verification);
  EXPECT_EQ(fetch("archive.zip", body_.size() - 1, digest_of(body_)).failure, DownloadFailure::verification);
}

// 403 is told apart as public_closed, while 500 and 404 both map to http_error.
TEST_F(ServedArchive, HttpFailuresAreToldApart) {
  status_ = 403;
  EXPECT_EQ(fetch("archive.zip", body_.size(), digest_of(body_)).failure, DownloadFailure::public_closed);
  status_ = 500;
  EXPECT_EQ(fetch("archive.zip", body_.size(), digest_of(body_)).failure, DownloadFailure::http_error);
  status_ = 404;
  EXPECT_EQ(fetch("archive.zip", body_.size(), digest_of(body_)).failure, DownloadFailure::http_error);
  status_ = 200;
  // A redirect is not followed.
  const DownloadResult moved = fetch("moved.zip", body_.size(), digest_of(body_));
  EXPECT_EQ(moved.failure, DownloadFailure::http_error);
  // The detail names the 302 itself, which shows the redirect was reported rather than followed.
  EXPECT_EQ(moved.detail, "HTTP 302");
}

// The write's own reason, whatever errno holds once curl has returned.
TEST_F(ServedArchive, AFileThatCannotBeWrittenIsReportedWithCurlsErrorAndTheWritesReason) {
  // Every write to /dev/full fails with ENOSPC, so the download has a file that cannot take it.
  FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  // download_archive gets the descriptor directly, with default options and a progress callback
  // that ignores its values.
  const DownloadResult r = download_archive(url("archive.zip"), fileno(full), body_.size(), digest_of(body_),
                                            [](int) {}, DownloadOptions{});
  std::fclose(full);
  // A failed write is reported as a verification failure, not as an HTTP one.
  EXPECT_EQ(r.failure, DownloadFailure::verification);
  // "<prefix><curl's error> (<the write's reason>)"
  const std::string prefix = "无法写入下载的组件文件：";
  const std::string reason = std::string(" (") + std::strerror(ENOSPC) + ")";
  // The detail must be longer than prefix plus reason, so curl's own error text sits between the
  // two.
  ASSERT_GT(r.detail.size(), prefix.size() + reason.size()) << r.detail;
  EXPECT_EQ(r.detail.rfind(prefix, 0), 0u) << r.detail;
  EXPECT_EQ(r.detail.substr(r.detail.size() - reason.size()), reason) << r.detail;
}

TEST_F(ServedArchive, AStalledTransferFailsAsAnHttpFailure) {
  // With stall_s of 1, the single byte followed by silence ends the transfer, and the result is
  // http_error.
  EXPECT_EQ(fetch("stall.zip", body_.size(), digest_of(body_), nullptr, 1).failure, DownloadFailure::http_error);
}

// What earlier runs of this component left when cut short goes before the next run starts;
// nothing else does, and a link is removed without touching what it points to.
TEST(InstallerRunTest, StaleLeftoversOfTheComponentAreRemovedFirst) {
  ScratchDir dir;
  const fs::path root = dir / "components";
  // Each of these is expected to be removed: a dot, the id "remote", a dash, 16 lowercase hex
  // digits, then ".download-", ".unpack-" or ".old-" and six characters. The hex part may differ
  // from the requested archive's.
  const std::vector<std::string> stale = {
      ".remote-0123456789abcdef.download-AbC123",
      ".remote-0123456789abcdef.unpack-x1Y2z3",
      ".remote-fedcba9876543210.download-QQQQQQ",  // an earlier archive of the component
      ".remote-0123456789abcdef.old-zzzzzz",
      ".remote-0123456789abcdef.unpack-linked",    // a link to a folder elsewhere
  };
  // Each of these differs from a stale name in one respect and must survive: another id, a longer
  // id, a seven-character or empty suffix, uppercase hex, an unknown kind, or no leading dot.
  const std::vector<std::string> kept = {
      ".ai-0123456789abcdef.download-AbC123",        // another component's
      ".remote-x-0123456789abcdef.download-AbC123",  // a component "remote-x"
      ".remote-0123456789abcdef.download-AbC1234",
      ".remote-0123456789abcdef.download-",
      ".remote-0123456789ABCDEF.download-AbC123",
      ".remote-0123456789abcdef.partial-AbC123",
      "remote-0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef",
  };
  fs::create_directories(root);
  fs::create_directories(dir / "elsewhere");
  write_file(dir / "elsewhere" / "precious.txt", "keep");
  for (const std::string& name : stale) {
    // This entry is created as a link to a folder that holds a file which must survive.
    if (name.find(".unpack-linked") != std::string::npos) {
      fs::create_directory_symlink(dir / "elsewhere", root / name);
    } else if (name.find(".download-") != std::string::npos) {
      write_file(root / name, "partial");
    } else {
      fs::create_directories(root / name / "sub");
      write_file(root / name / "sub" / "file", "x");
    }
  }
  for (const std::string& name : kept) write_file(root / name, "other");

  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  // Nothing listens there: the run fails at its download, after the clean-up.
  const int status = run_installer(request_text("remote", "x.zip", root.string()),
                                   [](const char* name) -> std::optional<std::string> {
                                     // Points the server base at port 1 on loopback, where nothing
                                     // listens, so the run goes through its clean-up and then
                                     // fails at the download.
                                     if (std::string_view(name) == kBaseVariable) return "http://127.0.0.1:1/";
                                     return std::nullopt;
                                   },
                                   out, err);
  std::fclose(out);
  std::fclose(err);
  EXPECT_EQ(status, 1);
  std::vector<std::string> sorted_kept = kept;
  std::sort(sorted_kept.begin(), sorted_kept.end());
  // Only the kept names remain: every stale name is gone, and the failed download leaves nothing
  // new behind.
  EXPECT_EQ(tree(root), sorted_kept);
  // The link was removed itself, not followed into the folder it points to.
  EXPECT_EQ(read_file(dir / "elsewhere" / "precious.txt"), "keep");
}

// When the lookup returns nothing for every variable, run_installer must fail with status 1, and
// its error output must start with a bracketed tag at offset 0.
TEST(InstallerRunTest, WithoutAServerAddressNothingIsFetched) {
  ScratchDir dir;
  FILE* out = std::tmpfile();
  FILE* err = std::tmpfile();
  const int status = run_installer(request_text("remote", "x.zip", (dir / "components").string()),
                                   [](const char*) { return std::optional<std::string>(); }, out, err);
  EXPECT_EQ(status, 1);
  // The error output was written through err, so the stream is rewound before it is read back.
  std::rewind(err);
  char buf[512] = {};
  std::fread(buf, 1, sizeof buf - 1, err);
  EXPECT_EQ(std::string(buf).find("[MIVORA_COMPONENT_HTTP_ERROR]"), 0u);
  std::fclose(out);
  std::fclose(err);
}

}  // namespace
}  // namespace quelto::installer
