/*
 * Unpacks a zip archive into an existing folder in two passes. The first pass reads every entry's
 * name, attributes and declared size, and refuses the whole archive at the first problem, before
 * anything is written. The second pass creates the folders and files from the entries kept.
 * entry_name_refusal checks the text of one name, entry_kind reads the entry type from Unix or DOS
 * attributes, and make_parents with make_folder creates the folders above each entry. Folders are
 * made 0700 and files 0600, or 0700 when the owner's execute bit is set, and each file is written
 * up to its declared size and synced.
 */
#include "tools/component-installer/unpack.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "base/ascii.h"
#include "base/write_all.h"

namespace quelto::installer {

namespace fs = std::filesystem;

namespace {

// DOS attribute bits, read from the low bits of the external attributes when an entry was not made
// on Unix.
constexpr std::uint32_t kDosReparsePoint = 0x400;
constexpr std::uint32_t kDosDevice = 0x40;
constexpr std::uint32_t kDosDirectory = 0x10;

// zip_discard closes the archive without writing anything back, which fits an archive opened
// read-only.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// One entry that passed the first pass, kept for the second; index ties it back to its place in
// the archive.
struct Entry {
  zip_uint64_t index = 0;
  std::string name;  // without a trailing "/"
  bool directory = false;
  bool executable = false;  // a Unix entry with its owner's execute bit
  // The declared uncompressed size; zero for folders, and for files the upper bound on what is
  // written.
  std::uint64_t size = 0;
};

// Whether the entry's Unix mode lets its owner run it (the component's runtime launcher).
bool entry_executable(zip_t* zip, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  // Attributes that cannot be read count as not executable, though entry_kind has already refused
  // such entries by this point.
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) return false;
  // Example: external attributes of 0100755 << 16 give mode 0100755, whose S_IXUSR bit is set.
  return opsys == ZIP_OPSYS_UNIX && ((attributes >> 16) & S_IXUSR) != 0;
}

// What kind of entry the attributes say it is: a refusal text, else whether it is a folder.
base::Expected<bool, std::string> entry_kind(zip_t* zip, zip_uint64_t index, std::string_view name) {
  const bool slash = !name.empty() && name.back() == '/';
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, index, 0, &opsys, &attributes) != 0) {
    return base::fail("无法读取条目属性：" + std::string(name));
  }
  if (opsys == ZIP_OPSYS_UNIX) {
    const mode_t mode = static_cast<mode_t>(attributes >> 16);
    const mode_t type = mode & S_IFMT;
    if (type == S_IFLNK) return base::fail("拒绝链接条目：" + std::string(name));
    if (type == S_IFDIR) return true;
    // Type 0 means the Unix mode gives no type, so the trailing slash decides; a regular file
    // whose name ends in "/" is refused rather than guessed at.
    if (type == S_IFREG || type == 0) {
      if (type == S_IFREG && slash) return base::fail("文件条目的名称以“/”结尾：" + std::string(name));
      return slash;
    }
    return base::fail("拒绝设备或特殊文件条目：" + std::string(name));
  }
  // Entries from other systems are judged by their DOS bits. A reparse point counts as a link and
  // the device bit as a special file. Either the slash or the directory bit makes the entry a
  // folder.
  if ((attributes & kDosReparsePoint) != 0) return base::fail("拒绝链接条目：" + std::string(name));
  if ((attributes & kDosDevice) != 0) return base::fail("拒绝设备或特殊文件条目：" + std::string(name));
  return slash || (attributes & kDosDirectory) != 0;
}

