#include "app/profiles/profile_document.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/profiles/profile_validation.h"
#include "base/file_read.h"
#include "base/json/record.h"
#include "base/os_error.h"

namespace quelto::app::profiles {
namespace {

std::mutex& profile_rename_hook_lock() {
  static std::mutex m;
  return m;
}
ScopedProfileRenameHookForTests::Hook& profile_rename_hook() {
  static ScopedProfileRenameHookForTests::Hook hook;
  return hook;
}

int rename_profile_document(const std::filesystem::path& from, const std::filesystem::path& to) {
  {
    std::lock_guard lock(profile_rename_hook_lock());
    if (profile_rename_hook()) return profile_rename_hook()(from, to);
  }
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

std::string profile_os_text(int err) { return base::os_error_message(base::os_error_from_errno(err)); }

// The rename is written through: the folder's entry is flushed too.
void sync_profile_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

base::Expected<void, std::string> write_owner_only_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::fail(profile_os_text(errno));
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return base::fail(profile_os_text(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return base::fail(profile_os_text(err));
  }
  if (::close(fd) != 0) return base::fail(profile_os_text(errno));
  return {};
}

bool is_profile_model(std::string_view model) {
  for (std::string_view m : kProfileModels) {
    if (m == model) return true;
  }
  return false;
}

ScopedProfileRenameHookForTests::ScopedProfileRenameHookForTests(Hook hook) {
  std::lock_guard lock(profile_rename_hook_lock());
  profile_rename_hook() = std::move(hook);
}

ScopedProfileRenameHookForTests::~ScopedProfileRenameHookForTests() {
  std::lock_guard lock(profile_rename_hook_lock());
  profile_rename_hook() = nullptr;
}

base::Expected<std::string, std::string> encode_remote_profiles(const model::ProfileStore& store) {
  return base::json::encode(store, base::json::Style::pretty);
}

base::Expected<model::ProfileStore, std::string> read_remote_profiles(const std::filesystem::path& folder) {
  auto bytes = base::read_whole_file(folder / kProfileDocumentName, kMaxProfileDocumentBytes);
  if (!bytes) {
    if (bytes.error().code == base::kErrorFileTooLarge) return base::fail(std::string("设备场景配置过大"));
    return base::fail(std::string("无法读取设备场景配置"));
  }
  auto store = base::json::decode_text<model::ProfileStore>(*bytes);
  if (!store) return base::fail(std::string("设备场景配置损坏，原文件已保留"));
  if (store->version != 2 || !is_profile_model(store->active_model) || store->profiles.size() != 4) {
    return base::fail(std::string("设备场景格式版本无效"));
  }
  for (std::string_view model : kProfileModels) {
    auto it = store->profiles.find(std::string(model));
    if (it == store->profiles.end()) return base::fail(std::string("缺少设备配置"));
    auto valid = validate_profile(it->second);
    if (!valid) return base::fail(std::move(valid.error()));
  }
  return store;
}

base::Expected<void, std::string> write_remote_profiles(const std::filesystem::path& folder,
                                                        const model::ProfileStore& store) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return base::fail(profile_os_text(ec.value()));
  auto text = encode_remote_profiles(store);
  if (!text) return base::fail(std::move(text.error()));
  if (text->size() > kMaxProfileDocumentBytes) return base::fail(std::string("设备场景配置过大"));
  const std::filesystem::path pending = folder / kProfilePendingName;
  if (auto written = write_owner_only_file(pending, *text); !written) return written;
  if (const int err = rename_profile_document(pending, folder / kProfileDocumentName); err != 0) {
    return base::fail(profile_os_text(err));
  }
  sync_profile_folder(folder);
  return {};
}

bool remote_profiles_exist(const std::filesystem::path& folder) {
  struct stat st {};
  return ::stat((folder / kProfileDocumentName).c_str(), &st) == 0;
}

}  // namespace quelto::app::profiles