base::Expected<void, std::string> make_folder(const fs::path& path) {
  if (::mkdir(path.c_str(), 0700) == 0) return {};
  const int e = errno;
  struct stat st {};
  // An existing path is accepted only when lstat, which does not follow links, finds a real folder
  // there, so a link to a folder is refused. The mkdir error is saved in e because lstat can
  // change errno.
  if (e == EEXIST && ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  return base::fail("无法创建文件夹 " + path.string() + "：" + std::strerror(e));
}

// Creates each folder above name, one step at a time under into, but not the last step. For
// example, "dir/sub/inner.py" creates into/dir and then into/dir/sub.
base::Expected<void, std::string> make_parents(const fs::path& into, std::string_view name) {
  fs::path at = into;
  std::size_t start = 0;
  for (std::size_t slash = name.find('/'); slash != std::string_view::npos; slash = name.find('/', start)) {
    at /= std::string(name.substr(start, slash - start));
    if (auto made = make_folder(at); !made) return made;
    start = slash + 1;
  }
  return {};
}

}  // namespace

// Checks the text only, in this order: empty, backslash, leading "/", drive letter, bytes below
// 0x20, then each step between slashes. Because of this order, "a/\nb" is refused for its control
// character before its steps are examined.
std::optional<std::string> entry_name_refusal(std::string_view name) {
  if (name.empty()) return "条目名称为空";
  if (name.find('\\') != std::string_view::npos) return "条目名称含反斜杠：" + std::string(name);
  if (name.front() == '/') return "条目名称是绝对路径：" + std::string(name);
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'))) {
    return "条目名称含盘符：" + std::string(name);
  }
  for (char c : name) {
    if (static_cast<unsigned char>(c) < 0x20) return "条目名称含控制字符";
  }
  std::string_view rest = name;
  // One trailing "/" is allowed as a folder marker. A second one, as in "a//", leaves an empty
  // step and is refused.
  if (rest.back() == '/') rest.remove_suffix(1);
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = rest.find('/', start);
    const std::string_view step = rest.substr(start, slash == std::string_view::npos ? rest.size() - start : slash - start);
    if (step.empty()) return "条目路径含空的层级：" + std::string(name);
    if (step == "..") return "条目路径含“..”层级：" + std::string(name);
    if (step == ".") return "条目路径含“.”层级：" + std::string(name);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::nullopt;
}

base::Expected<void, std::string> unpack_archive(const fs::path& archive, const fs::path& into,
                                                 const UnpackLimits& limits) {
  int error = 0;
  std::unique_ptr<zip_t, ZipCloser> zip(zip_open(archive.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!zip) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, error);
    // The system's own text where the system failed (libzip reports a missing file by a
    // code of its own); libzip's texts are not shown.
    std::string text = zip_error_system_type(&ze) == ZIP_ET_SYS
                           ? std::string("无法读取压缩包：") + std::strerror(zip_error_code_system(&ze))
                       : error == ZIP_ER_NOENT ? std::string("无法读取压缩包：") + std::strerror(ENOENT)
                                               : std::string("不是可读取的 zip 压缩包");
    zip_error_fini(&ze);
    return base::fail(std::move(text));
  }
  // The entry count limit is checked before any entry is read.
  const zip_int64_t count = zip_get_num_entries(zip.get(), 0);
  if (count < 0) return base::fail(std::string("不是可读取的 zip 压缩包"));
  if (static_cast<std::uint64_t>(count) > limits.max_entries) return base::fail(std::string("条目数量超出上限"));

  // Every entry is checked before anything is written.
  std::vector<Entry> entries;
  std::set<std::string> seen;   // every name, without letter case
  std::set<std::string> files;  // the files' names, likewise
  std::set<std::string> steps;  // the folders entries are inside, likewise
  std::uint64_t total = 0;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // Both the name and the size must be known, because the size is what bounds each file's write
    // later.
    if (zip_stat_index(zip.get(), i, ZIP_FL_ENC_RAW, &st) != 0 || (st.valid & ZIP_STAT_NAME) == 0 ||
        (st.valid & ZIP_STAT_SIZE) == 0) {
      return base::fail(std::string("条目无法读取"));
    }
    const std::string_view raw = st.name;
    if (auto refusal = entry_name_refusal(raw)) return base::fail(std::move(*refusal));
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) {
      return base::fail("拒绝加密条目：" + std::string(raw));
    }
    auto directory = entry_kind(zip.get(), i, raw);
    if (!directory) return base::fail(std::move(directory).error());
    Entry e;
    e.index = i;
    // Names are stored without a trailing "/", so "ok" and "ok/" fold to the same name and meet in
    // seen as duplicates.
    e.name = std::string(raw.back() == '/' ? raw.substr(0, raw.size() - 1) : raw);
    e.directory = *directory;
    e.executable = !e.directory && entry_executable(zip.get(), i);
    e.size = e.directory ? 0 : st.size;
    // Folding covers ASCII letters only, so "OK.txt" after "ok.txt" is a duplicate.
    const std::string folded = base::ascii_to_lower(e.name);
    if (!seen.insert(folded).second) return base::fail("拒绝重复条目：" + e.name);
    // A file and a folder step of one name: whichever came first, the other could not be
    // written, so neither is.
    for (std::size_t slash = folded.find('/'); slash != std::string::npos; slash = folded.find('/', slash + 1)) {
      // For "a/b/c", this records "a" and "a/b" as steps, and refuses the entry if an earlier file
      // has either name.
      const std::string step = folded.substr(0, slash);
      if (files.contains(step)) return base::fail("拒绝位于文件条目之下的条目：" + e.name);
      steps.insert(step);
    }
    if (!e.directory) {
      // A file named like a folder of an earlier entry is refused; for example, "DIR" after
      // "dir/inner.txt".
      if (steps.contains(folded)) return base::fail("文件条目与其他条目的文件夹同名：" + e.name);
      files.insert(folded);
    }
    // With a 1000-byte entry limit and a 1500-byte total, a 1200-byte entry fails here. Two
    // 800-byte entries each pass this check, but the second brings the total to 1600.
    if (e.size > limits.max_entry_bytes) return base::fail("条目大小超出上限：" + e.name);
    total += e.size;
    if (total > limits.max_total_bytes) return base::fail(std::string("解包后总大小超出上限"));
    entries.push_back(std::move(e));
  }

  // One 64 KiB buffer is reused for every file.
  std::array<char, 64 * 1024> buffer{};
  for (const Entry& e : entries) {
    // Parents are made in archive order. A folder entry listed after its contents finds its folder
    // already made, which make_folder accepts.
    if (auto parents = make_parents(into, e.name); !parents) return parents;
    const fs::path target = into / e.name;
    if (e.directory) {
      if (auto made = make_folder(target); !made) return made;
      continue;
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(zip.get(), e.index, 0));
    if (!in) return base::fail("条目无法读取：" + e.name);
    const int fd =
        ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.executable ? 0700 : 0600);
    if (fd < 0) return base::fail("无法创建文件 " + e.name + "：" + std::strerror(errno));
    std::uint64_t written = 0;
    bool ok = true;
    std::string failure;
    for (;;) {
      const zip_int64_t n = zip_fread(in.get(), buffer.data(), buffer.size());
      if (n < 0) {
        ok = false;
        failure = "条目已损坏：" + e.name;
        break;
      }
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      // The declared size bounds what is written, whatever the data says.
      if (written > e.size) {
        ok = false;
        failure = "条目大于声明的大小：" + e.name;
        break;
      }
      if (auto copied = base::write_all(fd, std::string_view(buffer.data(), static_cast<std::size_t>(n))); !copied) {
        ok = false;
        failure = "无法写入文件 " + e.name + "：" + copied.error().message;
        break;
      }
    }
    // A file that yields fewer bytes than declared also fails.
    if (ok && written != e.size) {
      ok = false;
      failure = "条目小于声明的大小：" + e.name;
    }
    // Data is synced before the descriptor is closed, so a success means the write reached the
    // disk.
    if (ok && ::fsync(fd) != 0) {
      ok = false;
      failure = "无法写入文件 " + e.name + "：" + std::strerror(errno);
    }
    ::close(fd);
    if (!ok) return base::fail(std::move(failure));
  }
  return {};
}

}  // namespace quelto::installer
